// The "vono-input" control channel: the viewer's input events and system messages in, the host's
// system messages out.
#include "Vono_Host/Session/SessionCoordinator.h"

#include "Platform/Core/JsonNumber.h"
#include "Platform/Log/LogText.h"
#include "Platform/WebRTC/RTCDataChannel.h"
#include "Platform/WebRTC/RTCPeerConnection.h"
#include "Vono_Host/Input/InputInjectionService.h"
#include "Vono_Host/Capture/ScreenCaptureService.h"
#include "Vono_Host/Session/SessionDiagnostics.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

using namespace platform;

namespace vono {

namespace {

const QString ControlKind = QStringLiteral("control");

// Pointer moves that pile up while the main thread is busy are worth only their latest
// position; every other message keeps its place. Runs on the engine's receiving thread.
bool isMouseMove(const RTCDataBuffer &buffer)
{
    if (buffer.isBinary) {
        return false;
    }
    const QJsonDocument document = QJsonDocument::fromJson(buffer.data);
    return document.isObject() && document.object().value(QLatin1StringView("type")) == QLatin1StringView("mouse-move");
}

// The integer part of a display id as sent; values beyond what a display id can be are kept
// out of range (-1, 2^32) rather than wrapped. Not a number, or an infinity, is 0.
qint64 requestedDisplayId(const QJsonValue &value)
{
    if (std::isinf(value.toDouble())) {
        return 0;
    }
    return platform::json::saturatedInteger<qint64>(value, -1, 4294967296LL).value_or(0);
}

} // namespace

void SessionCoordinator::adoptInputChannel(std::shared_ptr<RTCDataChannel> channel)
{
    RTCDataChannel *const pointer = channel.get();
    connect(pointer, &RTCDataChannel::stateChanged, this,
            [this, pointer](RTCDataChannelState) { inputChannelStateChanged(pointer); });
    connect(pointer, &RTCDataChannel::messageReceived, this,
            [this, pointer](const RTCDataBuffer &buffer) { inputChannelMessage(pointer, buffer); });
    connect(pointer, &RTCDataChannel::messagesDropped, this, [this](qint64 count) {
        m_remoteNoise.write(m_logger, LogLevel::Error, QStringLiteral("control overflow"),
                            QStringLiteral("Dropped %1 control messages: too large, or more than wait at once").arg(count));
        // A lost key-up or button-up would leave it down on the desktop (repeating, or
        // dragging) until the session ends: release everything; a lost press costs nothing.
        m_deps.input.releaseHeldInput();
    });
    pointer->setMergeRule(&isMouseMove);
    m_inputChannel = std::move(channel);
    Q_EMIT sessionObjectsChanged();
}

void SessionCoordinator::remoteDataChannelOpened(RTCPeerConnection *from, std::shared_ptr<RTCDataChannel> channel)
{
    if (!m_peer || m_peer.get() != from || !channel) {
        return;
    }
    if (channel->label() == QString::fromLatin1(ControlChannelLabel) && !m_inputChannel) {
        adoptInputChannel(std::move(channel));
    }
}

void SessionCoordinator::inputChannelStateChanged(RTCDataChannel *channel)
{
    if (channel->readyState() == RTCDataChannelState::Open) {
        runSessionStarters();
    }
}

void SessionCoordinator::runSessionStarters()
{
    requestClientInfoIfNeeded();
    sendDisplayInventoryIfNeeded();
    startClipboardSyncIfNeeded();
    if (m_parts && m_parts->statistics->startIfNeeded()) {
        Q_EMIT sessionObjectsChanged();
    }
}

void SessionCoordinator::inputChannelMessage(RTCDataChannel *, const RTCDataBuffer &buffer)
{
    // Unknown input types and events are quietly left alone (a newer viewer may send them);
    // what cannot be a message at all is logged, at a limited rate.
    if (buffer.isBinary) {
        logIgnoredRemoteMessage(ControlKind, QStringLiteral("binary, %1 bytes").arg(buffer.data.size()));
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(buffer.data);
    if (!document.isObject()) {
        logIgnoredRemoteMessage(ControlKind, QString::fromUtf8(buffer.data.left(4 * 120)));
        return;
    }
    handleDataChannelJSON(document.object());
}

void SessionCoordinator::handleDataChannelJSON(const QJsonObject &message)
{
    const auto malformed = [this, &message] {
        logIgnoredRemoteMessage(ControlKind, QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    };
    const QJsonValue type = message.value(QStringLiteral("type"));
    if (!type.isString()) {
        malformed();
        return;
    }
    if (type.toString() != QStringLiteral("system")) {
        m_deps.input.handle(type.toString(), message);
        return;
    }
    const QJsonValue eventValue = message.value(QStringLiteral("event"));
    if (!eventValue.isString()) {
        malformed();
        return;
    }
    const QString event = eventValue.toString();
    if (event == QStringLiteral("client_info_response")) {
        const QJsonValue email = message.value(QStringLiteral("email"));
        const QString address = email.isString() ? email.toString().trimmed() : QString();
        // Shown to the user and possibly logged: whatever the viewer put there stays one short line.
        if (m_onClientInfo) {
            m_onClientInfo(address.isEmpty() ? std::nullopt : std::optional<QString>(loggableText(address)));
        }
    } else if (event == QStringLiteral("clipboard_update")) {
        const QJsonValue text = message.value(QStringLiteral("text"));
        if (text.isString()) {
            applyRemoteClipboardText(text.toString());
        }
    } else if (event == QStringLiteral("display_inventory_request")) {
        sendDisplayInventoryIfNeeded();
    } else if (event == QStringLiteral("display_switch_request")) {
        switchDisplay(requestedDisplayId(message.value(QStringLiteral("displayID"))));
    } else if (event == QStringLiteral("stream_settings_update")) {
        applyStreamSettingsPayload(message, true);
    } else if (event == QStringLiteral("move_active_window_to_next_display")) {
        if (!m_deps.input.moveActiveWindowToNextDisplay()) {
            sendSystemEvent(QStringLiteral("move_active_window_failed"),
                            {{QStringLiteral("message"), QStringLiteral("No second display detected, or no focused window.")}});
        }
    }
}

bool SessionCoordinator::inputChannelIsOpen() const
{
    return m_inputChannel && m_inputChannel->readyState() == RTCDataChannelState::Open;
}

void SessionCoordinator::sendSystemEvent(const QString &event, const QJsonObject &extra)
{
    if (!inputChannelIsOpen()) {
        return;
    }
    QJsonObject message = extra;
    message.insert(QStringLiteral("type"), QStringLiteral("system"));
    message.insert(QStringLiteral("event"), event);
    m_inputChannel->sendData(RTCDataBuffer{QJsonDocument(message).toJson(QJsonDocument::Compact), false});
}

void SessionCoordinator::requestClientInfoIfNeeded()
{
    if (m_clientInfoRequested || !inputChannelIsOpen()) {
        return;
    }
    m_clientInfoRequested = true;
    sendSystemEvent(QStringLiteral("client_info_request"));
}

void SessionCoordinator::sendDisplayInventoryIfNeeded()
{
    const std::optional<quint32> active = m_deps.capture.activeDisplayID();
    if (!active) {
        return;
    }
    QJsonArray displays;
    for (const ScreenCaptureService::DisplayOption &display : m_deps.capture.availableDisplays()) {
        displays.append(QJsonObject{{QStringLiteral("id"), qint64(display.id)},
                                    {QStringLiteral("name"), display.name},
                                    {QStringLiteral("width"), display.width},
                                    {QStringLiteral("height"), display.height}});
    }
    sendSystemEvent(QStringLiteral("display_inventory"),
                    {{QStringLiteral("activeDisplayID"), qint64(*active)}, {QStringLiteral("displays"), displays}});
}

QCoro::Task<> SessionCoordinator::switchDisplay(qint64 displayId)
{
    const auto failed = [this](const QString &message) {
        sendSystemEvent(QStringLiteral("display_switch_failed"), {{QStringLiteral("message"), message}});
    };
    if (displayId < 1 || displayId > 4294967295LL) {
        failed(QStringLiteral("Invalid display request."));
        co_return;
    }
    const auto &displays = m_deps.capture.availableDisplays();
    if (std::none_of(displays.begin(), displays.end(),
                     [displayId](const auto &display) { return qint64(display.id) == displayId; })) {
        failed(QStringLiteral("That display is no longer available."));
        co_return;
    }

    QPointer<SessionCoordinator> self(this);
    const quint64 generation = m_sessionGeneration;
    const bool switched = co_await m_deps.capture.switchToDisplay(quint32(displayId));
    // The session that asked is over: what capture did now belongs to the next one.
    if (!isCurrent(self, generation)) {
        co_return;
    }
    if (switched) {
        rebindInput();
        sendDisplayInventoryIfNeeded();
        co_return;
    }
    const auto &captureState = m_deps.capture.state();
    const QString message = captureState.kind == ScreenCaptureService::State::Kind::error
                                ? captureState.message
                                : QStringLiteral("Couldn't switch displays right now.");
    failed(message);
    if (!m_deps.capture.activeDisplayID()) {
        teardownCurrentSession(State::error(message));
    }
}

QCoro::Task<bool> SessionCoordinator::applyStreamSettingsPayload(QJsonObject payload, bool acknowledgeOverDataChannel)
{
    const QJsonValue nested = payload.value(QStringLiteral("settings"));
    const QJsonObject values = nested.isObject() ? nested.toObject() : payload;
    const StreamQualitySettings settings = StreamQualitySettings::fromPayload(values, m_streamSettings);
    setStreamSettings(settings);
    settings.save(m_deps.defaults);

    QPointer<SessionCoordinator> self(this);
    const quint64 generation = m_sessionGeneration;
    const bool accepted =
        co_await m_deps.capture.applyQualitySettings(settings, m_deps.capture.activeDisplayID().has_value());
    // As for a display switch: a session that ended meanwhile neither rebinds nor hears back.
    if (!isCurrent(self, generation)) {
        co_return accepted;
    }
    rebindInput();
    if (m_videoSender) {
        configureVideoSender();
    }
    if (acknowledgeOverDataChannel) {
        sendSystemEvent(QStringLiteral("stream_settings_ack"),
                        {{QStringLiteral("accepted"), accepted},
                         {QStringLiteral("notes"), QJsonArray::fromStringList(settings.unsupportedNotes())},
                         {QStringLiteral("preset"), StreamQualitySettings::rawValue(settings.preset)},
                         {QStringLiteral("maxDimension"), settings.maxDimension},
                         {QStringLiteral("fps"), settings.fps},
                         {QStringLiteral("maxBitrateBps"), settings.maxBitrateBps},
                         {QStringLiteral("h264Level"), StreamQualitySettings::rawValue(settings.h264Level)}});
    }
    m_logger.info(session_diagnostics::appliedSettingsLine(accepted, settings));
    co_return accepted;
}

} // namespace vono
