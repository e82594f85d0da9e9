#include "Vono_Host/Session/SessionControlChannel.h"

#include "Platform/Core/JsonNumber.h"
#include "Platform/Log/LogText.h"
#include "Platform/WebRTC/DataChannelInbox.h"
#include "Platform/WebRTC/RTCDataChannel.h"
#include "Vono_Host/Input/InputInjectionService.h"
#include "Vono_Host/Capture/ScreenCaptureService.h"
#include "Vono_Host/Session/SessionDiagnostics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

#include <algorithm>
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

SessionControlChannel::SessionControlChannel(Dependencies dependencies, QObject *parent)
    : QObject(parent), m_deps(dependencies)
{
    connect(&m_deps.capture, &ScreenCaptureService::displaysChanged, this, &SessionControlChannel::followDisplayChange);
}

void SessionControlChannel::followDisplayChange()
{
    // Until capture first runs for this session, its start binds input and the channel's
    // opening sends the list.
    if (!m_deps.capture.activeDisplayID()) {
        return;
    }
    bindInput();
    sendDisplayInventoryIfNeeded();
}

void SessionControlChannel::adopt(std::shared_ptr<RTCDataChannel> channel)
{
    RTCDataChannel *const pointer = channel.get();
    connect(pointer, &RTCDataChannel::stateChanged, this, [this, pointer](RTCDataChannelState) {
        if (pointer->readyState() == RTCDataChannelState::Open) {
            Q_EMIT opened();
        }
    });
    connect(pointer, &RTCDataChannel::messageReceived, this, &SessionControlChannel::channelMessage);
    connect(pointer, &RTCDataChannel::messagesDropped, this, [this](qint64 count) {
        m_deps.remoteNoise.write(m_deps.logger, LogLevel::Error, QStringLiteral("control overflow"),
                                 QStringLiteral("Dropped %1 control messages: too large, or more than wait at once").arg(count));
        // A lost key-up or button-up would leave it down on the desktop (repeating, or
        // dragging) until the session ends: release everything; a lost press costs nothing.
        m_deps.input.releaseHeldInput();
    });
    pointer->setMergeRule(&isMouseMove);
    m_channel = std::move(channel);
}

void SessionControlChannel::logIgnored(QStringView text)
{
    m_deps.remoteNoise.write(m_deps.logger, LogLevel::Error, ControlKind,
                             session_diagnostics::ignoredMessageLine(ControlKind, text));
}

void SessionControlChannel::channelMessage(const RTCDataBuffer &buffer)
{
    // Unknown input types and events are quietly left alone (a newer viewer may send them);
    // what cannot be a message at all is logged, at a limited rate.
    if (buffer.isBinary) {
        logIgnored(QStringLiteral("binary, %1 bytes").arg(buffer.data.size()));
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(buffer.data);
    if (!document.isObject()) {
        logIgnored(QString::fromUtf8(buffer.data.left(4 * 120)));
        return;
    }
    handleMessage(document.object());
}

void SessionControlChannel::handleMessage(const QJsonObject &message)
{
    const auto malformed = [this, &message] {
        logIgnored(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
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
        Q_EMIT clientInfoReceived(address.isEmpty() ? std::nullopt : std::optional<QString>(loggableText(address)));
    } else if (event == QStringLiteral("clipboard_update")) {
        const QJsonValue text = message.value(QStringLiteral("text"));
        if (text.isString()) {
            Q_EMIT clipboardTextReceived(text.toString());
        }
    } else if (event == QStringLiteral("display_inventory_request")) {
        sendDisplayInventoryIfNeeded();
    } else if (event == QStringLiteral("display_switch_request")) {
        switchDisplay(requestedDisplayId(message.value(QStringLiteral("displayID"))));
    } else if (event == QStringLiteral("stream_settings_update")) {
        applyStreamSettings(message, true);
    } else if (event == QStringLiteral("move_active_window_to_next_display")) {
        if (!m_deps.input.moveActiveWindowToNextDisplay()) {
            sendSystemEvent(QStringLiteral("move_active_window_failed"),
                            {{QStringLiteral("message"), QStringLiteral("No second display detected, or no focused window.")}});
        }
    }
}

bool SessionControlChannel::isOpen() const
{
    return m_channel && m_channel->readyState() == RTCDataChannelState::Open;
}

SessionControlChannel::Sent SessionControlChannel::sendSystemEvent(const QString &event, const QJsonObject &extra)
{
    if (!isOpen()) {
        return Sent::channelClosed;
    }
    QJsonObject message = extra;
    message.insert(QStringLiteral("type"), QStringLiteral("system"));
    message.insert(QStringLiteral("event"), event);
    QByteArray text = QJsonDocument(message).toJson(QJsonDocument::Compact);
    if (text.size() > DataChannelInbox::Limits{}.maxMessageSize) {
        return Sent::tooLarge;
    }
    m_channel->sendData(RTCDataBuffer{std::move(text), false});
    return Sent::yes;
}

void SessionControlChannel::requestClientInfoIfNeeded()
{
    if (m_clientInfoRequested || !isOpen()) {
        return;
    }
    m_clientInfoRequested = true;
    sendSystemEvent(QStringLiteral("client_info_request"));
}

void SessionControlChannel::sendDisplayInventoryIfNeeded()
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

void SessionControlChannel::bindInput()
{
    m_deps.input.setActiveDisplay(m_deps.capture.activeDisplayID(), m_deps.capture.activeInputBounds());
}

QCoro::Task<> SessionControlChannel::switchDisplay(qint64 displayId)
{
    const auto failed = [this](const QString &message) {
        sendSystemEvent(QStringLiteral("display_switch_failed"), {{QStringLiteral("message"), message}});
    };
    if (displayId < 1 || displayId > 4294967295LL) {
        failed(QStringLiteral("Invalid display request."));
        co_return;
    }

    const auto shown = [this] { return std::pair(m_deps.capture.activeDisplayID(), m_deps.capture.activeInputBounds()); };
    const auto before = shown();
    QPointer<SessionControlChannel> self(this);
    // Capture checks the display against what the desktop has now, not against the list the
    // viewer chose from, and refuses one that is not there before touching anything.
    const bool switched = co_await m_deps.capture.switchToDisplay(quint32(displayId));
    // The session that asked is over, and this part with it: what capture did now belongs to
    // the next one.
    if (!self) {
        co_return;
    }
    if (switched) {
        bindInput();
        sendDisplayInventoryIfNeeded();
        co_return;
    }
    const auto &displays = m_deps.capture.availableDisplays();
    const bool listed = std::any_of(displays.begin(), displays.end(),
                                    [displayId](const auto &display) { return qint64(display.id) == displayId; });
    const auto &captureState = m_deps.capture.state();
    const QString message = !listed ? QStringLiteral("That display is no longer available.")
                            : captureState.kind == ScreenCaptureService::State::Kind::error
                                ? captureState.message
                                : QStringLiteral("Couldn't switch displays right now.");
    failed(message);
    if (!m_deps.capture.activeDisplayID()) {
        Q_EMIT captureLost(message);
        co_return;
    }
    // A display that went while capture switched leaves it on another one: input follows the
    // picture. A refusal changed nothing and rebinds nothing.
    if (shown() != before) {
        bindInput();
    }
    // The viewer chose from a list that was not the desktop's: it gets the one that is.
    sendDisplayInventoryIfNeeded();
}

QCoro::Task<bool> SessionControlChannel::applyStreamSettings(QJsonObject payload, bool acknowledgeOverDataChannel)
{
    const QJsonValue nested = payload.value(QStringLiteral("settings"));
    const QJsonObject values = nested.isObject() ? nested.toObject() : payload;
    const StreamQualitySettings settings = StreamQualitySettings::fromPayload(values, m_deps.streamSettings);
    Q_EMIT streamSettingsChosen(settings);
    settings.save(m_deps.defaults);

    QPointer<SessionControlChannel> self(this);
    const bool accepted =
        co_await m_deps.capture.applyQualitySettings(settings, m_deps.capture.activeDisplayID().has_value());
    // As for a display switch: a session that ended meanwhile neither rebinds nor hears back.
    if (!self) {
        co_return accepted;
    }
    bindInput();
    Q_EMIT streamSettingsApplied();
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
    m_deps.logger.info(session_diagnostics::appliedSettingsLine(accepted, settings));
    co_return accepted;
}

} // namespace vono
