/*
 * Sends each identity-service call as one POST and turns its reply into a result or a
 * HarbentError. The public methods build a JSON body from the configuration's app slug and their
 * own arguments, await request, and then decode the returned bytes themselves. request resolves
 * the path against the identity URL, sets the headers and sends through the configuration's
 * NetSession. It then passes the response to handleDeprecationHeaders before mapStatusError, so a
 * version rule can throw even on a success status. A truncated reply reaches the decoders as empty
 * bytes, which none of them accepts.
 */
#include "HarbentAccount/AuthClient.h"

#include "HarbentAccount/HarbentDeprecationParser.h"
#include "Platform/Log/LogText.h"
#include "Platform/Net/Net.h"

namespace harbent {

using namespace platform;

namespace {

const QString ExchangePath = QStringLiteral("/api/app-sessions/exchange");
const QString AppleAuthcodePath = QStringLiteral("/api/integrations/apple/authcode");
const QString RefreshPath = QStringLiteral("/api/app-sessions/refresh");
// Revoke lives under /api/sessions, not /api/app-sessions; revokeSession is the one call that
// sends it, with a bearer token and no body.
const QString RevokePath = QStringLiteral("/api/sessions/revoke");
const QString AppDataTokenPath = QStringLiteral("/api/app-data-token");

// The body as one JSON object, or none when it is not an object.
std::optional<HarbentJSON::Reader> readerFor(const QByteArray &body)
{
    // Any body that is not a JSON object gives none here, including the empty bytes request
    // returns for a truncated reply, and every caller then reports a malformed response.
    auto object = HarbentJSON::decodeObject(body);
    if (!object)
        return std::nullopt;
    return HarbentJSON::Reader(*object);
}

} // namespace

AuthClient::AuthClient(HarbentConfig config) : m_config(std::move(config)) {}

QCoro::Task<QByteArray> AuthClient::request(QString path, std::optional<QJsonObject> body,
                                            std::optional<QString> hqs)
{
    // A path beginning with "/" replaces whatever path the identity URL has. A base without a
    // scheme and host gives no absolute URL, and nothing is sent anywhere.
    const QUrl reference(path, QUrl::StrictMode);
    const QUrl url = m_config.identityURL.resolved(reference);
    // Rejected here are a path that is not a valid reference, a resolution that failed, and a base
    // with no scheme or no host; each is reported as a malformed "url" before any header is built.
    if (!reference.isValid() || !url.isValid() || url.isRelative() || url.host().isEmpty())
        throw HarbentError::malformedResponse(QStringLiteral("url"));

    HttpRequest request{url};
    request.method = "POST";
    request.timeout = std::chrono::seconds(60);
    request.cachePolicy = CachePolicy::UseProtocolCachePolicy;
    request.setHeader("Content-Type", "application/json");
    request.setHeader("Accept", "application/json");
    request.setHeader("User-Agent", HarbentAccountLibrary::versionLine(m_config.clientVersion).toUtf8());
    request.setHeader("Harbent-Lib-Version", m_config.libVersion.toUtf8());
    request.setHeader("Harbent-Client-Version", m_config.clientVersion.toUtf8());
    // Only revokeSession and fetchAppDataToken pass a token; the other three calls go out without
    // an Authorization header.
    if (hqs)
        request.setHeader("Authorization", "Bearer " + hqs->toUtf8());
    if (body)
        request.body = HarbentJSON::encode(*body);
    // Replies longer than MaxBodySize (1 MiB) are not read in full, and the response is marked
    // truncated instead of failing.
    request.maxResponseBody = MaxBodySize;

    // The configuration's session stays alive for this request even if the client goes.
    const std::shared_ptr<NetSession> session = m_config.urlSession;
    if (!session)
        throw HarbentError::networkUnavailable();
    auto result = co_await session->send(std::move(request));
    // A transport failure with no response at all is reported as networkUnavailable, the same
    // error as a configuration without a session.
    if (!result)
        throw HarbentError::networkUnavailable();
    const HttpResponse &response = *result;
    // Notices reach the callback, and the 426 and minimum-version rules run, before the status is
    // mapped; a 200 reply to a client below the minimum therefore still throws requiresUpgrade.
    handleDeprecationHeaders(response);
    mapStatusError(response);
    // Only part of a longer reply was read: never decoded, whatever that part looks like.
    if (response.bodyTruncated)
        co_return QByteArray();
    co_return response.body;
}

void AuthClient::handleDeprecationHeaders(const HttpResponse &response) const
{
    const QList<HarbentDeprecationNotice> notices = harbentDeprecationNotices(response);
    if (!notices.isEmpty() && m_onDeprecationNotice)
        m_onDeprecationNotice(notices);

    // A 426 always throws clientKilled; the first endpoint notice in list order that names a
    // replacement sets the error's replacement, and without one the error carries none.
    if (response.status == 426) {
        for (const HarbentDeprecationNotice &notice : notices) {
            if (notice.endpoint() && notice.endpoint()->replacement)
                throw HarbentError::clientKilled(notice.endpoint()->replacement);
        }
        throw HarbentError::clientKilled();
    }
    // On any other status the first client notice whose minimum is above this client's version
    // wins: client 1.2.0 against minimum 1.3.0 compares below zero and throws requiresUpgrade
    // carrying 1.3.0.
    for (const HarbentDeprecationNotice &notice : notices) {
        if (notice.client() && Semver::compare(m_config.clientVersion, notice.client()->minVersion) < 0)
            throw HarbentError::requiresUpgrade(notice.client()->minVersion);
    }
}

void AuthClient::mapStatusError(const HttpResponse &response)
{
    // Every status from 200 to 299 passes with its body untouched; anything else throws, so
    // callers only ever decode a success body.
    if (response.status >= 200 && response.status <= 299)
        return;
    std::optional<QString> code;
    if (auto reader = readerFor(response.body)) {
        // A payload whose "error" is not a string counts as one without it. The code is the
        // server's text and ends up in the error's description: escaped and cut.
        if (reader->raw(QStringLiteral("error")).isString())
            code = loggableText(reader->raw(QStringLiteral("error")).toString());
    }
    if (response.status == 426)
        throw HarbentError::clientKilled();
    // 401 is the only status mapped to sessionExpired; every other status outside 200–299 becomes
    // serverError, with the parsed code when there was one.
    if (response.status == 401)
        throw HarbentError::sessionExpired();
    throw HarbentError::serverError(response.status, code);
}

QCoro::Task<HqsResponse> AuthClient::exchangeAuthCode(QString code, std::optional<QString> verifier)
{
    QJsonObject body{{QStringLiteral("app_slug"), m_config.appSlug},
                     {QStringLiteral("code"), code},
                     {QStringLiteral("client_version"), m_config.clientVersion}};
    // code_verifier is left out entirely when the caller has none, never sent empty or as null.
    if (verifier)
        body.insert(QStringLiteral("code_verifier"), *verifier);
    const QByteArray reply = co_await request(ExchangePath, body, std::nullopt);
    auto decoded = HqsResponse::decode(reply);
    // A reply that does not decode to an HqsResponse, the empty bytes of a truncated reply
    // included, is reported as malformed.
    if (!decoded)
        throw HarbentError::malformedResponse(QStringLiteral("HqsResponse"));
    co_return std::move(*decoded);
}

QCoro::Task<AuthClient::AppleAuthcodeResponse>
AuthClient::exchangeAppleAuthCode(QString authorizationCode, std::optional<QString> identityToken)
{
    QJsonObject body{{QStringLiteral("app_slug"), m_config.appSlug},
                     {QStringLiteral("authorization_code"), authorizationCode}};
    if (identityToken)
        body.insert(QStringLiteral("identity_token"), *identityToken);
    const QByteArray reply = co_await request(AppleAuthcodePath, body, std::nullopt);
    auto reader = readerFor(reply);
    AppleAuthcodeResponse r;
    // Every member but ok is read as optional. The reader's state after all six reads decides
    // whether the reply is malformed, and ok's own value, true or false, is passed through to the
    // caller.
    if (reader) {
        r.ok = reader->boolean(QStringLiteral("ok"));
        r.harbentAccountId = reader->optionalString(QStringLiteral("harbent_account_id"));
        r.email = reader->optionalString(QStringLiteral("email"));
        r.hqs = reader->optionalString(QStringLiteral("hqs"));
        r.refreshToken = reader->optionalString(QStringLiteral("refresh_token"));
        r.expiresAt = reader->optionalDate(QStringLiteral("expires_at"));
    }
    if (!reader || !reader->ok())
        throw HarbentError::malformedResponse(QStringLiteral("AppleAuthcodeResponse"));
    co_return r;
}

QCoro::Task<HqsResponse> AuthClient::refreshSession(QString refreshToken)
{
    const QJsonObject body{{QStringLiteral("app_slug"), m_config.appSlug},
                           {QStringLiteral("refresh_token"), refreshToken},
                           {QStringLiteral("client_version"), m_config.clientVersion}};
    const QByteArray reply = co_await request(RefreshPath, body, std::nullopt);
    auto decoded = HqsResponse::decode(reply);
    if (!decoded)
        throw HarbentError::malformedResponse(QStringLiteral("HqsResponse"));
    co_return std::move(*decoded);
}

QCoro::Task<> AuthClient::revokeSession(QString hqs)
{
    // No body at all, not even "{}", yet still the JSON content type.
    const QByteArray reply = co_await request(RevokePath, std::nullopt, hqs);
    auto reader = readerFor(reply);
    if (reader)
        reader->boolean(QStringLiteral("ok"));
    if (!reader || !reader->ok())
        throw HarbentError::malformedResponse(QStringLiteral("EmptyResponse"));
}

QCoro::Task<AuthClient::AppDataTokenResponse> AuthClient::fetchAppDataToken(QString hqs)
{
    const QJsonObject body{{QStringLiteral("app_slug"), m_config.appSlug}};
    const QByteArray reply = co_await request(AppDataTokenPath, body, hqs);
    auto reader = readerFor(reply);
    AppDataTokenResponse r;
    if (reader) {
        r.ok = reader->boolean(QStringLiteral("ok"));
        // Unlike the Apple reply, all three members are required here, so a missing token or
        // expiry fails the reader and the call throws.
        r.appDataToken = reader->string(QStringLiteral("app_data_token"));
        r.expiresAt = reader->date(QStringLiteral("expires_at"));
    }
    if (!reader || !reader->ok())
        throw HarbentError::malformedResponse(QStringLiteral("AppDataTokenResponse"));
    co_return r;
}

} // namespace harbent
