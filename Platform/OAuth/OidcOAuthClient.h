#pragma once

#include "Platform/OAuth/OAuthClient.h"

#include <memory>

namespace platform {

class NetSession;
class RandomSource;
class WebAuthenticationSession;

// The OAuth client over the platform's HTTP session (discovery) and web-authentication session
// (presentation). Discovery is one GET, never cached: each sign-in sees the server as it is.
class OidcOAuthClient final : public OAuthClient {
public:
    // `random` must outlive the client; the sessions are shared with the flows in progress.
    OidcOAuthClient(std::shared_ptr<NetSession> net, std::shared_ptr<WebAuthenticationSession> session,
                    RandomSource &random);

    void discoverConfiguration(QUrl issuer, DiscoveryCallback callback) override;
    Expected<OAuthAuthorizationRequest, Error>
    authorizationRequest(OAuthServiceConfiguration configuration, QString clientID, QStringList scopes,
                         QUrl redirectURL, QString responseType,
                         QMap<QString, QString> additionalParameters) override;
    void present(OAuthAuthorizationRequest request, QPointer<QObject> anchor, AuthorizationCallback callback) override;

private:
    std::shared_ptr<NetSession> m_net;
    std::shared_ptr<WebAuthenticationSession> m_session;
    RandomSource &m_random;
};

} // namespace platform
