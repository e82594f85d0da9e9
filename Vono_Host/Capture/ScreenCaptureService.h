#pragma once

#include "Platform/Display/CaptureStream.h"
#include "Platform/Display/DisplayInfo.h"
#include "Platform/Log/Log.h"
#include "Vono_Host/Capture/FrameOutput.h"
#include "Vono_Host/Capture/StreamQualitySettings.h"

#include <QList>
#include <QObject>
#include <QRectF>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
class Clock;
class Defaults;
class DisplayLayout;
class RTCVideoCapturer;
class RTCVideoSource;
} // namespace platform

namespace vono {

// Lists the displays, captures the chosen one into a session's video source and knows which
// part of the global display space the stream shows, for input injection. Main thread only;
// samples arrive on the stream's sample queue and are posted here before they touch anything.
class ScreenCaptureService : public QObject {
    Q_OBJECT
    Q_PROPERTY(vono::ScreenCaptureService::State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QList<vono::ScreenCaptureService::DisplayOption> availableDisplays READ availableDisplays
                   NOTIFY availableDisplaysChanged)
    Q_PROPERTY(std::optional<quint32> selectedDisplayID READ selectedDisplayID WRITE setSelectedDisplayID
                   NOTIFY selectedDisplayIDChanged)
    Q_PROPERTY(std::optional<quint32> activeDisplayID READ activeDisplayID NOTIFY activeDisplayIDChanged)
    Q_PROPERTY(std::optional<QRectF> activeInputBounds READ activeInputBounds NOTIFY activeInputBoundsChanged)

public:
    struct DisplayOption {
        quint32 id = 0;
        QString name;
        qint64 width = 0;  // points
        qint64 height = 0;
        bool operator==(const DisplayOption &) const = default;
    };

    struct State {
        enum class Kind { error, idle, preparing, streaming };
        Kind kind = Kind::idle;
        QString message; // error only

        static State idle() { return {Kind::idle, {}}; }
        static State preparing() { return {Kind::preparing, {}}; }
        static State streaming() { return {Kind::streaming, {}}; }
        static State error(QString message) { return {Kind::error, std::move(message)}; }
        bool operator==(const State &) const = default;
    };

    // What capture takes of one display: the area it shows and its point-to-pixel scale.
    struct ContentFilter {
        QRectF contentRect;
        double pointPixelScale = 1.0;
    };

    static constexpr const char *SelectedDisplayKey = "vono.host.selectedDisplayID";
    static constexpr const char *LogCategory = "screen-capture";

    // `appIdentifier`: the log subsystem its lines go under.
    ScreenCaptureService(platform::DisplayLayout &layout, platform::ScreenCapture &capture,
                         platform::Defaults &defaults, platform::Clock &clock,
                         platform::Log &log, const QString &appIdentifier, QObject *parent = nullptr);
    ~ScreenCaptureService() override;

    const State &state() const { return m_state; }
    const QList<DisplayOption> &availableDisplays() const { return m_availableDisplays; }
    std::optional<quint32> selectedDisplayID() const { return m_selectedDisplayID; }
    // Stored on every call, also of the value held; observers hear only of changes.
    void setSelectedDisplayID(std::optional<quint32> id);
    std::optional<quint32> activeDisplayID() const { return m_activeDisplayID; }
    std::optional<QRectF> activeInputBounds() const { return m_activeInputBounds; }
    const StreamQualitySettings &qualitySettings() const { return m_qualitySettings; }
    const CaptureCounters &counters() const { return m_counters; }

    // Called with the message after a running stream stopped by itself.
    void setOnRuntimeError(std::function<void(const QString &)> callback)
    {
        m_onRuntimeError = std::move(callback);
    }

    // True once the stream runs. A failure leaves the error state with its message.
    QCoro::Task<bool> start(std::shared_ptr<platform::RTCVideoSource> videoSource);
    QCoro::Task<> stop();
    QCoro::Task<QList<DisplayOption>> refreshAvailableDisplays();
    // Refused (false, nothing touched: not the selection, not the stream) when the display is
    // not among those the desktop has now.
    QCoro::Task<bool> switchToDisplay(quint32 displayId);
    // The desktop's monitors changed (the layout reports it): the list is read again; the
    // display being captured gets its new bounds, or a new stream on it when its size changed
    // (the picture keeps its shape), and one that is gone stops capture as a stream that stopped
    // by itself does. The selection is kept: a display unplugged for a while is still the one
    // chosen.
    QCoro::Task<> takeDisplayChange();
    QCoro::Task<bool> applyQualitySettings(StreamQualitySettings settings, bool restartIfNeeded);

    static QString humanReadableName(const platform::DisplayInfo &display);
    // Output pixels for a display: its content at the filter's scale, shrunk (never grown) so
    // the longer edge fits `maxPixelDimension`, both sides even.
    static std::pair<int, int> streamDimensions(const platform::DisplayInfo &display,
                                                const ContentFilter &filter,
                                                qint64 maxPixelDimension);
    // The part of the global display space the stream shows.
    static QRectF inputBounds(const platform::DisplayInfo &display, const ContentFilter &filter);
    static ContentFilter contentFilter(const platform::DisplayInfo &display);
    static platform::CaptureConfiguration captureConfiguration(int width, int height,
                                                               const StreamQualitySettings &settings);

Q_SIGNALS:
    void stateChanged();
    void availableDisplaysChanged();
    void selectedDisplayIDChanged();
    void activeDisplayIDChanged();
    void activeInputBoundsChanged();
    void qualitySettingsChanged();
    // A change of the monitors was taken in and changed the list or the captured display's
    // bounds: whoever mapped input or listed displays does it again.
    void displaysChanged();

private:
    // Capture of `displayId`, else of the selection, the main display or the first, as listed.
    QCoro::Task<bool> startOn(std::shared_ptr<platform::RTCVideoSource> videoSource,
                              std::optional<quint32> displayId);
    void setState(State state);
    bool setAvailableDisplays(const std::vector<platform::DisplayInfo> &displays); // true: changed
    void setActive(std::optional<quint32> displayId, std::optional<QRectF> bounds);
    void clearCapture();
    std::unique_ptr<platform::CaptureStream> detachStream(); // the stream to stop, service cleared
    bool failStart(const QString &description);
    void streamStopped(quint64 generation, const platform::Error &error);

    void forward(const platform::CaptureSample &sample);
    void resetCaptureDiagnostics();
    void logCaptureDiagnostics(const platform::PixelBuffer *pixelBuffer,
                               std::optional<double> averageLuma);

    platform::DisplayLayout &m_layout;
    platform::ScreenCapture &m_capture;
    platform::Defaults &m_defaults;
    platform::Clock &m_clock;
    platform::Logger m_logger;

    State m_state;
    std::function<void(const QString &)> m_onRuntimeError;
    QList<DisplayOption> m_availableDisplays;
    std::optional<quint32> m_selectedDisplayID;
    std::optional<quint32> m_activeDisplayID;
    std::optional<QRectF> m_activeInputBounds;
    std::pair<int, int> m_outputSize; // of the running stream
    std::unique_ptr<platform::CaptureStream> m_stream;
    std::shared_ptr<FrameOutput> m_output;
    std::weak_ptr<platform::RTCVideoSource> m_videoSource; // owned by the session
    std::unique_ptr<platform::RTCVideoCapturer> m_videoCapturer;
    StreamQualitySettings m_qualitySettings;
    CaptureCounters m_counters;
    // Raised by every start and stop. Whatever a start or a stream report carries from an older
    // generation is stale: after each await, a start that finds it raised gives up.
    quint64 m_streamGeneration = 0;
};

} // namespace vono
