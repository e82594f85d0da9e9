#pragma once

#include "FakeIdentityService.h"
#include "FakeRelay.h"
#include "GuessThrottle.h"
#include "HttpExchange.h"
#include "SameOrigin.h"

#include <QObject>
#include <QTcpServer>
#include <QUrl>

#include <functional>
#include <map>

class QTcpSocket;

// Everything the host talks to, on one port of 127.0.0.1, with its state in memory:
//   /v1/...                                   the relay (registration, ICE, presence, signalling)
//   /.well-known/openid-configuration, /authorize   the authorization server, which asks the
//                                             person before it signs the local account in
//   /api/...                                  the identity service and the analytics mirror
//   /, /viewer.js, ...                        the viewer page
//   POST /local/invite {"pairingCode"}        what the viewer page calls: invites the device
//                                             with that pairing code to a new session and
//                                             answers the secret that session's viewer joins with
// It serves its own origin only (see SameOrigin.h); the relay takes only the session tokens its
// identity service issued (the signed-in host) and each session's invite secret (its viewer);
// pairing-code guesses are throttled per viewer page (a cookie the page gets) and overall.
// Each request is reported in one line to the log function. Main thread only.
class LocalStack : public QObject {
    Q_OBJECT

public:
    // A well-formed account id (a version-7 UUID after "ha_"), as the real service issues them.
    static inline const QString AccountId = QStringLiteral("ha_0190c0de-0000-7000-8000-10ca1acc0de0");
    static inline const QString AccountEmail = QStringLiteral("local@vono.test");
    static inline const QString ClientId = QStringLiteral("vono");
    static inline const QString RedirectUri = QStringLiteral("vevezidu://auth/callback");
    // The close code a viewer's signalling socket gets when another viewer takes the device.
    static constexpr int ViewerReplacedCloseCode = 4409;
    // The cookie that tells one viewer page from another, for the pairing-code throttle.
    static inline const QByteArray ViewerCookie = "vono_viewer";

    using LogFunction = std::function<void(const QString &line)>;

    explicit LocalStack(LogFunction logLine = {}, QObject *parent = nullptr);
    ~LocalStack() override;

    // Listens on 127.0.0.1:`port` (0: any free port); false when that fails.
    bool start(quint16 port);
    // Why start() failed, as the listening socket said it.
    QAbstractSocket::SocketError listenError() const { return m_listener.serverError(); }
    quint16 port() const { return m_listener.serverPort(); }
    QUrl origin() const;

    FakeRelay &relay() { return m_relay; }
    // While the relay is down its sockets are closed (1001) and every request or upgrade for
    // /v1/ loses its connection unanswered, as when the relay's machine has gone; the identity
    // service and the viewer page stay up.
    void setRelayDown(bool down);
    bool isRelayDown() const { return m_relayDown; }
    FakeIdentityService &identity() { return m_identity; }

    // For a stack that runs for days: nothing is recorded for tests (see setRecording on the relay
    // and the identity service).
    void setServiceMode();
    // Keeps what it issues (sessions, devices) in the file `path` from now on, after taking back
    // what an earlier run kept there, as the real services keep it across their restarts: a host
    // signed in then stays signed in, and its pairing code stays its own. Before start().
    void keepStateIn(const QString &path);

    // Where the pairing-code throttle takes its time from (monotonic); tests give virtual time.
    void setClock(GuessThrottle::Clock clock) { m_now = std::move(clock); }

    // The code the host shows for a relay device id: without hyphens, upper case, the first
    // four characters, a hyphen and the next four; a shorter id whole, in upper case.
    static QString pairingCode(const QString &relayDeviceId);
    // The session a device was last invited to, empty when none.
    QString sessionOf(const QString &relayDeviceId) const;

private:
    struct Reply {
        int status = 200;
        QByteArray body;
        local_http::Headers headers{{"Content-Type", "application/json"}};
        bool withheld = false; // the identity service's silence: nothing is sent
    };

    void acceptConnection();
    void readRequest(QTcpSocket *socket);
    Reply route(const local_http::Request &request);
    Reply invite(const local_http::Request &request);
    Reply viewerFile(const QString &path, const local_http::Request &request);
    QString viewerOf(const local_http::Request &request);
    QString issueViewer();
    bool tokenAccepted(FakeRelay::Caller caller, const QString &sessionId, const QString &token) const;
    std::optional<same_origin::Refusal> refusal(const local_http::Request &request, bool upgrade) const;
    QString issueDeviceId(const QString &proposed);
    QString describeDevice(const QString &relayDeviceId) const;
    void deviceRegistered(const QString &relayDeviceId);
    void forgetIdleDevices(qsizetype keep);
    void saveState();
    void log(const QString &line) const;

    LogFunction m_log;
    QTcpServer m_listener;
    FakeRelay m_relay;
    FakeIdentityService m_identity;
    std::map<QString, QString> m_sessions; // relay device id -> session it was last invited to
    std::map<QString, QString> m_inviteSecrets; // session id -> what its viewer joins with (live sessions only)
    QStringList m_viewers;            // viewer cookies pages sent back, least recently seen first
    QStringList m_unconfirmedViewers; // viewer cookies handed out and never sent back, oldest first
    GuessThrottle::Clock m_now;
    GuessThrottle m_throttle{[this] { return m_now(); }};
    std::map<QString, QString> m_issued;   // proposed local device id -> relay device id
    QStringList m_deviceOrder;             // relay device ids, least recently registered first
    QString m_statePath;
    bool m_relayDown = false;
};
