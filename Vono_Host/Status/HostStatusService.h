#pragma once

#include "Vono_Host/Relay/RelayClient.h"
#include "Vono_Host/Session/SessionCoordinator.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace platform {
class Clipboard;
class Clock;
class ComputerName;
class Defaults;
class Keychain;
class Log;
class NetSession;
class PermissionProbe;
class RandomSource;
class RTCLibrary;
} // namespace platform

namespace vono {

class EssentialPermissions;
class InputInjectionService;
class ScreenCaptureService;
class SignedInAccount;

// The host's online/offline controller: owns the local device id and the "advertise" switch,
// registers this computer with the relay, keeps presence open through its relay client (whose
// only delegate it is), shows presence as the connection state, and hands accepted invites to
// the session engine. Main thread only.
class HostStatusService : public QObject, public RelayClient::Delegate {
    Q_OBJECT
    Q_PROPERTY(vono::HostStatusService::ConnectionState state READ state NOTIFY stateChanged)
    Q_PROPERTY(std::optional<QString> connectedClientEmail READ connectedClientEmail NOTIFY connectedClientEmailChanged)
    Q_PROPERTY(QString deviceID READ deviceID NOTIFY deviceIDChanged)
    Q_PROPERTY(bool advertiseEnabled READ advertiseEnabled NOTIFY advertiseEnabledChanged)
    Q_PROPERTY(std::optional<QString> pendingSessionID READ pendingSessionID NOTIFY pendingSessionIDChanged)
    Q_PROPERTY(vono::SessionCoordinator *coordinator READ coordinator NOTIFY coordinatorChanged)

public:
    struct ConnectionState {
        enum class Kind { error, offline, connecting, online };
        Kind kind = Kind::offline;
        QString message; // error only

        static ConnectionState error(QString message) { return {Kind::error, std::move(message)}; }
        static ConnectionState offline() { return {Kind::offline, {}}; }
        static ConnectionState connecting() { return {Kind::connecting, {}}; }
        static ConnectionState online() { return {Kind::online, {}}; }
        bool operator==(const ConnectionState &) const = default;
    };

    // What the relay client, the session engine and this service use; all must outlive it.
    struct Dependencies {
        platform::NetSession &net;
        platform::Defaults &defaults;
        platform::Keychain &keychain;
        platform::Clock &clock;
        platform::RandomSource &random;
        platform::Log &log;
        platform::RTCLibrary &webrtc;
        platform::Clipboard &clipboard;
        platform::PermissionProbe &permissionProbe;
        platform::ComputerName &computerName;
    };

    static constexpr const char *DeviceIDKey = "vono.host.deviceID";
    static constexpr const char *AdvertiseEnabledKey = "vono.host.advertiseEnabled";
    static constexpr const char *FallbackDeviceName = "Vono Host";

    // Loads or makes the local device id and loads the advertise switch (on at first launch).
    // `appIdentifier`: the keychain service of the relay device's owner record and the session
    // engine's log subsystem; `publicStunUrl`: the session's ICE server when the relay offers none.
    HostStatusService(Dependencies dependencies, QUrl relayOrigin, QString appIdentifier, QString publicStunUrl,
                      QObject *parent = nullptr);
    ~HostStatusService() override;

    // Gives the service its collaborators and builds the session engine over the shared capture
    // and input services. `account` and `permissions` must outlive the service; call once,
    // before going online.
    void configure(SignedInAccount *account, EssentialPermissions *permissions, ScreenCaptureService &capture,
                   InputInjectionService &input);

    // The advertise switch: stores the choice, then goes online or offline.
    QCoro::Task<> setOnline(bool enabled);
    // Goes online when advertising, signed in, and neither online nor connecting already.
    QCoro::Task<> reconnectIfDesired();
    // Closes presence and ends any session.
    void handleSignedOut();

    // The code a viewer types to find this computer: "ABCD-1234" from the relay's device id
    // (the local one until registered).
    QString pairingCode() const;

    const ConnectionState &state() const { return m_state; }
    const std::optional<QString> &connectedClientEmail() const { return m_connectedClientEmail; }
    const QString &deviceID() const { return m_deviceID; }
    bool advertiseEnabled() const { return m_advertiseEnabled; }
    const std::optional<QString> &pendingSessionID() const { return m_pendingSessionID; }
    SessionCoordinator *coordinator() const { return m_coordinator.get(); }
    RelayClient &relay() { return *m_relay; }

    // RelayClient::Delegate, called synchronously by the relay client.
    void relayClientPresenceStateDidChange(RelayClient &client, const RelayClient::PresenceState &state) override;
    void relayClientDidReceiveInvite(RelayClient &client, const QString &sessionId) override;

Q_SIGNALS:
    void stateChanged();
    void connectedClientEmailChanged();
    void deviceIDChanged();
    void advertiseEnabledChanged();
    void pendingSessionIDChanged();
    void coordinatorChanged();

private:
    QCoro::Task<> goOnline();
    void goOffline();
    QCoro::Task<QString> fetchIDToken();
    RelayClient::TokenProvider tokenProvider();
    static QCoro::Task<QString> provideToken(QPointer<HostStatusService> self);
    // Checked by a go-online that started at `epoch` after each of its awaits: true when it must
    // stop without opening presence, because something newer took over or the reasons to be
    // online are gone.
    bool stopIfOvertaken(quint64 epoch);
    bool hasEssentialPermissions();
    QString newDeviceID();
    void rotateLocalDeviceID();

    void setState(ConnectionState state);
    void setConnectedClientEmail(const std::optional<QString> &email);
    void setDeviceID(const QString &id);
    void setAdvertiseEnabled(bool enabled);
    void setPendingSessionID(const std::optional<QString> &sessionID);

    Dependencies m_deps;
    QUrl m_relayOrigin;
    QString m_appIdentifier;
    QString m_publicStunUrl;
    ConnectionState m_state = ConnectionState::offline();
    std::optional<QString> m_connectedClientEmail;
    QString m_deviceID;
    bool m_advertiseEnabled = true;
    std::optional<QString> m_pendingSessionID;
    std::unique_ptr<RelayClient> m_relay;
    SignedInAccount *m_account = nullptr;
    EssentialPermissions *m_permissions = nullptr;
    std::unique_ptr<SessionCoordinator> m_coordinator;
    // Moved on by every go-online and go-offline: a go-online that finds it moved after one of
    // its awaits was overtaken and leaves presence and the state to whoever overtook it.
    quint64 m_onlineEpoch = 0;
};

} // namespace vono
