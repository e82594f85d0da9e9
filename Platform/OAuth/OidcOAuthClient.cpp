/*
 * Implements OAuthClient by starting coroutines that run on their own. discoverConfiguration hands
 * the network session to runDiscovery, and present hands the web-authentication session to
 * runPresentation. Each path through these coroutines calls its callback once and then returns.
 * The coroutines hold their own shared pointers, request and callback, and never touch the client.
 * Only authorizationRequest uses the RandomSource reference, and it does so synchronously. Cancels
 * from the session become UserCanceledAuthorizationFlow; other session errors pass through
 * unchanged.
 */
#include "Platform/OAuth/OidcOAuthClient.h"

#include "Platform/Log/LogText.h"
#include "Platform/Net/Net.h"
#include "Platform/OAuth/OAuthError.h"
#include "Platform/OAuth/WebAuthenticationSession.h"

namespace platform {

namespace {

// A discovery document is a few kilobytes; more than this is not one.
constexpr qsizetype MaxDiscoveryDocument = 1 << 20;

// Detached: runs to its end on the shared session it was given, whatever happens to the client.
QCoro::Task<> runDiscovery(std::shared_ptr<NetSession> net, QUrl issuer, OAuthClient::DiscoveryCallback callback)
{
    // The issuer is checked before the session, so a bad issuer is reported even when there is
    // also no network session.
    const std::optional<QUrl> url = OAuthServiceConfiguration::discoveryURL(issuer);
    if (!url) {
        callback(std::nullopt, oauthError(oauth_error::InvalidDiscoveryDocument,
                                          QStringLiteral("The issuer is not an http(s) URL.")));
        co_return;
    }
    if (!net) {
        callback(std::nullopt, oauthError(oauth_error::NetworkError, QStringLiteral("Network error: no session")));
        co_return;
    }
    // Loading ignores the cache, so each discovery asks the server anew. maxResponseBody caps the
    // read, and a longer body comes back flagged as bodyTruncated (checked below) rather than
    // failing.
    HttpRequest request{*url};
    request.setHeader("Accept", "application/json");
    request.cachePolicy = CachePolicy::ReloadIgnoringLocalCacheData;
    request.maxResponseBody = MaxDiscoveryDocument;
    const Expected<HttpResponse, Error> reply = co_await net->send(std::move(request));
    if (!reply) {
        // The description from the lower layer is kept, but its domain and code are replaced by
        // NetworkError.
        callback(std::nullopt, oauthError(oauth_error::NetworkError, u"Network error: " + reply.error().description));
        co_return;
    }
    // Any status other than 200, such as 204 or 404, is a ServerError, and its body is never read.
    if (reply->status != 200) {
        callback(std::nullopt, oauthError(oauth_error::ServerError,
                                          QStringLiteral("Discovery failed with HTTP status %1").arg(reply->status)));
        co_return;
    }
    // This check comes after the status check, so an oversized error page is still reported by its
    // status.
    if (reply->bodyTruncated) {
        callback(std::nullopt, oauthError(oauth_error::InvalidDiscoveryDocument,
                                          QStringLiteral("The discovery document is larger than %1 bytes.")
                                              .arg(MaxDiscoveryDocument)));
        co_return;
    }
    // A body above MaxDocumentSize (256 KiB) but within this 1 MiB cap arrives whole and fails
    // here as "too large".
    Expected<OAuthServiceConfiguration, Error> configuration =
        OAuthServiceConfiguration::fromDiscoveryDocument(reply->body);
    if (!configuration) {
        callback(std::nullopt, configuration.error());
        co_return;
    }
    // The document speaks for the issuer we asked only when it names that very issuer (the same
    // string): otherwise a server could hand out another issuer's endpoints.
    const QString named = configuration->discoveryDocument.value(QStringLiteral("issuer")).toString();
    if (named != issuer.toString()) {
        callback(std::nullopt, oauthError(oauth_error::IssuerMismatch,
                                          u"The discovery document names the issuer \"" + loggableText(named)
                                              + u"\", not the configured \"" + issuer.toString() + u"\"."));
        co_return;
    }
    callback(std::move(configuration).value(), std::nullopt);
}

// Only CanceledLogin is mapped. A flow ended because a newer start replaced it therefore also
// reaches the caller as the user's cancel. TimedOut and the other session codes keep their own
// domain.
Error fromSession(const Error &error)
{
    if (error.domain == QLatin1String(WebAuthenticationSessionErrorDomain)
        && error.code == web_auth_error::CanceledLogin)
        return userCanceledError();
    return error;
}

QCoro::Task<> runPresentation(std::shared_ptr<WebAuthenticationSession> session, OAuthAuthorizationRequest request,
                              QPointer<QObject> anchor, OAuthClient::AuthorizationCallback callback)
{
    // The redirect URL doubles as the callback the session waits for. The coroutine keeps the
    // request, so fromRedirect checks the redirect against the same state and issuer that were
    // sent.
    const Expected<QUrl, Error> redirect = co_await session->start(request.url(), request.redirectURL, anchor);
    if (!redirect) {
        callback(std::nullopt, fromSession(redirect.error()));
        co_return;
    }
    // State, issuer and error replies are all checked in fromRedirect. A redirect with no code
    // still comes back as a response.
    Expected<OAuthAuthorizationResponse, Error> response = OAuthAuthorizationResponse::fromRedirect(request, *redirect);
    if (!response) {
        callback(std::nullopt, response.error());
        co_return;
    }
    callback(std::move(response).value(), std::nullopt);
}

} // namespace

OidcOAuthClient::OidcOAuthClient(std::shared_ptr<NetSession> net, std::shared_ptr<WebAuthenticationSession> session,
                                 RandomSource &random)
    : m_net(std::move(net)), m_session(std::move(session)), m_random(random)
{
}

void OidcOAuthClient::discoverConfiguration(QUrl issuer, DiscoveryCallback callback)
{
    runDiscovery(m_net, std::move(issuer), std::move(callback));
}

Expected<OAuthAuthorizationRequest, Error>
OidcOAuthClient::authorizationRequest(OAuthServiceConfiguration configuration, QString clientID, QStringList scopes,
                                      QUrl redirectURL, QString responseType,
                                      QMap<QString, QString> additionalParameters)
{
    // The random source is read only during this call; nothing keeps it afterwards.
    return OAuthAuthorizationRequest::make(std::move(configuration), std::move(clientID), std::move(scopes),
                                           std::move(redirectURL), std::move(responseType),
                                           std::move(additionalParameters), m_random);
}

void OidcOAuthClient::present(OAuthAuthorizationRequest request, QPointer<QObject> anchor,
                              AuthorizationCallback callback)
{
    // With no session, the callback runs before present returns.
    if (!m_session) {
        callback(std::nullopt, oauthError(oauth_error::InvalidRequest, QStringLiteral("No web-authentication session.")));
        return;
    }
    runPresentation(m_session, std::move(request), std::move(anchor), std::move(callback));
}

} // namespace platform
