#include "FakeRelay.h"

#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

namespace {

// Takes the first Authorization header, in any case, that starts with "Bearer " and returns what
// follows the 7-character prefix. With none, it returns an empty string, which tokenAccepted
// rejects.
QString bearerToken(const QHttpServerRequest &request)
{
    for (const auto &[name, value] : request.headers()) {
        if (name.compare("Authorization", Qt::CaseInsensitive) == 0 && value.startsWith("Bearer "))
            return QString::fromUtf8(value.mid(7));
    }
    return {};
}

// Only these four methods are named; any other method is recorded as OTHER.
QByteArray methodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    default: return "OTHER";
    }
}

// Close code sent to a WebSocket whose token is rejected.
constexpr auto BadToken = QWebSocketProtocol::CloseCode(4401);

} // namespace

// The first header whose name matches without regard to case; empty when there is none.
QByteArray FakeRelay::Request::header(const QByteArray &name) const
{
    for (const auto &[n, v] : headers) {
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return {};
}

FakeRelay::FakeRelay(QObject *parent) : QObject(parent) {}

FakeRelay::~FakeRelay()
{
    stop();
}

QUrl FakeRelay::origin() const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(m_port);
    return url;
}

bool FakeRelay::tokenAccepted(const QString &token) const
{
    // An empty token is rejected. With no tokens configured, any non-empty token passes; otherwise
    // the token must be one of m_tokens.
    if (token.isEmpty())
        return false;
    return m_tokens.isEmpty() || m_tokens.contains(token);
}

bool FakeRelay::start(quint16 port)
{
    // A second start is a no-op, even when it asks for a different port.
    if (m_server)
        return true;
    m_server = std::make_unique<QHttpServer>();
    m_server->route(QStringLiteral("/v1/devices"), QHttpServerRequest::Method::Post,
                    [this](const QHttpServerRequest &request) {
                        // The default reply echoes the device id with a prefix: a body of
                        // {"deviceId":"abc"} gives relay-abc, along with a fixed registration
                        // token.
                        return respond(request, m_devicesReplies, [](const Request &r) {
                            const QJsonObject body = QJsonDocument::fromJson(r.body).object();
                            const QJsonObject reply{
                                {QStringLiteral("deviceId"), QString(u"relay-" + body.value(u"deviceId").toString())},
                                {QStringLiteral("registrationToken"), QStringLiteral("reg-token")}};
                            return Reply{200, QJsonDocument(reply).toJson(QJsonDocument::Compact)};
                        });
                    });
    m_server->route(QStringLiteral("/v1/ice"), QHttpServerRequest::Method::Get,
                    [this](const QHttpServerRequest &request) {
                        return respond(request, m_iceReplies, [this](const Request &) {
                            // Serves whatever m_iceServers holds, with a ttl of 600.
                            const QJsonObject reply{{QStringLiteral("iceServers"), m_iceServers},
                                                    {QStringLiteral("ttl"), 600}};
                            return Reply{200, QJsonDocument(reply).toJson(QJsonDocument::Compact)};
                        });
                    });
    connect(m_server.get(), &QAbstractHttpServer::newWebSocketConnection, this,
            &FakeRelay::acceptWebSocket);
    // listen returns the bound port, or 0 on failure; asking for port 0 lets the system choose. On
    // failure the server is dropped, so start can be tried again.
    m_port = m_server->listen(QHostAddress::LocalHost, port);
    if (m_port == 0) {
        m_server.reset();
        return false;
    }
    return true;
}

void FakeRelay::stop()
{
    // Sockets first, while their peers can still hear the close frame.
    const auto sockets = m_sockets;
    // A copy is walked because each socket's disconnected handler erases it from m_sockets. close
    // sends a close frame first, then abort cuts whatever is left.
    for (QWebSocket *socket : sockets)
        socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    for (QWebSocket *socket : sockets)
        socket->abort();
    if (m_server) {
        for (QTcpServer *listener : m_server->servers())
            listener->close();
        m_server.reset();
    }
    // A port of 0 makes origin reflect that nothing is listening.
    m_port = 0;
}

QHttpServerResponse FakeRelay::respond(const QHttpServerRequest &request, std::deque<Reply> &queue,
                                       const std::function<Reply(const Request &)> &fallback)
{
    // Recording happens before the token check, so rejected requests also show up in m_requests.
    Request recorded{methodName(request.method()), request.url().path(), request.query(), {}, request.body()};
    for (const auto &[name, value] : request.headers())
        recorded.headers.emplace_back(name, value);
    m_requests.push_back(recorded);
    Q_EMIT requestReceived(recorded);

    Reply reply;
    // The token is checked before the queue, so a rejected request does not use up a queued reply.
    if (!tokenAccepted(bearerToken(request))) {
        reply = Reply{401, "unauthorized", "text/plain"};
    } else if (!queue.empty()) {
        reply = queue.front();
        queue.pop_front();
    } else {
        reply = fallback(recorded);
    }
    return QHttpServerResponse(reply.contentType, reply.body,
                               QHttpServerResponse::StatusCode(reply.status));
}

void FakeRelay::acceptWebSocket()
{
    // Drains every pending upgrade. m_server is checked on each pass because stop can reset it.
    while (m_server && m_server->hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = m_server->nextPendingWebSocketConnection();
        const QUrl url = socket->requestUrl();
        const QUrlQuery query(url);
        const QString path = url.path();
        // WebSocket clients give their token as the token query item, not in a header.
        const bool authorised = tokenAccepted(query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded));
        QWebSocket *raw = socket.get();
        raw->setParent(this); // whatever happens below, the relay's destruction ends it
        m_sockets.push_back(raw);
        // This handler is connected before any rejection, so a rejected socket is also removed
        // from m_sockets and deleted once it disconnects.
        connect(raw, &QWebSocket::disconnected, this, [this, raw] {
            std::erase(m_sockets, raw);
            raw->deleteLater();
        });
        if (!authorised) {
            // release hands ownership over to the parent and m_sockets, so the unique_ptr does not
            // delete the socket while its close is still under way.
            socket.release()->close(BadToken, QStringLiteral("bad token"));
            continue;
        }
        // 13 is the length of "/v1/presence/", and a non-empty id must follow. The id is
        // percent-decoded, so /v1/presence/dev%201 gives "dev 1".
        if (path.startsWith(u"/v1/presence/") && path.size() > 13) {
            openPresence(std::move(socket), QUrl::fromPercentEncoding(path.mid(13).toUtf8()));
        } else if (path.startsWith(u"/v1/signal/") && path.size() > 11) {
            const QString role = query.queryItemValue(QStringLiteral("role"));
            if (role != u"host" && role != u"client") {
                socket.release()->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("bad role"));
                continue;
            }
            openSignal(std::move(socket), QUrl::fromPercentEncoding(path.mid(11).toUtf8()), role);
        } else {
            socket.release()->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unknown path"));
        }
    }
}

void FakeRelay::sendJson(QWebSocket *socket, const QJsonObject &object)
{
    socket->sendTextMessage(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

void FakeRelay::openPresence(std::unique_ptr<QWebSocket> owned, const QString &deviceId)
{
    QWebSocket *socket = owned.release(); // owned through m_sockets from here on
    // operator[] creates the entry on the first connection; its counters carry over across
    // reconnects.
    Presence &presence = m_presence[deviceId];
    // The earlier socket is told it was replaced but is not closed here. It stays open and
    // tracked, but it is no longer the device's socket.
    if (presence.socket) {
        // A newer connection takes the device's place, as the real relay does it.
        sendJson(presence.socket, {{QStringLiteral("type"), QStringLiteral("system")},
                                   {QStringLiteral("event"), QStringLiteral("replaced")}});
    }
    presence.socket = socket;
    ++presence.connections;
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket, deviceId](const QString &text) { presenceTextReceived(socket, deviceId, text); });
    // Every socket of the device records its close code. The slot is cleared only when the closing
    // socket is still the current one, so a replaced socket closing late does not mark a newer
    // connection as gone.
    connect(socket, &QWebSocket::disconnected, this, [this, socket, deviceId] {
        Presence &p = m_presence[deviceId];
        p.lastCloseCode = socket->closeCode();
        if (p.socket == socket)
            p.socket = nullptr;
        Q_EMIT presenceClosed(deviceId, socket->closeCode());
    });
    Q_EMIT presenceOpened(deviceId);
    // With m_sendsReady set, each new presence connection gets the ready event at once.
    if (m_sendsReady)
        sendPresenceReady(deviceId);
}

void FakeRelay::presenceTextReceived(QWebSocket *socket, const QString &deviceId, const QString &text)
{
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    // Heartbeats count only from the device's current socket. Text that is not JSON parses to an
    // empty object and is ignored.
    if (message.value(u"type").toString() == u"heartbeat" && m_presence[deviceId].socket == socket) {
        ++m_presence[deviceId].heartbeats;
        Q_EMIT heartbeatReceived(deviceId);
    }
}

bool FakeRelay::isPresent(const QString &deviceId) const
{
    const auto it = m_presence.find(deviceId);
    return it != m_presence.end() && it->second.socket;
}

int FakeRelay::presenceConnectionCount(const QString &deviceId) const
{
    const auto it = m_presence.find(deviceId);
    return it == m_presence.end() ? 0 : it->second.connections;
}

int FakeRelay::heartbeatCount(const QString &deviceId) const
{
    const auto it = m_presence.find(deviceId);
    return it == m_presence.end() ? 0 : it->second.heartbeats;
}

std::optional<int> FakeRelay::lastPresenceCloseCode(const QString &deviceId) const
{
    const auto it = m_presence.find(deviceId);
    // nullopt when the device never connected, or none of its sockets has closed yet.
    return it == m_presence.end() ? std::nullopt : it->second.lastCloseCode;
}

bool FakeRelay::sendPresenceReady(const QString &deviceId)
{
    return sendPresenceText(deviceId, QStringLiteral(R"({"type":"system","event":"ready"})"));
}

bool FakeRelay::sendInvite(const QString &deviceId, const QString &sessionId)
{
    const QJsonObject invite{{QStringLiteral("type"), QStringLiteral("invite")},
                             {QStringLiteral("sessionId"), sessionId}};
    return sendPresenceText(deviceId, QString::fromUtf8(QJsonDocument(invite).toJson(QJsonDocument::Compact)));
}

bool FakeRelay::sendPresenceText(const QString &deviceId, const QString &text)
{
    if (!isPresent(deviceId))
        return false;
    // isPresent has just checked the slot, so the message goes to the current socket.
    m_presence[deviceId].socket->sendTextMessage(text);
    return true;
}

bool FakeRelay::sendPresenceBinary(const QString &deviceId, const QByteArray &data)
{
    if (!isPresent(deviceId))
        return false;
    m_presence[deviceId].socket->sendBinaryMessage(data);
    return true;
}

bool FakeRelay::closePresence(const QString &deviceId, QWebSocketProtocol::CloseCode code)
{
    if (!isPresent(deviceId))
        return false;
    m_presence[deviceId].socket->close(code);
    return true;
}

void FakeRelay::openSignal(std::unique_ptr<QWebSocket> owned, const QString &sessionId, const QString &role)
{
    QWebSocket *socket = owned.release(); // owned through m_sockets from here on
    auto &session = m_signal[sessionId];
    SignalPeer &peer = session[role];
    // A second socket for the same role closes the earlier one. When that one disconnects, its
    // handler finds it is no longer current, so it only records the close code.
    if (peer.socket)
        peer.socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("replaced"));
    peer.socket = socket;
    const QString other = role == u"host" ? QStringLiteral("client") : QStringLiteral("host");

    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, sessionId, role](const QString &text) { signalTextReceived(sessionId, role, text); });
    // Binary frames are decoded as UTF-8 and handled like text, so they are recorded and forwarded
    // as text.
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, sessionId, role](const QByteArray &data) {
        signalTextReceived(sessionId, role, QString::fromUtf8(data));
    });
    connect(socket, &QWebSocket::disconnected, this, [this, socket, sessionId, role, other] {
        auto &s = m_signal[sessionId];
        s[role].lastCloseCode = socket->closeCode();
        if (s[role].socket != socket)
            return;
        s[role].socket = nullptr;
        // When the current socket of one role leaves, the other role's socket, if any, is told
        // which role left.
        if (QWebSocket *remaining = s[other].socket) {
            sendJson(remaining, {{QStringLiteral("type"), QStringLiteral("system")},
                                 {QStringLiteral("event"), QStringLiteral("peer_left")},
                                 {QStringLiteral("role"), role}});
        }
        Q_EMIT signalClosed(sessionId, role, socket->closeCode());
    });

    // ready lists this role first, then the other if it is connected. For example, a client
    // joining after the host gets roles ["client","host"], and the host gets peer_joined with role
    // client.
    QJsonArray roles{role};
    if (session[other].socket)
        roles.append(other);
    sendJson(socket, {{QStringLiteral("type"), QStringLiteral("system")},
                      {QStringLiteral("event"), QStringLiteral("ready")},
                      {QStringLiteral("roles"), roles}});
    if (QWebSocket *otherSocket = session[other].socket) {
        sendJson(otherSocket, {{QStringLiteral("type"), QStringLiteral("system")},
                               {QStringLiteral("event"), QStringLiteral("peer_joined")},
                               {QStringLiteral("role"), role}});
    }
    Q_EMIT signalOpened(sessionId, role);
}

void FakeRelay::signalTextReceived(const QString &sessionId, const QString &role, const QString &text)
{
    auto &session = m_signal[sessionId];
    // Frames are recorded before forwarding. Without a connected peer the frame is recorded and
    // dropped, not queued.
    session[role].frames << text;
    Q_EMIT signalFrameReceived(sessionId, role, text);
    const QString other = role == u"host" ? QStringLiteral("client") : QStringLiteral("host");
    if (QWebSocket *otherSocket = session[other].socket)
        otherSocket->sendTextMessage(text);
}

bool FakeRelay::isSignalConnected(const QString &sessionId, const QString &role) const
{
    const auto s = m_signal.find(sessionId);
    if (s == m_signal.end())
        return false;
    const auto p = s->second.find(role);
    return p != s->second.end() && p->second.socket;
}

QStringList FakeRelay::signalFramesFrom(const QString &sessionId, const QString &role) const
{
    const auto s = m_signal.find(sessionId);
    if (s == m_signal.end())
        return {};
    const auto p = s->second.find(role);
    return p == s->second.end() ? QStringList() : p->second.frames;
}

bool FakeRelay::sendSignal(const QString &sessionId, const QString &toRole, const QString &text)
{
    if (!isSignalConnected(sessionId, toRole))
        return false;
    // isSignalConnected has just checked that this role's socket exists.
    m_signal[sessionId][toRole].socket->sendTextMessage(text);
    return true;
}

bool FakeRelay::closeSignal(const QString &sessionId, const QString &role, QWebSocketProtocol::CloseCode code)
{
    if (!isSignalConnected(sessionId, role))
        return false;
    m_signal[sessionId][role].socket->close(code);
    return true;
}

std::optional<int> FakeRelay::lastSignalCloseCode(const QString &sessionId, const QString &role) const
{
    const auto s = m_signal.find(sessionId);
    if (s == m_signal.end())
        return std::nullopt;
    const auto p = s->second.find(role);
    return p == s->second.end() ? std::nullopt : p->second.lastCloseCode;
}
