/*
 * Builds authorization-code requests. make checks the redirect URL, draws three separate random
 * tokens for state, nonce and PKCE verifier, and derives the S256 challenge from the verifier.
 * url() then writes the stored fields into the authorization endpoint's query, with the endpoint's
 * own query first. Additional parameters whose names clash with standard ones are dropped. The
 * RandomSource is used only inside make. url() reads only the stored fields, so it can be called
 * any number of times and always gives the same tokens.
 */
#include "Platform/OAuth/OAuthAuthorizationRequest.h"

#include "Platform/Crypto/Crypto.h"
#include "Platform/Crypto/RandomSource.h"
#include "Platform/OAuth/OAuthError.h"

#include <optional>
#include <utility>

namespace platform {

namespace {

// Thirty-two bytes come out as 43 base64url characters without padding, because 32 × 8 / 6 =
// 42.67, which is rounded up.
constexpr qsizetype RandomBytes = 32;

std::optional<QString> randomToken(RandomSource &random)
{
    const std::optional<QByteArray> bytes = random.bytes(RandomBytes);
    // A short read counts as a failure, not as a shorter token: 16 bytes would give a 22-character
    // token with half the randomness.
    if (!bytes || bytes->size() != RandomBytes)
        return std::nullopt;
    return QString::fromLatin1(crypto::base64UrlEncode(*bytes));
}

// Form encoding of one name or value: everything but the unreserved characters escaped, so a
// "+" or "&" in a value can never be read as something else.
QByteArray encoded(const QString &text)
{
    // Only A–Z, a–z, 0–9 and "-._~" stay as they are. A space becomes "%20", never "+".
    return QUrl::toPercentEncoding(text);
}

} // namespace

QString OAuthAuthorizationRequest::s256CodeChallenge(const QString &verifier)
{
    // The verifier is base64url text, so its UTF-8 bytes are the same as its ASCII bytes.
    return QString::fromLatin1(crypto::base64UrlEncode(crypto::sha256(verifier.toUtf8())));
}

Expected<OAuthAuthorizationRequest, Error>
OAuthAuthorizationRequest::make(OAuthServiceConfiguration configuration, QString clientID, QStringList scopes,
                                QUrl redirectURL, QString responseType, QMap<QString, QString> additionalParameters,
                                RandomSource &random)
{
    // A relative URL such as "callback" is valid to QUrl but has no scheme. It is rejected before
    // any random bytes are drawn.
    if (!redirectURL.isValid() || redirectURL.scheme().isEmpty())
        return Unexpected{oauthError(oauth_error::InvalidRequest, QStringLiteral("The redirect URL is not valid."))};
    const std::optional<QString> state = randomToken(random);
    const std::optional<QString> nonce = randomToken(random);
    const std::optional<QString> verifier = randomToken(random);
    // All three draws must succeed, or no request is made at all.
    if (!state || !nonce || !verifier)
        return Unexpected{oauthError(oauth_error::InvalidRequest,
                                     QStringLiteral("No secure random numbers for the request."))};

    OAuthAuthorizationRequest request;
    request.configuration = std::move(configuration);
    request.clientID = std::move(clientID);
    request.scopes = std::move(scopes);
    request.redirectURL = std::move(redirectURL);
    request.responseType = std::move(responseType);
    request.state = *state;
    request.nonce = *nonce;
    request.codeVerifier = *verifier;
    // The verifier stays only in the request. url() sends just the challenge and its method.
    request.codeChallenge = s256CodeChallenge(*verifier);
    request.codeChallengeMethod = QStringLiteral("S256");
    request.additionalParameters = std::move(additionalParameters);
    return request;
}

QUrl OAuthAuthorizationRequest::url() const
{
    // The order here is fixed, so the query is stable. The redirect URI is taken fully encoded and
    // then escaped again as a value, so its "%" and "&" travel as "%25" and "%26". A scope list of
    // "openid" and "email" becomes "openid%20email".
    const std::pair<const char *, QString> standard[] = {
        {"response_type", responseType},
        {"client_id", clientID},
        {"redirect_uri", redirectURL.toString(QUrl::FullyEncoded)},
        {"scope", scopes.join(u' ')},
        {"state", state},
        {"nonce", nonce},
        {"code_challenge", codeChallenge},
        {"code_challenge_method", codeChallengeMethod},
    };
    QByteArrayList items;
    // An endpoint query such as "tenant=x" stays first, giving "tenant=x&response_type=...". Its
    // items are not checked against the reserved names.
    const QByteArray existing = configuration.authorizationEndpoint.query(QUrl::FullyEncoded).toLatin1();
    if (!existing.isEmpty())
        items.append(existing);
    // Names are compared exactly, so an additional "State" is kept while "state" is dropped.
    QStringList reserved;
    for (const auto &[name, value] : standard) {
        reserved.append(QString::fromLatin1(name));
        items.append(QByteArray(name) + '=' + encoded(value));
    }
    // QMap iterates in key order, so additional parameters come out sorted by name.
    for (auto it = additionalParameters.cbegin(); it != additionalParameters.cend(); ++it) {
        if (!reserved.contains(it.key()))
            items.append(encoded(it.key()) + '=' + encoded(it.value()));
    }
    QUrl url = configuration.authorizationEndpoint;
    url.setQuery(QString::fromLatin1(items.join('&')), QUrl::StrictMode);
    return url;
}

} // namespace platform
