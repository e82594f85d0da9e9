#pragma once

#include "Platform/Clock/StoredTask.h"
#include "Platform/WebRTC/IceServer.h"
#include "Vono_Host/Core/HostError.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace platform {
class Clock;
class Defaults;
class Keychain;
class NetSession;
class RandomSource;
class WebSocketTask;
} // namespace platform

namespace vono {

// The host's client of the relay service: device registration and ICE servers over HTTPS, and
// the presence socket with its heartbeat and reconnection. Main thread only; not observable:
// presence changes reach the one delegate.
class RelayClient : public QObject {
    Q_OBJECT

public:
    // A refused relay call: the HTTP status and the body ("" when the body is not UTF-8). The
    // description carries the body escaped and cut, as it may reach a log line or the user.
    class RelayError : public HostError {
    public:
        RelayError(int status, QString body);
        int status() const { return m_status; }
        const QString &body() const { return m_body; }

    private:
        int m_status;
        QString m_body;
    };

    struct PresenceState {
        enum class Kind { error, disconnected, connecting, connected };
        Kind kind = Kind::disconnected;
        QString message; // error only

        static PresenceState error(QString message) { return {Kind::error, std::move(message)}; }
        static PresenceState disconnected() { return {Kind::disconnected, {}}; }
        static PresenceState connecting() { return {Kind::connecting, {}}; }
        static PresenceState connected() { return {Kind::connected, {}}; }
        bool operator==(const PresenceState &) const = default;
    };

    class Delegate {
    public:
        virtual void relayClientPresenceStateDidChange(RelayClient &client, const PresenceState &state) = 0;
        virtual void relayClientDidReceiveInvite(RelayClient &client, const QString &sessionId) = 0;

    protected:
        ~Delegate() = default;
    };

    // Returns the app session token; throws a HostError when none can be had.
    using TokenProvider = std::function<QCoro::Task<QString>()>;

    struct Dependencies {
        platform::NetSession &net;
        platform::Defaults &defaults;
        platform::Keychain &keychain;
        platform::Clock &clock;
        platform::RandomSource &random;
    };

    // Relay replies are read up to this size; a longer success is refused as undecodable.
    static constexpr qsizetype MaxReplyBody = 1 << 20;

    static constexpr const char *RelayDeviceIDKey = "vono.host.relayDeviceID";
    static constexpr const char *LegacyOwnerKey = "vono.host.relayDeviceOwnerID";

    // `appIdentifier` is the keychain service of the item that records whose device this is.
    RelayClient(Dependencies dependencies, QUrl origin, QString appIdentifier, QObject *parent = nullptr);
    // A client that never registers: the session engine's, which asks only for ICE servers.
    RelayClient(Dependencies dependencies, QUrl origin, QObject *parent = nullptr);
    ~RelayClient() override;

    // Held weakly: the delegate is a QObject that may go away first.
    template <typename T>
    void setDelegate(T *delegate)
    {
        static_assert(std::is_base_of_v<QObject, T> && std::is_base_of_v<Delegate, T>);
        m_delegateObject = delegate;
        m_delegate = delegate;
    }

    // Registers this machine under the signed-in account; returns the relay's device id.
    QCoro::Task<QString> registerDeviceIfNeeded(QString name, QString authToken,
                                                QString localDeviceID, QString ownerAccountID);
    QCoro::Task<QList<platform::RTCIceServer>> fetchIceServers(QString authToken, bool stealth);

    void openPresence(QString deviceId, TokenProvider tokenProvider);
    void closePresence();
    const PresenceState &presenceState() const { return m_presenceState; }

    // The session's signalling socket address; none when the origin cannot be used.
    static std::optional<QUrl> signalingURL(const QUrl &origin, const QString &sessionId,
                                            const QString &role, const QString &token);

private:
    void setPresenceState(PresenceState state);
    void connectPresence();
    QCoro::Task<> runConnectionAttempt(quint64 attempt, QString deviceId, TokenProvider tokenProvider);
    QCoro::Task<> listen(std::shared_ptr<platform::WebSocketTask> socket);
    void handleMessage(const QString &text);
    void startHeartbeat(std::shared_ptr<platform::WebSocketTask> socket);
    QCoro::Task<> sendHeartbeat(std::shared_ptr<platform::WebSocketTask> socket);
    void presenceFailed(const QString &message);
    void scheduleReconnect();
    void replacePresenceTask(std::shared_ptr<platform::WebSocketTask> socket);

    Dependencies m_deps;
    QUrl m_origin;
    QString m_appIdentifier;
    QPointer<QObject> m_delegateObject;
    Delegate *m_delegate = nullptr;
    PresenceState m_presenceState;
    std::shared_ptr<platform::WebSocketTask> m_presenceTask;
    int m_reconnectAttempt = 0;
    platform::StoredTask m_reconnectTask;
    platform::StoredTask m_heartbeatTask;
    std::optional<QString> m_currentDeviceID;
    TokenProvider m_tokenProvider;
    // Numbers connection attempts; opening, closing and every new attempt move it on, so an
    // attempt still waiting for its token when that happens ends without touching anything.
    quint64 m_attempt = 0;
};

} // namespace vono
