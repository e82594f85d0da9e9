#include "FakeRelay.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

namespace {

// Close code for a WebSocket whose token is refused. It lies in the private 4000-4999 range, so it
// is only ever read back as an int.
constexpr auto BadToken = QWebSocketProtocol::CloseCode(4401);
// 1024 * 1024 = 1048576 bytes, the limit on each incoming WebSocket message and frame.
constexpr quint64 MaxMessage = 1024 * 1024;

} // namespace

// The WebSocket server never listens itself: it only gets sockets that takeWebSocket hands to it,
// and acceptWebSocket then takes them from its pending queue.
FakeRelay::FakeRelay(QObject *parent) : QObject(parent)
{
    connect(&m_listener, &QTcpServer::newConnection, this, &FakeRelay::acceptConnection);
    connect(&m_webSockets, &QWebSocketServer::newConnection, this, &FakeRelay::acceptWebSocket);
}

FakeRelay::~FakeRelay()
{
    stop();
}

// m_port is 0 before start() and after stop(), so the origin then carries port 0.
QUrl FakeRelay::origin() const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(m_port);
    return url;
}

// An empty token is refused even when a custom check is set. A set m_tokenCheck decides alone;
// otherwise an empty m_tokens accepts any non-empty token. For example, with m_tokens = {"a"}, "a"
// passes and "b" gets refused.
bool FakeRelay::tokenAccepted(Caller caller, const QString &sessionId, const QString &token) const
{
    if (token.isEmpty())
        return false;
    if (m_tokenCheck)
        return m_tokenCheck(caller, sessionId, token);
    return m_tokens.isEmpty() || m_tokens.contains(token);
}

// Calling this again while listening returns true and keeps the current port. Port 0 lets the
// system pick a free port, and serverPort() records the one it chose.
bool FakeRelay::start(quint16 port)
{
    if (m_listener.isListening())
        return true;
    if (!m_listener.listen(QHostAddress::LocalHost, port))
        return false;
    m_port = m_listener.serverPort();
    return true;
}

void FakeRelay::stop()
{
    m_listener.close();
    // Sockets after the listener, so nothing new arrives; they close with a frame their peers
    // can still hear, then go. A relay that goes away tells nobody that a peer left: every peer
    // loses its own socket at the same time, and a "peer_left" ends a session whose media needs
    // no relay.
    m_stopping = true;
    // The loops walk a copy because each disconnected handler erases its socket from m_sockets.
    // Its deleteLater keeps the pointers valid until the event loop runs, and abort() ends any
    // close handshake still pending.
    const auto sockets = m_sockets;
    for (QWebSocket *socket : sockets)
        socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    for (QWebSocket *socket : sockets)
        socket->abort();
    m_stopping = false;
    // Any QTcpSocket still a direct child of the relay is cut off as well.
    const auto connections = findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly);
    for (QTcpSocket *connection : connections)
        connection->abort();
    m_port = 0;
}

void FakeRelay::acceptConnection()
{
    // Each accepted socket's incoming data goes to readRequest.
    local_http::acceptConnections(m_listener, this, [this](QTcpSocket *socket) { readRequest(socket); });
}

// A WebSocket upgrade is handed over unread; an HTTP request is read with its body and answered.
void FakeRelay::readRequest(QTcpSocket *socket)
{
    // Any state other than these two returns without answering and leaves the socket as it is.
    auto [state, request] = local_http::readRequest(*socket);
    if (state == local_http::ReadState::WebSocketUpgrade) {
        takeWebSocket(socket);
        return;
    }
    if (state != local_http::ReadState::Complete)
        return;
    // Once the request is complete, later bytes on this connection must not lead to a second
    // answer.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    const Reply reply = answer(request);
    local_http::writeReply(*socket, reply.status, {{"Content-Type", reply.contentType}}, reply.body);
}

void FakeRelay::takeWebSocket(QTcpSocket *socket)
{
    // Whoever accepted the connection lets go of it: the WebSocket server owns it from here.
    socket->disconnect();
    m_webSockets.handleConnection(socket);
}

// requestReceived is emitted before routing, on the same thread. A slot connected to it can
// therefore queue a scripted reply that this very request then gets.
FakeRelay::Reply FakeRelay::answer(const Request &request)
{
    if (m_recording)
        m_requests.push_back(request);
    Q_EMIT requestReceived(request);
    return route(request);
}

// Matching is exact on both path and method, and a miss is answered without any token check. For
// example, GET /v1/devices gets the 404.
FakeRelay::Reply FakeRelay::route(const Request &request)
{
    if (request.path == u"/v1/devices" && request.method == "POST") {
        return respond(request, m_devicesReplies, [this](const Request &r) { return registerDevice(r); });
    }
    if (request.path == u"/v1/ice" && request.method == "GET") {
        return respond(request, m_iceReplies, [this](const Request &) {
            // Lists the configured ICE servers, with a fixed ttl of 600.
            const QJsonObject reply{{QStringLiteral("iceServers"), m_iceServers}, {QStringLiteral("ttl"), 600}};
            return Reply{200, QJsonDocument(reply).toJson(QJsonDocument::Compact)};
        });
    }
    return Reply{404, "not found", "text/plain"};
}

// Re-registering an id overwrites its entry, and a missing platform is stored as an empty string.
// Without m_issueDeviceId the proposed id "abc" becomes "relay-abc". A callback that returns an
// empty id stands for a full relay and gets a 503.
FakeRelay::Reply FakeRelay::registerDevice(const Request &request)
{
    const QJsonObject body = request.json();
    const QJsonValue proposed = body.value(u"deviceId");
    const QJsonValue name = body.value(u"name");
    if (!proposed.isString() || proposed.toString().isEmpty() || !name.isString())
        return Reply{400, "deviceId and name are required", "text/plain"};
    if (name.toString().size() > MaxDeviceName || proposed.toString().size() > MaxDeviceName)
        return Reply{400, "deviceId and name are at most " + QByteArray::number(MaxDeviceName) + " characters", "text/plain"};
    const QString deviceId = m_issueDeviceId ? m_issueDeviceId(proposed.toString())
                                             : QString(u"relay-" + proposed.toString());
    if (deviceId.isEmpty())
        return Reply{503, "no room for another device", "text/plain"};
    m_devices[deviceId] = Device{name.toString(), body.value(u"platform").toString()};
    Q_EMIT deviceRegistered(deviceId, name.toString());
    const QJsonObject reply{{QStringLiteral("deviceId"), deviceId},
                            {QStringLiteral("registrationToken"), QStringLiteral("reg-token")}};
    return Reply{200, QJsonDocument(reply).toJson(QJsonDocument::Compact)};
}

// The bearer token is checked before the queue, so a scripted reply still needs an accepted token.
// A missing header yields an empty token and a 401. "Bearer " is 7 characters, hence mid(7). Each
// scripted reply is used once, in the order it was queued.
FakeRelay::Reply FakeRelay::respond(const Request &request, std::deque<Reply> &queue,
                                    const std::function<Reply(const Request &)> &fallback)
{
    const QByteArray authorization = request.header("Authorization");
    const QString token = authorization.startsWith("Bearer ") ? QString::fromUtf8(authorization.mid(7)) : QString();
    if (!tokenAccepted(Caller::Host, {}, token))
        return Reply{401, "unauthorized", "text/plain"};
    if (!queue.empty()) {
        Reply reply = queue.front();
        queue.pop_front();
        return reply;
    }
    return fallback(request);
}

// The path parsing relies on lengths: "/v1/signal/" is 11 characters and "/v1/presence/" is 13, so
// the size tests require a non-empty id. For example, "/v1/signal/s%201?role=client&token=t"
// yields the session "s 1" and Caller::Viewer. Every other socket is checked as Host. The token is
// checked before the path, so an unknown path with a bad token closes with 4401. The disconnected
// handler is connected before any close, so refused sockets are also removed and deleted.
void FakeRelay::acceptWebSocket()
{
    while (QWebSocket *raw = m_webSockets.nextPendingConnection()) {
        raw->setParent(this); // whatever happens below, the relay's destruction ends it
        // Signalling carries SDP and candidates, a few kilobytes each: nothing a peer sends is
        // held in memory beyond this.
        raw->setMaxAllowedIncomingMessageSize(MaxMessage);
        raw->setMaxAllowedIncomingFrameSize(MaxMessage);
        m_sockets.push_back(raw);
        std::unique_ptr<QWebSocket> socket(raw);
        const QUrl url = socket->requestUrl();
        const QUrlQuery query(url);
        const QString path = url.path();
        const bool isSignal = path.startsWith(u"/v1/signal/") && path.size() > 11;
        const QString role = query.queryItemValue(QStringLiteral("role"));
        const QString sessionId = isSignal ? QUrl::fromPercentEncoding(path.mid(11).toUtf8()) : QString();
        const Caller caller = isSignal && role == u"client" ? Caller::Viewer : Caller::Host;
        const bool authorised =
            tokenAccepted(caller, sessionId, query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded));
        connect(raw, &QWebSocket::disconnected, this, [this, raw] {
            std::erase(m_sockets, raw);
            raw->deleteLater();
        });
        if (!authorised) {
            socket.release()->close(BadToken, QStringLiteral("bad token"));
            continue;
        }
        if (path.startsWith(u"/v1/presence/") && path.size() > 13) {
            openPresence(std::move(socket), QUrl::fromPercentEncoding(path.mid(13).toUtf8()));
        } else if (isSignal) {
            if (role != u"host" && role != u"client") {
                socket.release()->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("bad role"));
                continue;
            }
            openSignal(std::move(socket), sessionId, role);
        } else {
            socket.release()->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unknown path"));
        }
    }
}

// Sends the object as a single compact JSON text message.
void FakeRelay::sendJson(QWebSocket *socket, const QJsonObject &object)
{
    socket->sendTextMessage(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

// The first connection creates the device's entry. A replaced socket is only told "replaced" and
// is not closed here. Its later disconnect leaves the newer socket in place, but it still sets
// lastCloseCode. connections counts every open, replacements included.
void FakeRelay::openPresence(std::unique_ptr<QWebSocket> owned, const QString &deviceId)
{
    QWebSocket *socket = owned.release(); // owned through m_sockets from here on
    Presence &presence = m_presence[deviceId];
    if (presence.socket) {
        // A newer connection takes the device's place, as the real relay does it.
        sendJson(presence.socket, {{QStringLiteral("type"), QStringLiteral("system")},
                                   {QStringLiteral("event"), QStringLiteral("replaced")}});
    }
    presence.socket = socket;
    ++presence.connections;
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket, deviceId](const QString &text) { presenceTextReceived(socket, deviceId, text); });
    connect(socket, &QWebSocket::disconnected, this, [this, socket, deviceId] {
        Presence &p = m_presence[deviceId];
        // As an int straight away: Qt's CloseCode enum has no room for the private 4000-4999
        // codes, so holding one in a variable of that type is undefined behaviour.
        p.lastCloseCode = int(socket->closeCode());
        if (p.socket == socket)
            p.socket = nullptr;
        Q_EMIT presenceClosed(deviceId, int(socket->closeCode()));
    });
    Q_EMIT presenceOpened(deviceId);
    // The automatic ready sends the same text as sendPresenceReady.
    if (m_sendsReady)
        sendPresenceReady(deviceId);
}

// Text that is not a JSON object parses to an empty object and is ignored. Heartbeats count only
// from the device's current socket, not from a replaced one.
void FakeRelay::presenceTextReceived(QWebSocket *socket, const QString &deviceId, const QString &text)
{
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    if (message.value(u"type").toString() == u"heartbeat" && m_presence[deviceId].socket == socket) {
        ++m_presence[deviceId].heartbeats;
        Q_EMIT heartbeatReceived(deviceId);
    }
}

// The lookups here use find, so querying an unknown device creates no entry and gives false, 0 or
// nullopt.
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

// Returns false and sends nothing when the device has no current socket.
bool FakeRelay::sendPresenceText(const QString &deviceId, const QString &text)
{
    if (!isPresent(deviceId))
        return false;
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

// The disconnected handler later clears the socket and records the close code.
bool FakeRelay::closePresence(const QString &deviceId, QWebSocketProtocol::CloseCode code)
{
    if (!isPresent(deviceId))
        return false;
    m_presence[deviceId].socket->close(code);
    return true;
}

// A peer already in this role is closed with "replaced". Because its socket is no longer current,
// its disconnected handler records the close code and then returns early, sending no peer_left and
// emitting no signalClosed.
void FakeRelay::openSignal(std::unique_ptr<QWebSocket> owned, const QString &sessionId, const QString &role)
{
    QWebSocket *socket = owned.release(); // owned through m_sockets from here on
    auto &session = m_signal[sessionId];
    SignalPeer &peer = session[role];
    if (peer.socket)
        peer.socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("replaced"));
    peer.socket = socket;
    const QString other = role == u"host" ? QStringLiteral("client") : QStringLiteral("host");

    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, sessionId, role](const QString &text) { signalTextReceived(sessionId, role, text); });
    // Binary frames are decoded as UTF-8 and forwarded as text, like text frames.
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, sessionId, role](const QByteArray &data) {
        signalTextReceived(sessionId, role, QString::fromUtf8(data));
    });
    connect(socket, &QWebSocket::disconnected, this, [this, socket, sessionId, role, other] {
        auto &s = m_signal[sessionId];
        s[role].lastCloseCode = int(socket->closeCode()); // an int at once, as above
        if (s[role].socket != socket)
            return;
        s[role].socket = nullptr;
        QWebSocket *remaining = s[other].socket;
        // No peer_left is sent while stop() runs.
        if (remaining && m_announcesPeerLeft && !m_stopping) {
            sendJson(remaining, {{QStringLiteral("type"), QStringLiteral("system")},
                                 {QStringLiteral("event"), QStringLiteral("peer_left")},
                                 {QStringLiteral("role"), role}});
        }
        // With recording off, the session is dropped once neither role is connected, along with
        // its frames and close codes. lastSignalCloseCode then returns nullopt.
        if (!m_recording && !remaining)
            m_signal.erase(sessionId);
        Q_EMIT signalClosed(sessionId, role, int(socket->closeCode()));
    });

    // The joiner learns which roles are present. For example, a client joining a waiting host gets
    // roles ["client","host"], and the host gets peer_joined with role "client".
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

// Frames are stored under the sender's role and forwarded verbatim. When the other role is absent
// the frame is dropped, not queued.
void FakeRelay::signalTextReceived(const QString &sessionId, const QString &role, const QString &text)
{
    auto &session = m_signal[sessionId];
    if (m_recording)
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

// This stays empty while recording is off.
QStringList FakeRelay::signalFramesFrom(const QString &sessionId, const QString &role) const
{
    const auto s = m_signal.find(sessionId);
    if (s == m_signal.end())
        return {};
    const auto p = s->second.find(role);
    return p == s->second.end() ? QStringList() : p->second.frames;
}

// Text injected this way is neither recorded in frames nor emitted as signalFrameReceived.
bool FakeRelay::sendSignal(const QString &sessionId, const QString &toRole, const QString &text)
{
    if (!isSignalConnected(sessionId, toRole))
        return false;
    m_signal[sessionId][toRole].socket->sendTextMessage(text);
    return true;
}

// The close runs the disconnected handler, which may announce peer_left to the other role.
bool FakeRelay::closeSignal(const QString &sessionId, const QString &role, QWebSocketProtocol::CloseCode code,
                            const QString &reason)
{
    if (!isSignalConnected(sessionId, role))
        return false;
    m_signal[sessionId][role].socket->close(code, reason);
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
