#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"
#include "Platform/OAuth/OAuthServiceConfiguration.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace platform {

class RandomSource;

// One authorization-code request (RFC 6749 section 4.1) with PKCE S256 (RFC 7636) and an
// OpenID Connect nonce. A public client: there is no client secret anywhere in it.
struct OAuthAuthorizationRequest {
    OAuthServiceConfiguration configuration{};
    QString clientID{};
    QStringList scopes{};
    QUrl redirectURL{};
    QString responseType{};
    QString state{};
    QString nonce{};
    QString codeVerifier{};
    QString codeChallenge{};
    QString codeChallengeMethod{};
    // Added to the query after the standard parameters; a name that a standard parameter
    // already uses is left out, so nothing can replace the state or the challenge.
    QMap<QString, QString> additionalParameters{};

    bool operator==(const OAuthAuthorizationRequest &) const = default;

    // Fresh state, nonce and code verifier: 32 random bytes each, base64url (43 characters).
    // Fails with InvalidRequest when the random source fails or the redirect URL has no scheme.
    static Expected<OAuthAuthorizationRequest, Error>
    make(OAuthServiceConfiguration configuration, QString clientID, QStringList scopes, QUrl redirectURL,
         QString responseType, QMap<QString, QString> additionalParameters, RandomSource &random);

    // The authorization endpoint with the request in its query (the endpoint's own query items
    // first): response_type, client_id, redirect_uri, scope (joined with spaces), state, nonce,
    // code_challenge, code_challenge_method, then the additional parameters.
    QUrl url() const;

    // base64url(SHA-256(verifier)) without padding.
    static QString s256CodeChallenge(const QString &verifier);
};

} // namespace platform
