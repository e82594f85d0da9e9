#include "Vono_Host/Status/HostStatusService.h"

#include "Platform/Core/Graphemes.h"
#include "Platform/Crypto/RandomSource.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Desktop/ComputerName.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Log/Log.h"
#include "Platform/Net/Net.h"
#include "Vono_Host/Core/HostError.h"
#include "Vono_Host/Status/EssentialPermissions.h"
#include "Vono_Host/Relay/RelayDeviceOwnerStore.h"
#include "Vono_Host/Status/SignedInAccount.h"

#include <QUuid>

namespace vono {

using platform::url_error::Cancelled;
using platform::url_error::UserAuthenticationRequired;

namespace {

QCoro::Task<> startSession(QPointer<SessionCoordinator> coordinator, QString sessionId)
{
    if (coordinator)
        co_await coordinator->start(std::move(sessionId));
}

QCoro::Task<> endSession(QPointer<SessionCoordinator> coordinator)
{
    if (coordinator)
        co_await coordinator->teardown(SessionCoordinator::State::ended(), QStringLiteral("the host went offline"));
}

} // namespace

HostStatusService::HostStatusService(Dependencies dependencies, QUrl relayOrigin, QString appIdentifier,
                                     QString publicStunUrl, QObject *parent)
    : QObject(parent), m_deps(dependencies), m_relayOrigin(std::move(relayOrigin)),
      m_appIdentifier(std::move(appIdentifier)), m_publicStunUrl(std::move(publicStunUrl)),
      m_relay(std::make_unique<RelayClient>(
          RelayClient::Dependencies{dependencies.net, dependencies.defaults, dependencies.keychain,
                                    dependencies.clock, dependencies.random},
          m_relayOrigin, m_appIdentifier))
{
    const QString deviceKey = QString::fromLatin1(DeviceIDKey);
    const std::optional<QString> stored = m_deps.defaults.string(deviceKey);
    // An empty id would be proposed to the relay as it is; a fresh one is as good as a lost one.
    if (stored && !stored->isEmpty()) {
        m_deviceID = *stored;
    } else {
        m_deviceID = newDeviceID();
        m_deps.defaults.setString(deviceKey, m_deviceID);
    }

    const QString advertiseKey = QString::fromLatin1(AdvertiseEnabledKey);
    if (m_deps.defaults.contains(advertiseKey)) {
        m_advertiseEnabled = m_deps.defaults.boolean(advertiseKey);
    } else {
        m_deps.defaults.setBool(advertiseKey, true);
        m_advertiseEnabled = true;
    }
    m_relay->setDelegate(this);
}

HostStatusService::~HostStatusService()
{
    // The engine reports "no viewer" as it goes; nobody is left to hear it.
    if (m_coordinator)
        m_coordinator->setOnClientInfo({});
    m_coordinator.reset();
    m_relay.reset();
}

void HostStatusService::configure(SignedInAccount *account, EssentialPermissions *permissions,
                                  ScreenCaptureService &capture, InputInjectionService &input)
{
    m_account = account;
    m_permissions = permissions;
    auto coordinator = std::make_unique<SessionCoordinator>(
        SessionCoordinator::Dependencies{capture, input, m_deps.webrtc, m_deps.net, m_deps.defaults, m_deps.keychain,
                                         m_deps.clock, m_deps.random, m_deps.log, m_deps.clipboard,
                                         m_deps.permissionProbe},
        m_relayOrigin, tokenProvider(), SessionCoordinator::Identity{m_appIdentifier, m_publicStunUrl});
    coordinator->setOnClientInfo([self = QPointer(this)](const std::optional<QString> &email) {
        if (self)
            self->setConnectedClientEmail(email);
    });
    if (m_coordinator)
        m_coordinator->setOnClientInfo({});
    m_coordinator = std::move(coordinator);
    Q_EMIT coordinatorChanged();
}

RelayClient::TokenProvider HostStatusService::tokenProvider()
{
    // No coroutine lambda: its captures would die with the std::function while it is suspended.
    return [self = QPointer(this)] { return provideToken(self); };
}

QCoro::Task<QString> HostStatusService::provideToken(QPointer<HostStatusService> self)
{
    if (!self)
        throw HostError(platform::urlError(Cancelled));
    co_return co_await self->fetchIDToken();
}

QCoro::Task<QString> HostStatusService::fetchIDToken()
{
    if (!m_account)
        throw HostError(platform::urlError(UserAuthenticationRequired));
    const std::optional<QString> token = co_await m_account->getIdToken(false);
    if (!token)
        throw HostError(platform::urlError(UserAuthenticationRequired));
    co_return *token;
}

QCoro::Task<> HostStatusService::setOnline(bool enabled)
{
    setAdvertiseEnabled(enabled);
    m_deps.defaults.setBool(QString::fromLatin1(AdvertiseEnabledKey), enabled);
    if (enabled)
        co_await goOnline();
    else
        goOffline();
}

QCoro::Task<> HostStatusService::reconnectIfDesired()
{
    if (!m_advertiseEnabled)
        co_return;
    if (m_state.kind == ConnectionState::Kind::online || m_state.kind == ConnectionState::Kind::connecting)
        co_return;
    if (!m_account || !m_account->isSignedIn())
        co_return;
    co_await goOnline();
}

void HostStatusService::handleSignedOut() { goOffline(); }

bool HostStatusService::stopIfOvertaken(quint64 epoch)
{
    // A go-offline, sign-out or newer go-online that came meanwhile owns the state already.
    if (epoch != m_onlineEpoch)
        return true;
    // Advertising switched off or the user signed out without anyone taking us offline yet.
    if (!m_advertiseEnabled || !m_account || !m_account->isSignedIn()) {
        setState(ConnectionState::offline());
        return true;
    }
    return false;
}

QCoro::Task<> HostStatusService::goOnline()
{
    const quint64 epoch = ++m_onlineEpoch;
    QPointer self(this);
    setState(ConnectionState::connecting());
    setConnectedClientEmail(std::nullopt);
    setPendingSessionID(std::nullopt);

    if (!m_account || !m_account->isSignedIn()) {
        setState(ConnectionState::offline());
        co_return;
    }
    if (!hasEssentialPermissions()) {
        setState(ConnectionState::error(QStringLiteral("Allow Screen Recording and Accessibility before going online.")));
        co_return;
    }

    QString token;
    std::optional<QString> failure;
    try {
        token = co_await fetchIDToken();
    } catch (const std::exception &error) {
        failure = u"Couldn't fetch auth token: " + describeError(error);
    }
    if (!self || stopIfOvertaken(epoch))
        co_return;
    if (failure) {
        setState(ConnectionState::error(*failure));
        co_return;
    }

    QString name = m_deps.computerName.localizedName();
    if (name.isEmpty())
        name = QString::fromLatin1(FallbackDeviceName);

    QString relayDeviceID;
    bool conflict = false;
    bool sessionRefused = false;
    try {
        relayDeviceID = co_await m_relay->registerDeviceIfNeeded(name, token, m_deviceID, m_account->accountID());
    } catch (const RelayClient::RelayError &error) {
        if (error.status() == 409)
            conflict = true;
        else
            failure = u"Device registration failed: " + error.description();
        sessionRefused = error.status() == 401;
    } catch (const std::exception &error) {
        failure = u"Device registration failed: " + describeError(error);
    }
    if (!self || stopIfOvertaken(epoch))
        co_return;

    if (conflict) {
        // The relay knows this id under another account: start over with a new one, once.
        rotateLocalDeviceID();
        try {
            relayDeviceID = co_await m_relay->registerDeviceIfNeeded(name, token, m_deviceID, m_account->accountID());
        } catch (const std::exception &error) {
            failure = u"Device registration failed after account repair: " + describeError(error);
        }
        if (!self || stopIfOvertaken(epoch))
            co_return;
    }
    if (failure) {
        setState(ConnectionState::error(*failure));
        // A stored session the service no longer knows (its data reset, the session revoked
        // elsewhere) never comes back to life: sign-in starts over, which takes the host offline.
        if (sessionRefused) {
            m_deps.log.systemLine(QStringLiteral("[vonohost-relay] the relay refused the signed-in session (401): signing out"));
            m_account->sessionRefused();
        }
        co_return;
    }
    // The state stays connecting: presence reports the rest.
    m_relay->openPresence(relayDeviceID, tokenProvider());
}

void HostStatusService::goOffline()
{
    ++m_onlineEpoch;
    m_relay->closePresence();
    // Not awaited: going offline never waits for the session to wind down.
    QMetaObject::invokeMethod(
        this, [coordinator = QPointer(m_coordinator.get())] { endSession(coordinator); }, Qt::QueuedConnection);
    setState(ConnectionState::offline());
    setConnectedClientEmail(std::nullopt);
    setPendingSessionID(std::nullopt);
}

bool HostStatusService::hasEssentialPermissions()
{
    return !m_permissions || m_permissions->granted();
}

QString HostStatusService::newDeviceID()
{
    std::optional<QByteArray> bytes = m_deps.random.bytes(16);
    QUuid uuid;
    if (bytes && bytes->size() == 16) {
        (*bytes)[6] = char((quint8((*bytes)[6]) & 0x0f) | 0x40); // version 4
        (*bytes)[8] = char((quint8((*bytes)[8]) & 0x3f) | 0x80); // RFC 4122 variant
        uuid = QUuid::fromRfc4122(*bytes);
    } else {
        uuid = QUuid::createUuid();
    }
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

void HostStatusService::rotateLocalDeviceID()
{
    const QString id = newDeviceID();
    m_deps.defaults.setString(QString::fromLatin1(DeviceIDKey), id);
    m_deps.defaults.remove(QString::fromLatin1(RelayClient::RelayDeviceIDKey));
    m_deps.defaults.remove(QString::fromLatin1(RelayClient::LegacyOwnerKey));
    // Not awaited: the outcome is not looked at, and the keychain outlives the service.
    m_deps.keychain.removeAsync(RelayDeviceOwnerStore::baseQuery(m_appIdentifier));
    setDeviceID(id);
}

QString HostStatusService::pairingCode() const
{
    std::optional<QString> source = m_deps.defaults.string(QString::fromLatin1(RelayClient::RelayDeviceIDKey));
    if (!source || source->isEmpty())
        source = m_deviceID;
    const QStringList characters = platform::graphemes(QString(*source).remove(u'-').toUpper());
    if (characters.size() >= 8)
        return characters.mid(0, 4).join(QString()) + u'-' + characters.mid(4, 4).join(QString());
    return source->toUpper();
}

void HostStatusService::relayClientPresenceStateDidChange(RelayClient &, const RelayClient::PresenceState &presence)
{
    using Kind = RelayClient::PresenceState::Kind;
    switch (presence.kind) {
    case Kind::disconnected:
        if (m_state.kind == ConnectionState::Kind::online)
            setState(ConnectionState::offline());
        break;
    case Kind::connecting:
        setState(ConnectionState::connecting());
        break;
    case Kind::connected:
        setState(ConnectionState::online());
        break;
    case Kind::error:
        setState(ConnectionState::error(presence.message));
        break;
    }
}

void HostStatusService::relayClientDidReceiveInvite(RelayClient &, const QString &sessionId)
{
    if (!hasEssentialPermissions()) {
        goOffline();
        setState(ConnectionState::error(QStringLiteral("Screen Recording or Accessibility permission is missing.")));
        return;
    }
    setPendingSessionID(sessionId);
    // Not awaited: the engine ends any running session itself before it builds the new one.
    QMetaObject::invokeMethod(
        this, [coordinator = QPointer(m_coordinator.get()), sessionId] { startSession(coordinator, sessionId); },
        Qt::QueuedConnection);
}

void HostStatusService::setState(ConnectionState state)
{
    if (state == m_state)
        return;
    m_state = std::move(state);
    Q_EMIT stateChanged();
}

void HostStatusService::setConnectedClientEmail(const std::optional<QString> &email)
{
    if (email == m_connectedClientEmail)
        return;
    m_connectedClientEmail = email;
    Q_EMIT connectedClientEmailChanged();
}

void HostStatusService::setDeviceID(const QString &id)
{
    if (id == m_deviceID)
        return;
    m_deviceID = id;
    Q_EMIT deviceIDChanged();
}

void HostStatusService::setAdvertiseEnabled(bool enabled)
{
    if (enabled == m_advertiseEnabled)
        return;
    m_advertiseEnabled = enabled;
    Q_EMIT advertiseEnabledChanged();
}

void HostStatusService::setPendingSessionID(const std::optional<QString> &sessionID)
{
    if (sessionID == m_pendingSessionID)
        return;
    m_pendingSessionID = sessionID;
    Q_EMIT pendingSessionIDChanged();
}

} // namespace vono
