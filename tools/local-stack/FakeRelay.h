#pragma once

#include "HttpExchange.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QWebSocketServer>
#include <QJsonArray>
#include <QObject>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// A relay service on 127.0.0.1 for tests and the local stack: device registration and ICE
// servers over HTTP, the presence socket, and the per-session signalling socket that pairs a
// "host" with a "client". Everything is scriptable and every request and frame is recorded.
//
// HTTP and WebSockets share one port, as the real origin does: each connection's request head
// decides whether it is an HTTP request (answered, then closed) or a WebSocket upgrade (handed
// to a QWebSocketServer). Bearer tokens are checked against the accepted set (any non-empty token
// when the set is empty), or by the token check a server that owns the port sets; a socket with
// a bad token is accepted and then closed with 4401.
// start() listens on a port of its own; a server that owns the port (the local stack) hands
// requests to answer() and upgrades to takeWebSocket() instead.
class FakeRelay : public QObject {
    Q_OBJECT

public:
    struct Reply {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
    };
    using Request = local_http::Request;
    struct Device {
        QString name;
        QString platform;
    };
    // Longer device names (and proposed ids) are refused.
    static constexpr qsizetype MaxDeviceName = 256;
    // The relay device id for a proposed local device id; empty: no room for it (503).
    using DeviceIdIssuer = std::function<QString(const QString &proposed)>;

    explicit FakeRelay(QObject *parent = nullptr);
    ~FakeRelay() override;

    // Listens on 127.0.0.1, on `port` or an ephemeral one; false when the port is taken.
    bool start(quint16 port = 0);
    // Closes every socket (close code 1001) and stops listening, as a relay that goes away: no
    // "peer_left" for anyone. start() again resumes.
    void stop();
    bool isListening() const { return m_port != 0; }
    quint16 port() const { return m_port; }
    QUrl origin() const;

    void acceptToken(const QString &token) { m_tokens.push_back(token); }
    // Who a token must belong to: the signed-in host (the HTTP API, presence, a session's host
    // side) or the viewer a session was made for (its client side, by session id).
    enum class Caller { Host, Viewer };
    using TokenCheck = std::function<bool(Caller caller, const QString &sessionId, const QString &token)>;
    // Replaces the accepted set: what the local stack uses, with tokens it issued itself.
    void setTokenCheck(TokenCheck check) { m_tokenCheck = std::move(check); }
    // Off: no request or frame is kept and a session's entry goes once both sides have left, so a
    // relay that runs for days holds only what is live (requests() and signalFramesFrom() stay
    // empty). On by default, for tests.
    void setRecording(bool recording) { m_recording = recording; }

    // Records the request and answers it: what start()'s own listener does with each request.
    Reply answer(const Request &request);
    // A connection whose unread head is a WebSocket upgrade (local_http::ReadState::WebSocketUpgrade).
    void takeWebSocket(QTcpSocket *socket);

    // HTTP: scripted replies are used once each, in order; then the defaults apply. The default
    // registration reply is 200 {"deviceId": the issuer's id for the proposed deviceId ("relay-"
    // and the proposed id unless set)}; the default ICE reply is 200 {"iceServers": iceServers(),
    // "ttl": 600}.
    void queueDevicesReply(Reply reply) { m_devicesReplies.push_back(std::move(reply)); }
    void queueIceReply(Reply reply) { m_iceReplies.push_back(std::move(reply)); }
    void setIceServers(QJsonArray servers) { m_iceServers = std::move(servers); }
    void setDeviceIdIssuer(DeviceIdIssuer issuer) { m_issueDeviceId = std::move(issuer); }
    const std::vector<Request> &requests() const { return m_requests; }
    // The devices registered by default replies, by relay device id.
    const std::map<QString, Device> &devices() const { return m_devices; }
    // A device an earlier run registered, known again without a registration.
    void restoreDevice(const QString &deviceId, Device device) { m_devices[deviceId] = std::move(device); }
    void forgetDevice(const QString &deviceId) { m_devices.erase(deviceId); }

    // Presence, per relay device id.
    bool isPresent(const QString &deviceId) const;
    int presenceConnectionCount(const QString &deviceId) const;
    int heartbeatCount(const QString &deviceId) const;
    // Sends on the device's current presence socket; false when there is none.
    bool sendInvite(const QString &deviceId, const QString &sessionId);
    bool sendPresenceText(const QString &deviceId, const QString &text);
    bool sendPresenceBinary(const QString &deviceId, const QByteArray &data);
    bool closePresence(const QString &deviceId, QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeGoingAway);
    // When false, a new presence socket gets no "ready" until sendPresenceReady().
    void setSendsReady(bool sends) { m_sendsReady = sends; }
    bool sendPresenceReady(const QString &deviceId);
    // The close code the relay saw on the device's last closed presence socket.
    std::optional<int> lastPresenceCloseCode(const QString &deviceId) const;

    // Signalling, per session id and role ("host" or "client").
    bool isSignalConnected(const QString &sessionId, const QString &role) const;
    // Frames a role sent, in order, before they were relayed.
    QStringList signalFramesFrom(const QString &sessionId, const QString &role) const;
    bool sendSignal(const QString &sessionId, const QString &toRole, const QString &text);
    bool closeSignal(const QString &sessionId, const QString &role,
                     QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal,
                     const QString &reason = {});
    std::optional<int> lastSignalCloseCode(const QString &sessionId, const QString &role) const;
    // When false, a signalling peer whose socket goes is not announced to the other ("peer_left"):
    // a relay that has not noticed yet, as when the peer's machine vanished mid-connection.
    void setAnnouncesPeerLeft(bool announces) { m_announcesPeerLeft = announces; }

Q_SIGNALS:
    void requestReceived(const FakeRelay::Request &request);
    void deviceRegistered(const QString &deviceId, const QString &name);
    void presenceOpened(const QString &deviceId);
    void presenceClosed(const QString &deviceId, int closeCode);
    void heartbeatReceived(const QString &deviceId);
    void signalOpened(const QString &sessionId, const QString &role);
    void signalClosed(const QString &sessionId, const QString &role, int closeCode);
    void signalFrameReceived(const QString &sessionId, const QString &fromRole, const QString &text);

private:
    struct Presence {
        QWebSocket *socket = nullptr;
        int connections = 0;
        int heartbeats = 0;
        std::optional<int> lastCloseCode;
    };
    struct SignalPeer {
        QWebSocket *socket = nullptr;
        QStringList frames;
        std::optional<int> lastCloseCode;
    };

    bool tokenAccepted(Caller caller, const QString &sessionId, const QString &token) const;
    void acceptConnection();
    void readRequest(QTcpSocket *socket);
    Reply route(const Request &request);
    Reply registerDevice(const Request &request);
    Reply respond(const Request &request, std::deque<Reply> &queue,
                  const std::function<Reply(const Request &)> &fallback);
    void acceptWebSocket();
    void openPresence(std::unique_ptr<QWebSocket> socket, const QString &deviceId);
    void openSignal(std::unique_ptr<QWebSocket> socket, const QString &sessionId, const QString &role);
    void presenceTextReceived(QWebSocket *socket, const QString &deviceId, const QString &text);
    void signalTextReceived(const QString &sessionId, const QString &role, const QString &text);
    void sendJson(QWebSocket *socket, const QJsonObject &object);

    QTcpServer m_listener;
    QWebSocketServer m_webSockets{QStringLiteral("fake-relay"), QWebSocketServer::NonSecureMode};
    quint16 m_port = 0;
    QStringList m_tokens;
    TokenCheck m_tokenCheck;
    bool m_recording = true;
    bool m_sendsReady = true;
    bool m_announcesPeerLeft = true;
    bool m_stopping = false; // closing every socket: no peer is told of another's going
    std::deque<Reply> m_devicesReplies;
    std::deque<Reply> m_iceReplies;
    QJsonArray m_iceServers;
    DeviceIdIssuer m_issueDeviceId;
    std::map<QString, Device> m_devices;
    std::vector<Request> m_requests;
    std::map<QString, Presence> m_presence;
    std::map<QString, std::map<QString, SignalPeer>> m_signal; // session -> role -> peer
    std::vector<QWebSocket *> m_sockets;                       // owned, open or closing
};
