/*
 * A local HTTP server that imitates an authorization-code identity provider with PKCE for tests:
 * discovery, authorize with a redirect, code exchange, refresh, revoke and a few token endpoints.
 * acceptConnection hands each socket to readRequest. readRequest records the request, emits
 * requestReceived, then answers from a per-path queue of scripted replies or from route, which
 * dispatches by method and path. The handlers share the issued codes, live sessions and refresh
 * tokens. So a code works once, a refresh token is used up by a refresh, and a revoked session
 * stops authorising. Every issued value carries a shared counter and a random per-instance tag.
 */
#include "FakeIdentityService.h"

#include <QCryptographicHash>
#include <algorithm>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QUuid>

namespace {

constexpr qsizetype MaxBody = 1024 * 1024;

FakeIdentityService::Reply json(int status, const QJsonObject &object)
{
    return {status, QJsonDocument(object).toJson(QJsonDocument::Compact), {}};
}

// The S256 transform: SHA-256 of the verifier's UTF-8 bytes, base64url without padding. exchange
// compares the code_challenge stored at authorize against this.
QString s256(const QString &verifier)
{
    return QString::fromLatin1(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

FakeIdentityService::FakeIdentityService(QObject *parent)
    : QObject(parent), m_tag(QUuid::createUuid().toString(QUuid::Id128).left(12))
{
    connect(&m_listener, &QTcpServer::newConnection, this, &FakeIdentityService::acceptConnection);
}

FakeIdentityService::~FakeIdentityService()
{
    // The listener is closed first, so no new connection arrives while the open child sockets are
    // aborted.
    m_listener.close();
    const auto connections = findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly);
    for (QTcpSocket *connection : connections)
        connection->abort();
}

bool FakeIdentityService::start()
{
    // Port 0 lets the system pick a free loopback port, which origin then reports. Calling start
    // again while listening just returns true.
    return m_listener.isListening() || m_listener.listen(QHostAddress::LocalHost, 0);
}

QUrl FakeIdentityService::origin() const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    // Before a successful start this port is 0.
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
    test_http::acceptConnections(m_listener, this, [this](QTcpSocket *socket) { readRequest(socket); });
}

// Waits until the head and the body are complete, then answers and closes the connection.
void FakeIdentityService::readRequest(QTcpSocket *socket)
{
    // Until the whole request has been read, nothing is recorded or answered.
    auto [state, request] = test_http::readRequest(*socket, test_http::Upgrades::Answer, 64 * 1024, MaxBody);
    if (state != test_http::ReadState::Complete)
        return;
    // Removes this object's readyRead handlers for the socket, so bytes that arrive later cannot
    // trigger a second answer.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);

    m_requests.push_back(request);
    Q_EMIT requestReceived(request);
    Reply reply;
    // operator[] creates an empty queue for a path not seen before. Scripted replies are used in
    // order, but not for AuthorizePath, which has its own redirect queue. Default headers are
    // added only to routed replies, not to scripted ones.
    auto &scripted = m_scripted[request.path];
    if (!scripted.empty() && request.path != AuthorizePath) {
        reply = scripted.front();
        scripted.pop_front();
    } else {
        reply = route(request);
        for (const auto &header : m_defaultHeaders[request.path])
            reply.headers.append(header);
    }
    // The Content-Type defaults to JSON unless a header already sets one, compared without regard
    // to case.
    const bool typed = std::any_of(reply.headers.cbegin(), reply.headers.cend(), [](const auto &header) {
        return header.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
    });
    if (!typed)
        reply.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
    test_http::writeReply(*socket, reply.status, reply.headers, reply.body);
}

FakeIdentityService::Reply FakeIdentityService::route(const Request &request)
{
    if (request.method == "GET" && request.path == DiscoveryPath) {
        const QString base = origin().toString();
        return json(200, QJsonObject{
                             {QStringLiteral("issuer"), base},
                             {QStringLiteral("authorization_endpoint"), QString(base + AuthorizePath)},
                             {QStringLiteral("token_endpoint"), QString(base + u"/token")},
                             {QStringLiteral("response_types_supported"), QJsonArray{QStringLiteral("code")}},
                             {QStringLiteral("code_challenge_methods_supported"), QJsonArray{QStringLiteral("S256")}},
                         });
    }
    if (request.method == "GET" && request.path == AuthorizePath)
        return authorize(request);
    // Apart from discovery and authorize, only POST is routed; anything else gets a plain-text
    // 404.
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
    // The events path accepts any POST with 202 and checks nothing.
    if (request.path == AppEventsPath)
        return json(202, QJsonObject{{QStringLiteral("ok"), true}});
    return Reply{404, "not found", {{"Content-Type", "text/plain"}}};
}

FakeIdentityService::Reply FakeIdentityService::authorize(const Request &request)
{
    // The redirect_uri must parse and carry a scheme, otherwise the request gets a 400 with no
    // redirect.
    const QUrl redirect(request.query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
    if (!redirect.isValid() || redirect.scheme().isEmpty())
        return Reply{400, "bad redirect_uri", {{"Content-Type", "text/plain"}}};
    const QString state = request.query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    QUrlQuery parameters;
    // A queued redirect replaces issuing a code, and the S256 check is skipped. Its parameters are
    // sent as given, with the request's state added if they have none. A state item with an empty
    // value in the queued parameters removes state altogether.
    if (!m_authorizeRedirects.empty()) {
        parameters = m_authorizeRedirects.front();
        m_authorizeRedirects.pop_front();
        if (!parameters.hasQueryItem(QStringLiteral("state")))
            parameters.addQueryItem(QStringLiteral("state"), state);
        else if (parameters.queryItemValue(QStringLiteral("state")).isEmpty())
            parameters.removeAllQueryItems(QStringLiteral("state"));
    } else {
        // Only S256 is accepted; a plain or missing method gives 400.
        if (request.query.queryItemValue(QStringLiteral("code_challenge_method")) != u"S256")
            return Reply{400, "S256 required", {{"Content-Type", "text/plain"}}};
        // For example, counter 3 and tag abc give code-3-abc. The counter is shared with sessions
        // and tokens, so numbers never repeat across kinds.
        const QString code = QStringLiteral("code-%1-%2").arg(++m_counter).arg(m_tag);
        m_issued << code;
        // The challenge is kept per code, so exchange can check the verifier later.
        m_codeChallenges.insert(code, request.query.queryItemValue(QStringLiteral("code_challenge"), QUrl::FullyDecoded));
        parameters.addQueryItem(QStringLiteral("code"), code);
        parameters.addQueryItem(QStringLiteral("state"), state);
    }
    QUrl location = redirect;
    location.setQuery(parameters);
    // A 302 with the code and state in the Location header and an empty body.
    return Reply{302, {}, {{"Location", location.toEncoded()}, {"Content-Type", "text/plain"}}};
}

QJsonObject FakeIdentityService::issueSession()
{
    // The session and its refresh token share one counter value. For example, n = 4 gives
    // hqs-4-tag and refresh-4-tag, so the pair can be matched.
    const int n = ++m_counter;
    const QString hqs = QStringLiteral("hqs-%1-%2").arg(n).arg(m_tag);
    const QString refreshToken = QStringLiteral("refresh-%1-%2").arg(n).arg(m_tag);
    m_issued << hqs << refreshToken;
    m_sessions.insert(hqs);
    m_refreshTokens.insert(refreshToken);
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

bool FakeIdentityService::bearerIsLive(const Request &request) const
{
    const QByteArray authorization = request.header("Authorization");
    // The 7 characters of "Bearer " are skipped; the rest must be a session that is still live.
    return authorization.startsWith("Bearer ") && m_sessions.contains(QString::fromUtf8(authorization.mid(7)));
}

FakeIdentityService::Reply FakeIdentityService::exchange(const Request &request)
{
    const QJsonObject body = request.json();
    const QString code = body.value(u"code").toString();
    const QString verifier = body.value(u"code_verifier").toString();
    // A code is good once, and only with the verifier its challenge was made from.
    const QString challenge = m_codeChallenges.take(code);
    if (challenge.isEmpty() || s256(verifier) != challenge)
        return json(400, QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_grant")}});
    return json(200, issueSession());
}

FakeIdentityService::Reply FakeIdentityService::refresh(const Request &request)
{
    const QString token = request.json().value(u"refresh_token").toString();
    // remove is false for an unknown or already used token. On success the old token is gone and a
    // new pair is issued, while the old session stays live.
    if (!m_refreshTokens.remove(token))
        return json(401, QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_refresh_token")}});
    return json(200, issueSession());
}

FakeIdentityService::Reply FakeIdentityService::revoke(const Request &request)
{
    if (!bearerIsLive(request))
        return json(401, QJsonObject{{QStringLiteral("error"), QStringLiteral("unauthorized")}});
    // Only the session is removed; the refresh token issued with it still works.
    m_sessions.remove(QString::fromUtf8(request.header("Authorization").mid(7)));
    return json(200, QJsonObject{{QStringLiteral("ok"), true}});
}

FakeIdentityService::Reply FakeIdentityService::appleAuthcode(const Request &request)
{
    // Any non-empty authorization_code is accepted and starts a session.
    if (request.json().value(u"authorization_code").toString().isEmpty())
        return json(400, QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_request")}});
    return json(200, issueSession());
}

FakeIdentityService::Reply FakeIdentityService::appDataToken(const Request &request)
{
    if (!bearerIsLive(request))
        return json(401, QJsonObject{{QStringLiteral("error"), QStringLiteral("unauthorized")}});
    // Needs only a live session; the token is kept in m_issued and is not checked anywhere
    // afterwards.
    const QString token = QStringLiteral("adt-%1-%2").arg(++m_counter).arg(m_tag);
    m_issued << token;
    return json(200, QJsonObject{{QStringLiteral("ok"), true},
                                 {QStringLiteral("app_data_token"), token},
                                 {QStringLiteral("expires_at"), sessionExpiresAt}});
}
