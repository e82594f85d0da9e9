#include "FakeIdentityService.h"

#include "AuthorizePage.h"
#include "IssuedToken.h"
#include "SignInApproval.h"

#include <QCryptographicHash>
#include <algorithm>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>

namespace {

// The body cap passed to readRequest (1 MiB), beside a 64 KiB cap on the head.
constexpr qsizetype MaxBody = 1024 * 1024;
// What is kept of codes, consent pages and sessions nobody used: enough for any person or test,
// small enough that a client asking for them in a loop cannot grow the service.
constexpr qsizetype PendingCodes = 64;
constexpr qsizetype PendingConsents = 32;
constexpr qsizetype ExchangedCodes = 32;
// Counted in session and refresh-token pairs; m_sessionOrder holds two entries per pair, so it is
// trimmed above 512 entries.
constexpr qsizetype LiveSessions = 256;

// The request a consent page was shown for, in one string: its parameters, sorted, without the
// page's own fields.
QString fingerprint(const QUrlQuery &parameters)
{
    // "consent" is left out because the token is added to the page after this fingerprint is
    // taken; "decision" only ever comes with the post. Values are percent-encoded, so an '&' or
    // '=' inside a value cannot make two different requests join to the same string.
    QStringList items;
    for (const auto &[name, value] : parameters.queryItems(QUrl::FullyDecoded)) {
        if (name != u"decision" && name != u"consent")
            items << QString(name + u'=' + QString::fromLatin1(QUrl::toPercentEncoding(value)));
    }
    // Sorting makes field order irrelevant, so a post whose hidden inputs arrive in another order
    // still matches.
    items.sort();
    return items.join(u'&');
}

// Duplicates are kept as separate entries; only the count is bounded, oldest first.
void remember(QStringList &ring, const QString &value, qsizetype limit)
{
    ring.append(value);
    while (ring.size() > limit)
        ring.removeFirst();
}

FakeIdentityService::Reply json(int status, const QJsonObject &object)
{
    return {status, QJsonDocument(object).toJson(QJsonDocument::Compact), {}};
}

QString s256(const QString &verifier)
{
    // The S256 challenge: SHA-256 of the verifier's UTF-8 bytes, base64url-encoded without
    // padding.
    return QString::fromLatin1(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

FakeIdentityService::Reply FakeIdentityService::garbage()
{
    // What a captive portal or a broken proxy might put in place of the service's JSON.
    return Reply{200, QByteArrayLiteral("<html><body>\x01\xff{\"ok\":tru</body></html>"), {{"Content-Type", "application/json"}}};
}

FakeIdentityService::Reply FakeIdentityService::oversized(qsizetype bytes)
{
    // Well-formed as far as it goes: only its size is wrong.
    QByteArray body = QByteArrayLiteral("{\"ok\":true,\"hqs\":\"");
    // The prefix is 18 bytes and the closing `"}` is 2, so 100 bytes asked gives 80 'h' and
    // exactly 100 bytes. Below 20, the fill is clamped to 0 and the body stays 20 bytes.
    body += QByteArray(std::max<qsizetype>(0, bytes - body.size() - 2), 'h');
    body += "\"}";
    return Reply{200, body, {{"Content-Type", "application/json"}}};
}

FakeIdentityService::FakeIdentityService(QObject *parent)
    : QObject(parent)
{
    connect(&m_listener, &QTcpServer::newConnection, this, &FakeIdentityService::acceptConnection);
}

FakeIdentityService::~FakeIdentityService()
{
    m_listener.close();
    // Aborting closes every connection still open, including held ones, without a reply.
    const auto connections = findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly);
    for (QTcpSocket *connection : connections)
        connection->abort();
}

bool FakeIdentityService::start()
{
    // Port 0 lets the system pick a free port; a second call keeps the port already in use.
    return m_listener.isListening() || m_listener.listen(QHostAddress::LocalHost, 0);
}

QUrl FakeIdentityService::origin() const
{
    // An origin set on the service wins; otherwise it is built from the listening port, which is
    // known only after start.
    if (m_origin.isValid())
        return m_origin;
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(m_listener.serverPort());
    return url;
}

std::vector<FakeIdentityService::Request> FakeIdentityService::requestsTo(const QString &path) const
{
    std::vector<Request> matching;
    for (const Request &request : m_requests) {
        if (request.path == path)
            matching.push_back(request);
    }
    return matching;
}

void FakeIdentityService::acceptConnection()
{
    local_http::acceptConnections(m_listener, this, [this](QTcpSocket *socket) { readRequest(socket); });
}

// Waits until the head and the body are complete, then answers and closes the connection.
void FakeIdentityService::readRequest(QTcpSocket *socket)
{
    // An incomplete request just returns; the next readyRead calls this again with more bytes.
    auto [state, request] = local_http::readRequest(*socket, local_http::Upgrades::Answer, 64 * 1024, MaxBody);
    if (state != local_http::ReadState::Complete)
        return;
    // Once a request is complete, further data on the connection is ignored, so only one request
    // is answered per connection.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    const Reply reply = answer(request);
    // A withheld reply leaves the connection open and unanswered; hold only reports when the
    // client closes it.
    if (reply.withheld)
        hold(socket, request.path);
    else
        local_http::writeReply(*socket, reply.status, reply.headers, reply.body);
}

void FakeIdentityService::hold(QTcpSocket *socket, const QString &path)
{
    connect(socket, &QTcpSocket::disconnected, this, [this, path] { Q_EMIT requestAbandoned(path); });
}

FakeIdentityService::Reply FakeIdentityService::answer(const Request &request)
{
    if (m_recording)
        m_requests.push_back(request);
    Q_EMIT requestReceived(request);
    Reply reply;
    // operator[] creates an empty queue for any path asked. Scripted replies leave in order and
    // get no default headers. The authorize path never takes one, so its checks always run.
    auto &scripted = m_scripted[request.path];
    if (!scripted.empty() && request.path != AuthorizePath) {
        reply = scripted.front();
        scripted.pop_front();
    } else {
        reply = route(request);
        for (const auto &header : m_defaultHeaders[request.path])
            reply.headers.append(header);
    }
    // A Content-Type in any letter case counts; a reply without one is labelled JSON.
    const bool typed = std::any_of(reply.headers.cbegin(), reply.headers.cend(), [](const auto &header) {
        return header.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
    });
    if (!typed)
        reply.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
    return reply;
}

FakeIdentityService::Reply FakeIdentityService::route(const Request &request)
{
    if (request.method == "GET" && request.path == DiscoveryPath) {
        const QString base = origin().toString();
        QJsonObject document{
                             {QStringLiteral("issuer"), base},
                             {QStringLiteral("authorization_endpoint"), QString(base + AuthorizePath)},
                             {QStringLiteral("token_endpoint"), QString(base + u"/token")},
                             {QStringLiteral("response_types_supported"), QJsonArray{QStringLiteral("code")}},
                             {QStringLiteral("code_challenge_methods_supported"), QJsonArray{QStringLiteral("S256")}},
                         };
        // Extras are inserted after the standard members, so a test can replace any of them.
        for (auto member = discoveryExtras.constBegin(); member != discoveryExtras.constEnd(); ++member)
            document.insert(member.key(), member.value());
        return json(200, document);
    }
    if (request.path == AuthorizePath && (request.method == "GET" || request.method == "POST"))
        return authorize(request);
    if (request.path == AuthorizeStatusPath && request.method == "GET")
        return authorizeStatus(request);
    // From here on only POST is served; any other method on the remaining paths gets 404.
    if (request.method != "POST")
        return Reply{404, "not found", {{"Content-Type", "text/plain"}}};
    if (request.path == ExchangePath)
        return exchange(request);
    if (request.path == RefreshPath)
        return refresh(request);
    if (request.path == RevokePath)
        return revoke(request);
    if (request.path == AppleAuthcodePath)
        return appleAuthcode(request);
    if (request.path == AppDataTokenPath)
        return appDataToken(request);
    if (request.path == AppEventsPath)
        return json(202, QJsonObject{{QStringLiteral("ok"), true}});
    return Reply{404, "not found", {{"Content-Type", "text/plain"}}};
}

FakeIdentityService::Reply FakeIdentityService::authorize(const Request &request)
{
    // Allow and Cancel post the request's own parameters back as a form.
    const QUrlQuery parameters = request.method == "POST" ? authorize_page::formFields(request.body) : request.query;
    const auto value = [&parameters](const char *name) {
        return parameters.queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
    };
    // The refusal check comes before any scripted redirect, so even a scripted redirect goes only
    // to a valid, registered redirect URI.
    if (const Reply refused = refuseAuthorization(parameters); refused.status != 0)
        return refused;
    const QUrl redirect(value("redirect_uri"));
    if (!m_authorizeRedirects.empty() && request.method == "GET") {
        QUrlQuery scripted = m_authorizeRedirects.front();
        m_authorizeRedirects.pop_front();
        // A scripted query without state gets the request's state. One with an empty state has it
        // removed, so a test can send a redirect with no state at all. A non-empty state is kept
        // as scripted.
        if (!scripted.hasQueryItem(QStringLiteral("state")))
            scripted.addQueryItem(QStringLiteral("state"), value("state"));
        else if (scripted.queryItemValue(QStringLiteral("state")).isEmpty())
            scripted.removeAllQueryItems(QStringLiteral("state"));
        QUrl location = redirect;
        location.setQuery(scripted);
        return Reply{302, {}, {{"Location", location.toEncoded()}, {"Content-Type", "text/plain"}}};
    }
    if (request.method == "GET") {
        // Without the matching approval header, a GET gets the consent page. Its token is
        // fingerprinted from the parameters without "consent", and any "consent" the link already
        // carried is replaced.
        if (asksConsent && !sign_in_approval::matches(approvalSecret, request.header(sign_in_approval::Header))) {
            QUrlQuery shown = parameters;
            shown.removeAllQueryItems(QStringLiteral("consent"));
            shown.addQueryItem(QStringLiteral("consent"), consentToken(parameters));
            return Reply{200, authorize_page::consent(email, shown), {{"Content-Type", "text/html; charset=utf-8"}}};
        }
        return redirectWithCode(redirect, parameters);
    }
    // Allow and Cancel count only from the page this service showed for this very request: a
    // form another page posts, or one whose fields were changed, gets nothing.
    if (!takeConsentToken(parameters)) {
        return Reply{403,
                     authorize_page::refusal(QStringLiteral("This sign-in page has expired or was not shown by this "
                                                            "server. Start the sign-in again from Vono Host.")),
                     {{"Content-Type", "text/html; charset=utf-8"}}};
    }
    // Anything other than "allow", a missing decision included, is taken as Cancel.
    if (value("decision") == u"allow")
        return signedInPage(redirect, parameters);
    QUrlQuery denied;
    denied.addQueryItem(QStringLiteral("error"), QStringLiteral("access_denied"));
    // state is echoed only when the request had one, unlike codeRedirect, which always adds it.
    if (parameters.hasQueryItem(QStringLiteral("state")))
        denied.addQueryItem(QStringLiteral("state"), value("state"));
    QUrl location = redirect;
    location.setQuery(denied);
    return Reply{302, {}, {{"Location", location.toEncoded()}, {"Content-Type", "text/plain"}}};
}

// A request that names an unknown client or redirect, or comes without an S256 challenge, gets
// a page saying so. Nothing is redirected: an unregistered redirect_uri is exactly where a code
// must never go. Status 0: the request is acceptable.
FakeIdentityService::Reply FakeIdentityService::refuseAuthorization(const QUrlQuery &parameters) const
{
    const auto value = [&parameters](const char *name) {
        return parameters.queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
    };
    const auto refuse = [](const QString &why) {
        return Reply{400, authorize_page::refusal(why), {{"Content-Type", "text/html; charset=utf-8"}}};
    };
    const QString redirectText = value("redirect_uri");
    // StrictMode rejects malformed text. The registered list is compared with the raw text, so
    // only an exact string matches.
    const QUrl redirect(redirectText, QUrl::StrictMode);
    if (!redirect.isValid() || redirect.scheme().isEmpty())
        return refuse(QStringLiteral("The request has no valid redirect URI."));
    if (!redirectUris.isEmpty() && !redirectUris.contains(redirectText))
        return refuse(u"The redirect URI \"" + redirectText + u"\" is not registered for this client.");
    if (!clientId.isEmpty() && value("client_id") != clientId)
        return refuse(u"The client \"" + value("client_id") + u"\" is not registered.");
    // A scripted redirect skips the PKCE check, so a test can script one for a request that has no
    // challenge.
    if (!m_authorizeRedirects.empty())
        return Reply{0, {}, {}}; // a scripted redirect carries whatever the test put in it
    if (value("code_challenge_method") != u"S256" || value("code_challenge").isEmpty())
        return refuse(QStringLiteral("The request has no S256 code challenge (PKCE)."));
    return Reply{0, {}, {}};
}

QString FakeIdentityService::issueCode(const QUrlQuery &parameters)
{
    const QString code = issued_token::make(u"code-");
    if (m_recording)
        m_issued << code;
    m_codeChallenges.insert(code, parameters.queryItemValue(QStringLiteral("code_challenge"), QUrl::FullyDecoded));
    m_codeOrder.append(code);
    // For example, the 65th code pushes out the first, whose exchange then fails with
    // invalid_grant.
    while (m_codeOrder.size() > PendingCodes)
        m_codeChallenges.remove(m_codeOrder.takeFirst());
    return code;
}

QString FakeIdentityService::consentToken(const QUrlQuery &parameters)
{
    const QString token = issued_token::make();
    m_consents.insert(token, fingerprint(parameters));
    m_consentOrder.append(token);
    // The 33rd consent page pushes out the first; posting that old page then gets the 403 refusal.
    while (m_consentOrder.size() > PendingConsents)
        m_consents.remove(m_consentOrder.takeFirst());
    return token;
}

// Good once, and only with the parameters the page was shown for.
bool FakeIdentityService::takeConsentToken(const QUrlQuery &parameters)
{
    const QString token = parameters.queryItemValue(QStringLiteral("consent"), QUrl::FullyDecoded);
    const auto found = m_consents.constFind(token);
    if (token.isEmpty() || found == m_consents.constEnd())
        return false;
    const bool matches = *found == fingerprint(parameters);
    // The token goes whether or not it matched, so a page posted once with altered fields cannot
    // be posted again.
    m_consents.remove(token);
    m_consentOrder.removeAll(token);
    return matches;
}

namespace {

// The authorization response: the redirect address with the code and the request's state.
QUrl codeRedirect(const QUrl &redirect, const QString &code, const QUrlQuery &parameters)
{
    QUrlQuery answer;
    answer.addQueryItem(QStringLiteral("code"), code);
    // state is always added, empty when the request had none.
    answer.addQueryItem(QStringLiteral("state"), parameters.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded));
    QUrl location = redirect;
    location.setQuery(answer);
    return location;
}

} // namespace

FakeIdentityService::Reply FakeIdentityService::signedInPage(const QUrl &redirect, const QUrlQuery &parameters)
{
    const QString code = issueCode(parameters);
    return Reply{200, authorize_page::handOff(codeRedirect(redirect, code, parameters), code),
                 {{"Content-Type", "text/html; charset=utf-8"}}};
}

FakeIdentityService::Reply FakeIdentityService::authorizeStatus(const Request &request) const
{
    const QString code = request.query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    // True only for codes among the last 32 exchanged; an empty or older code reads as not signed
    // in.
    return json(200, QJsonObject{{QStringLiteral("signedIn"), !code.isEmpty() && m_exchangedCodes.contains(code)}});
}

FakeIdentityService::Reply FakeIdentityService::redirectWithCode(const QUrl &redirect, const QUrlQuery &parameters)
{
    const QUrl location = codeRedirect(redirect, issueCode(parameters), parameters);
    return Reply{302, {}, {{"Location", location.toEncoded()}, {"Content-Type", "text/plain"}}};
}

QJsonObject FakeIdentityService::issueSession()
{
    // Drawn apart: the refresh token says nothing of its session token, nor either of the code
    // they were exchanged for.
    const QString hqs = issued_token::make(u"hqs_");
    const QString refreshToken = issued_token::make(u"refresh_");
    if (m_recording)
        m_issued << hqs << refreshToken;
    m_sessions.insert(hqs);
    m_refreshTokens.insert(refreshToken);
    // A refresh leaves the session it replaced live, as the real service does until expiry; only
    // the oldest of many go, session and refresh token together.
    m_sessionOrder << hqs << refreshToken;
    forgetOldestSessions();
    return QJsonObject{
        {QStringLiteral("ok"), true},
        {QStringLiteral("hqs"), hqs},
        {QStringLiteral("refresh_token"), refreshToken},
        {QStringLiteral("expires_at"), sessionExpiresAt},
        {QStringLiteral("harbent_account_id"), accountId},
        {QStringLiteral("email"), email},
        {QStringLiteral("app_slug"), appSlug},
        {QStringLiteral("providers"), QJsonArray{QStringLiteral("google")}},
    };
}

void FakeIdentityService::forgetOldestSessions()
{
    // Removes one whole pair per pass; for example, 514 entries lose their first two.
    while (m_sessionOrder.size() > 2 * LiveSessions) {
        m_sessions.remove(m_sessionOrder.takeFirst());
        m_refreshTokens.remove(m_sessionOrder.takeFirst());
    }
}

std::vector<FakeIdentityService::IssuedSession> FakeIdentityService::issuedSessions() const
{
    std::vector<IssuedSession> issued;
    // i + 1 < size skips a lone trailing entry. A token that was revoked or refreshed away is
    // cleared, and a pair with both cleared is dropped.
    for (qsizetype i = 0; i + 1 < m_sessionOrder.size(); i += 2) {
        IssuedSession session{m_sessionOrder[i], m_sessionOrder[i + 1]};
        if (!m_sessions.contains(session.token))
            session.token.clear();
        if (!m_refreshTokens.contains(session.refreshToken))
            session.refreshToken.clear();
        if (!session.token.isEmpty() || !session.refreshToken.isEmpty())
            issued.push_back(std::move(session));
    }
    return issued;
}

void FakeIdentityService::restoreSessions(const std::vector<IssuedSession> &sessions)
{
    for (const IssuedSession &session : sessions) {
        if (!session.token.isEmpty())
            m_sessions.insert(session.token);
        if (!session.refreshToken.isEmpty())
            m_refreshTokens.insert(session.refreshToken);
        // Both entries are appended even when one is empty, which keeps the token and
        // refresh-token pairing intact.
        m_sessionOrder << session.token << session.refreshToken;
    }
    forgetOldestSessions();
}

bool FakeIdentityService::bearerIsLive(const Request &request) const
{
    const QByteArray authorization = request.header("Authorization");
    // "Bearer " is 7 bytes, so mid(7) is the token; the prefix must match exactly, case included.
    return authorization.startsWith("Bearer ") && m_sessions.contains(QString::fromUtf8(authorization.mid(7)));
}

FakeIdentityService::Reply FakeIdentityService::exchange(const Request &request)
{
    const QJsonObject body = request.json();
    const QString code = body.value(u"code").toString();
    const QString verifier = body.value(u"code_verifier").toString();
    // A code is good once, and only with the verifier its challenge was made from.
    const QString challenge = m_codeChallenges.take(code);
    m_codeOrder.removeAll(code);
    if (challenge.isEmpty() || s256(verifier) != challenge)
        return json(400, QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_grant")}});
    remember(m_exchangedCodes, code, ExchangedCodes);
    return json(200, issueSession());
}

FakeIdentityService::Reply FakeIdentityService::refresh(const Request &request)
{
    const QString token = request.json().value(u"refresh_token").toString();
    // Each refresh token works once; the session it came with stays live.
    if (!m_refreshTokens.remove(token))
        return json(401, QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_refresh_token")}});
    return json(200, issueSession());
}

FakeIdentityService::Reply FakeIdentityService::revoke(const Request &request)
{
    if (!bearerIsLive(request))
        return json(401, QJsonObject{{QStringLiteral("error"), QStringLiteral("unauthorized")}});
    // Only the session token is revoked; its refresh token still works.
    m_sessions.remove(QString::fromUtf8(request.header("Authorization").mid(7)));
    return json(200, QJsonObject{{QStringLiteral("ok"), true}});
}

FakeIdentityService::Reply FakeIdentityService::appleAuthcode(const Request &request)
{
    // Any non-empty authorization_code is accepted.
    if (request.json().value(u"authorization_code").toString().isEmpty())
        return json(400, QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_request")}});
    return json(200, issueSession());
}

FakeIdentityService::Reply FakeIdentityService::appDataToken(const Request &request)
{
    if (!bearerIsLive(request))
        return json(401, QJsonObject{{QStringLiteral("error"), QStringLiteral("unauthorized")}});
    // Issued only for a live bearer, and given the same expiry as a session.
    const QString token = issued_token::make(u"adt-");
    if (m_recording)
        m_issued << token;
    return json(200, QJsonObject{{QStringLiteral("ok"), true},
                                 {QStringLiteral("app_data_token"), token},
                                 {QStringLiteral("expires_at"), sessionExpiresAt}});
}
