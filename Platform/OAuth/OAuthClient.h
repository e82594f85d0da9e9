#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"
#include "Platform/OAuth/OAuthAuthorizationRequest.h"
#include "Platform/OAuth/OAuthAuthorizationResponse.h"
#include "Platform/OAuth/OAuthServiceConfiguration.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

namespace platform {

// An OAuth 2.0 / OpenID Connect client for a public client on this device: it discovers the
// authorization server, builds authorization-code requests with PKCE, and presents them in the
// web-authentication session. Its errors are in OAuthGeneralErrorDomain (code
// UserCanceledAuthorizationFlow when the user closed the flow) or OAuthAuthorizationErrorDomain
// (the server's error replies); failures of the layers below it may come through unchanged.
// Main thread only: it calls back on the main thread.
class OAuthClient {
public:
    using DiscoveryCallback =
        std::function<void(std::optional<OAuthServiceConfiguration>, std::optional<Error>)>;
    using AuthorizationCallback =
        std::function<void(std::optional<OAuthAuthorizationResponse>, std::optional<Error>)>;

    virtual ~OAuthClient() = default;

    // Fetches and reads the issuer's /.well-known/openid-configuration; calls back once.
    virtual void discoverConfiguration(QUrl issuer, DiscoveryCallback callback) = 0;

    // A request with a fresh state, nonce and PKCE S256 pair, and no client secret.
    virtual Expected<OAuthAuthorizationRequest, Error>
    authorizationRequest(OAuthServiceConfiguration configuration, QString clientID, QStringList scopes,
                         QUrl redirectURL, QString responseType, QMap<QString, QString> additionalParameters) = 0;

    // Shows the request in the web-authentication session, whose callback is the request's
    // redirect URL, and calls back once: with the response when its state is the request's,
    // else with an error. The client keeps the flow alive until it has called back.
    virtual void present(OAuthAuthorizationRequest request, QPointer<QObject> anchor,
                         AuthorizationCallback callback) = 0;
};

} // namespace platform
