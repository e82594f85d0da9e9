#pragma once

#include "Platform/Log/Log.h"
#include "Vono_Host/Capture/StreamQualitySettings.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace platform {
class Defaults;
class LogRateLimiter;
class RTCDataChannel;
struct RTCDataBuffer;
} // namespace platform

namespace vono {

class InputInjectionService;
class ScreenCaptureService;

// The "vono-input" control channel of one session: the viewer's input events and system
// messages in (input, client info, clipboard text, display switch, stream settings, window
// move), the host's system messages out, and input bound to the display capture shows.
//
// Main thread only. Owns the channel's handlers and inbox rule and whether the viewer was asked
// who it is. A display switch or settings change that capture completes after the session ended
// finds this part gone and neither rebinds input nor answers. The channel itself, like the
// stream settings, belongs to the coordinator.
class SessionControlChannel : public QObject {
    Q_OBJECT
public:
    struct Dependencies {
        ScreenCaptureService &capture;
        InputInjectionService &input;
        platform::Defaults &defaults; // where chosen stream settings are kept
        platform::Logger logger;
        platform::LogRateLimiter &remoteNoise; // the session's limit on lines about bad messages
        // The session's stream settings, which the coordinator holds; read here, changed through
        // streamSettingsChosen.
        const StreamQualitySettings &streamSettings;
    };

    explicit SessionControlChannel(Dependencies dependencies, QObject *parent = nullptr);

    // The channel this part serves from now on; its messages come here.
    void adopt(std::shared_ptr<platform::RTCDataChannel> channel);
    bool isOpen() const;
    // Sent only while the channel is open, and only when it is no larger than what the viewer's
    // messages may be on their way in (DataChannelInbox's bound): the viewer's channel takes
    // about that much, and a larger message would stall the channel that carries input.
    enum class Sent { yes, channelClosed, tooLarge };
    Sent sendSystemEvent(const QString &event, const QJsonObject &extra = {});

    // Once per session, when the channel is open.
    void requestClientInfoIfNeeded();
    bool clientInfoRequested() const { return m_clientInfoRequested; }
    // While capture shows a display; again whenever the displays change.
    void sendDisplayInventoryIfNeeded();
    // Input goes to the display capture shows, in its bounds.
    void bindInput();
    // Settings from the viewer (over this channel, acknowledged) or the relay (not): stored,
    // applied to capture and the sender; the result tells whether capture took them.
    QCoro::Task<bool> applyStreamSettings(QJsonObject payload, bool acknowledgeOverDataChannel);

Q_SIGNALS:
    void opened();
    void clientInfoReceived(const std::optional<QString> &address);
    void clipboardTextReceived(const QString &text);
    // The session's settings are now these (before capture has applied them)...
    void streamSettingsChosen(const vono::StreamQualitySettings &settings);
    // ...and capture has: the sender follows.
    void streamSettingsApplied();
    // A display switch left capture without a display: the session ends. Last, as the receiver
    // may drop this part.
    void captureLost(const QString &message);

private:
    void channelMessage(const platform::RTCDataBuffer &buffer);
    void handleMessage(const QJsonObject &message);
    void logIgnored(QStringView text);
    QCoro::Task<> switchDisplay(qint64 displayId);
    // The monitors changed under capture: input maps onto the captured display's new bounds and
    // the viewer gets the new list.
    void followDisplayChange();

    Dependencies m_deps;
    std::shared_ptr<platform::RTCDataChannel> m_channel;
    bool m_clientInfoRequested = false;
};

} // namespace vono
