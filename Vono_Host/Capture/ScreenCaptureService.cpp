#include "Vono_Host/Capture/ScreenCaptureService.h"

#include "Platform/Clock/Clock.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Display/DisplayLayout.h"
#include "Platform/WebRTC/RTCMediaSource.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vono {

using namespace std::chrono_literals;
using platform::CaptureSample;
using platform::DisplayInfo;

namespace {

// An id the preferences hold: an integer in the 32-bit range. The INI store gives back every
// value it read from disk as text, so a string of digits counts too.
std::optional<quint32> storedDisplayId(const std::optional<QVariant> &value)
{
    if (!value)
        return std::nullopt;
    bool ok = false;
    qlonglong number = 0;
    switch (value->typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        number = value->toLongLong(&ok);
        break;
    case QMetaType::ULongLong: {
        const qulonglong u = value->toULongLong(&ok);
        ok = ok && u <= std::numeric_limits<quint32>::max();
        number = qlonglong(std::min<qulonglong>(u, std::numeric_limits<quint32>::max()));
        break;
    }
    case QMetaType::QString:
        number = value->toString().toLongLong(&ok, 10);
        break;
    default:
        return std::nullopt;
    }
    if (!ok || number < 0 || number > qlonglong(std::numeric_limits<quint32>::max()))
        return std::nullopt;
    return quint32(number);
}

// Halves away from zero; nothing sensible comes of a value that is not finite.
qint64 roundedPixels(double value)
{
    if (!std::isfinite(value) || std::abs(value) > 1e12)
        return 0;
    return std::llround(value);
}

QString rectText(const QRectF &r)
{
    const auto n = [](double v) { return QString::number(v, 'g', 15); };
    return QStringLiteral("(%1, %2, %3, %4)").arg(n(r.x()), n(r.y()), n(r.width()), n(r.height()));
}

} // namespace

ScreenCaptureService::ScreenCaptureService(platform::DisplayLayout &layout,
                                           platform::ScreenCapture &capture,
                                           platform::Defaults &defaults, platform::Clock &clock,
                                           platform::Log &log, const QString &appIdentifier, QObject *parent)
    : QObject(parent), m_layout(layout), m_capture(capture), m_defaults(defaults), m_clock(clock),
      m_logger(log, appIdentifier, QString::fromLatin1(LogCategory)),
      m_selectedDisplayID(storedDisplayId(defaults.object(QString::fromLatin1(SelectedDisplayKey)))),
      m_qualitySettings(StreamQualitySettings::load(defaults))
{
    QPointer self(this);
    m_layout.setOnChanged([self] {
        if (self)
            self->takeDisplayChange();
    });
}

// The stream goes first (members are destroyed in reverse order): destroying it waits for its
// threads, so no sample handler runs once the service is gone.
ScreenCaptureService::~ScreenCaptureService()
{
    m_layout.setOnChanged({});
}

void ScreenCaptureService::setSelectedDisplayID(std::optional<quint32> id)
{
    const QString key = QString::fromLatin1(SelectedDisplayKey);
    if (id)
        m_defaults.setInteger(key, qint64(*id));
    else
        m_defaults.remove(key);
    if (m_selectedDisplayID == id)
        return;
    m_selectedDisplayID = id;
    Q_EMIT selectedDisplayIDChanged();
}

void ScreenCaptureService::setState(State state)
{
    if (m_state == state)
        return;
    m_state = std::move(state);
    Q_EMIT stateChanged();
}

bool ScreenCaptureService::setAvailableDisplays(const std::vector<DisplayInfo> &displays)
{
    QList<DisplayOption> options;
    options.reserve(qsizetype(displays.size()));
    for (const DisplayInfo &d : displays)
        options.append({d.id, humanReadableName(d), d.width, d.height});
    if (options == m_availableDisplays)
        return false;
    m_availableDisplays = std::move(options);
    Q_EMIT availableDisplaysChanged();
    return true;
}

void ScreenCaptureService::setActive(std::optional<quint32> displayId, std::optional<QRectF> bounds)
{
    if (m_activeDisplayID != displayId) {
        m_activeDisplayID = displayId;
        Q_EMIT activeDisplayIDChanged();
    }
    if (m_activeInputBounds != bounds) {
        m_activeInputBounds = bounds;
        Q_EMIT activeInputBoundsChanged();
    }
}

void ScreenCaptureService::clearCapture()
{
    // A stream still starting or stopping sees the new generation and stands down.
    ++m_streamGeneration;
    m_stream.reset();
    m_output.reset();
    m_videoSource.reset();
    m_videoCapturer.reset();
    setActive(std::nullopt, std::nullopt);
}

bool ScreenCaptureService::failStart(const QString &description)
{
    clearCapture();
    setState(State::error(QStringLiteral("capture start failed: ") + description));
    return false;
}

QCoro::Task<bool> ScreenCaptureService::start(std::shared_ptr<platform::RTCVideoSource> videoSource)
{
    return startOn(std::move(videoSource), std::nullopt);
}

QCoro::Task<bool> ScreenCaptureService::startOn(std::shared_ptr<platform::RTCVideoSource> videoSource,
                                                std::optional<quint32> displayId)
{
    QPointer self(this);
    // The generation this start raised: a stop or another start that begins while the old stream
    // is still stopping raises it again, and then this start stands down before making a stream.
    std::unique_ptr<platform::CaptureStream> previous = detachStream();
    const quint64 generation = m_streamGeneration;
    if (previous)
        co_await previous->stopCapture(); // a failure to stop leaves nothing to undo
    if (!self || generation != m_streamGeneration)
        co_return false;
    setState(State::preparing());
    if (!videoSource)
        co_return failStart(QStringLiteral("no video source"));
    m_videoSource = videoSource;

    auto content = m_layout.displays();
    if (!content)
        co_return failStart(content.error().description);
    setAvailableDisplays(*content);

    std::optional<DisplayInfo> chosen;
    if (displayId)
        chosen = platform::findDisplay(*content, *displayId);
    if (!chosen && m_selectedDisplayID)
        chosen = platform::findDisplay(*content, *m_selectedDisplayID);
    if (!chosen)
        chosen = platform::mainDisplay(*content);
    if (!chosen) {
        setState(State::error(QStringLiteral("no displays available")));
        m_videoSource.reset();
        co_return false;
    }

    const StreamQualitySettings settings = m_qualitySettings.normalized();
    const ContentFilter filter = contentFilter(*chosen);
    const auto [width, height] = streamDimensions(*chosen, filter, settings.maxDimension);
    const QRectF bounds = inputBounds(*chosen, filter);
    const platform::CaptureConfiguration configuration =
        captureConfiguration(width, height, settings);

    resetCaptureDiagnostics();
    m_logger.info(QStringLiteral("Starting display capture displayID=%1 name=%2 native=%3x%4 "
                                 "output=%5x%6 fps=%7 maxDimension=%8 pixelFormat=%9 ")
                      .arg(QString::number(chosen->id), humanReadableName(*chosen),
                           QString::number(chosen->width), QString::number(chosen->height),
                           QString::number(width), QString::number(height),
                           QString::number(settings.fps), QString::number(settings.maxDimension),
                           FrameOutput::fourCC(configuration.pixelFormat))
                  + QStringLiteral("pointScale=%1 inputBounds=%2")
                        .arg(QString::asprintf("%f", filter.pointPixelScale), rectText(bounds)));

    videoSource->adaptOutputFormat(width, height, int(settings.fps));
    m_videoCapturer = std::make_unique<platform::RTCVideoCapturer>(videoSource);

    // The handlers run on capture threads: they only post to the main thread, where the weak
    // reference is checked. The application object outlives every service.
    m_output = std::make_shared<FrameOutput>([self](CaptureSample sample) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, sample = std::move(sample)] {
                if (self)
                    self->forward(sample);
            },
            Qt::QueuedConnection);
    });
    std::unique_ptr<platform::CaptureStream> stream = m_capture.createStream(
        chosen->id, configuration, [self, generation](const platform::Error &error) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, generation, error] {
                    if (self)
                        self->streamStopped(generation, error);
                },
                Qt::QueuedConnection);
        });
    if (!stream)
        co_return failStart(QStringLiteral("no capture stream for the display"));
    const auto added = stream->addSampleHandler(
        [output = m_output](CaptureSample sample) { output->receive(std::move(sample)); });
    if (!added)
        co_return failStart(added.error().description);

    const auto started = co_await stream->startCapture();
    if (!self)
        co_return false;
    // A stop or another start while this one waited wins; this stream is dropped.
    if (generation != m_streamGeneration)
        co_return false;
    if (!started)
        co_return failStart(started.error().description);

    m_stream = std::move(stream);
    m_outputSize = {width, height};
    setActive(chosen->id, bounds);
    setState(State::streaming());
    co_return true;
}

// Forgets everything first, so an operation that begins while the stream is stopping starts
// from a clean service; samples still in flight find no capturer and are only counted.
std::unique_ptr<platform::CaptureStream> ScreenCaptureService::detachStream()
{
    std::unique_ptr<platform::CaptureStream> stream = std::move(m_stream);
    clearCapture();
    setState(State::idle());
    return stream;
}

QCoro::Task<> ScreenCaptureService::stop()
{
    if (std::unique_ptr<platform::CaptureStream> stream = detachStream())
        co_await stream->stopCapture(); // a failure to stop leaves nothing to undo
}

QCoro::Task<QList<ScreenCaptureService::DisplayOption>> ScreenCaptureService::refreshAvailableDisplays()
{
    auto content = m_layout.displays();
    if (!content) {
        setAvailableDisplays({});
        co_return QList<DisplayOption>{};
    }
    setAvailableDisplays(*content);
    if (m_selectedDisplayID && !platform::findDisplay(*content, *m_selectedDisplayID))
        setSelectedDisplayID(std::nullopt);
    // A copy: QCoro's co_return moves from an lvalue it is given.
    co_return QList<DisplayOption>(m_availableDisplays);
}

QCoro::Task<bool> ScreenCaptureService::switchToDisplay(quint32 displayId)
{
    QPointer self(this);
    // What the desktop has now: a list from before a monitor came or went would refuse a display
    // that is back, or pick one that is gone.
    if (auto content = m_layout.displays())
        setAvailableDisplays(*content);
    const bool listed = std::any_of(m_availableDisplays.cbegin(), m_availableDisplays.cend(),
                                    [displayId](const DisplayOption &d) { return d.id == displayId; });
    if (!listed)
        co_return false;
    setSelectedDisplayID(displayId);
    if (!m_activeDisplayID)
        co_return true;
    auto source = m_videoSource.lock();
    if (!source)
        co_return false;
    if (*m_activeDisplayID == displayId)
        co_return true;
    const bool started = co_await start(std::move(source));
    if (!self)
        co_return false;
    co_return started && m_activeDisplayID == displayId;
}

QCoro::Task<bool> ScreenCaptureService::applyQualitySettings(StreamQualitySettings settings,
                                                             bool restartIfNeeded)
{
    const StreamQualitySettings normalized = settings.normalized();
    if (normalized != m_qualitySettings) {
        m_qualitySettings = normalized;
        Q_EMIT qualitySettingsChanged();
    }
    normalized.save(m_defaults);
    if (restartIfNeeded && m_activeDisplayID) {
        if (auto source = m_videoSource.lock())
            co_return co_await start(std::move(source));
    }
    co_return true;
}

QCoro::Task<> ScreenCaptureService::takeDisplayChange()
{
    QPointer self(this);
    auto content = m_layout.displays();
    // A server that went away ends the stream, which reports that itself.
    if (!content)
        co_return;
    const bool listChanged = setAvailableDisplays(*content);
    // While a start or stop is under way the stream it brings reads the displays itself.
    if (!m_stream || !m_activeDisplayID || m_state != State::streaming()) {
        if (listChanged)
            Q_EMIT displaysChanged();
        co_return;
    }
    const quint32 activeId = *m_activeDisplayID;
    const std::optional<DisplayInfo> active = platform::findDisplay(*content, activeId);
    if (!active) {
        streamStopped(m_streamGeneration, platform::displayGoneError());
        co_return;
    }
    const ContentFilter filter = contentFilter(*active);
    const auto size = streamDimensions(*active, filter, m_qualitySettings.normalized().maxDimension);
    if (size != m_outputSize) {
        const std::shared_ptr<platform::RTCVideoSource> source = m_videoSource.lock();
        if (!source)
            co_return;
        const bool restarted = co_await startOn(source, activeId);
        if (!self)
            co_return;
        if (!restarted && m_state.kind == State::Kind::error && !m_activeDisplayID) {
            // Whoever runs the session hears of it as of any capture that stopped.
            if (m_onRuntimeError)
                m_onRuntimeError(m_state.message);
            co_return;
        }
        if (!restarted)
            co_return;
        // Gone between the two reads: the new stream fell back on another display, which is
        // not what the viewer was shown.
        if (m_activeDisplayID != activeId) {
            streamStopped(m_streamGeneration, platform::displayGoneError());
            co_return;
        }
        Q_EMIT displaysChanged();
        co_return;
    }
    const QRectF bounds = inputBounds(*active, filter);
    const bool moved = m_activeInputBounds != bounds;
    setActive(activeId, bounds);
    if (listChanged || moved)
        Q_EMIT displaysChanged();
}

void ScreenCaptureService::streamStopped(quint64 generation, const platform::Error &error)
{
    // Only the stream in use may put the service in error; a report from one already replaced
    // or stopped would tear down a healthy session.
    if (!m_stream || generation != m_streamGeneration)
        return;
    const QString message = QStringLiteral("capture stopped: ") + error.description;
    setState(State::error(message));
    if (m_onRuntimeError)
        m_onRuntimeError(message);
}

QString ScreenCaptureService::humanReadableName(const DisplayInfo &display)
{
    if (!display.name.isEmpty())
        return display.name;
    if (!display.bounds.isEmpty())
        return platform::fallbackDisplayName(display.bounds.width(), display.bounds.height());
    return platform::fallbackDisplayName(double(display.width), double(display.height));
}

ScreenCaptureService::ContentFilter ScreenCaptureService::contentFilter(const DisplayInfo &display)
{
    return {display.bounds, display.pointPixelScale};
}

std::pair<int, int> ScreenCaptureService::streamDimensions(const DisplayInfo &display,
                                                           const ContentFilter &filter,
                                                           qint64 maxPixelDimension)
{
    const double scale = std::isfinite(filter.pointPixelScale)
                             ? std::max(filter.pointPixelScale, 1.0)
                             : 1.0;
    qint64 w = roundedPixels(filter.contentRect.width() * scale);
    qint64 h = roundedPixels(filter.contentRect.height() * scale);
    if (w <= 0)
        w = display.width;
    if (h <= 0)
        h = display.height;
    w = std::max<qint64>(w, 2);
    h = std::max<qint64>(h, 2);
    const double factor = std::min(1.0, double(maxPixelDimension) / double(std::max(w, h)));
    const auto even = [factor](qint64 side) {
        qint64 out = roundedPixels(double(side) * factor) & ~qint64(1);
        if (out < 3)
            out = 2;
        return int(std::min<qint64>(out, std::numeric_limits<int>::max() - 1));
    };
    return {even(w), even(h)};
}

QRectF ScreenCaptureService::inputBounds(const DisplayInfo &display, const ContentFilter &filter)
{
    const QRectF rect = filter.contentRect;
    if (!(rect.width() > 0) || !(rect.height() > 0))
        return display.bounds;
    const QRectF overlap = rect.intersected(display.bounds);
    if (overlap.width() > 0 && overlap.height() > 0 && overlap.width() >= rect.width() / 2
        && overlap.height() >= rect.height() / 2)
        return rect; // already global
    return rect.translated(display.bounds.x(), display.bounds.y());
}

platform::CaptureConfiguration
ScreenCaptureService::captureConfiguration(int width, int height, const StreamQualitySettings &settings)
{
    platform::CaptureConfiguration c;
    c.width = width;
    c.height = height;
    if (settings.colorMode == StreamQualitySettings::ColorMode::standard420) {
        c.pixelFormat = platform::pixel_format::BGRA;
    } else {
        c.pixelFormat = platform::pixel_format::NV12FullRange;
        c.colorMatrix = platform::ColorMatrix::Rec709;
    }
    c.colorSpace = platform::ColorSpace::Srgb;
    c.scalesToFit = true;
    c.preservesAspectRatio = true;
    const qint64 fps = std::max<qint64>(settings.fps, 1);
    c.minimumFrameInterval = std::chrono::nanoseconds(1'000'000'000 / fps);
    c.showsCursor = false;
    c.queueDepth = fps >= 31 ? 6 : 5;
    return c;
}

// Frame path ---------------------------------------------------------------------------------

void ScreenCaptureService::resetCaptureDiagnostics()
{
    m_counters = CaptureCounters{};
}

void ScreenCaptureService::forward(const CaptureSample &sample)
{
    ++m_counters.receivedSampleCount;
    if (m_videoSource.expired() || !m_videoCapturer)
        return;
    const std::optional<qint64> status = FrameOutput::frameStatus(sample);
    if (!status) {
        ++m_counters.droppedAttachmentCount;
        logCaptureDiagnostics(nullptr, std::nullopt);
        return;
    }
    if (*status != qint64(platform::FrameStatus::Complete)) {
        ++m_counters.droppedStatusCounts[*status];
        logCaptureDiagnostics(nullptr, std::nullopt);
        return;
    }
    const std::shared_ptr<const platform::PixelBuffer> buffer = sample.pixelBuffer;
    // The grab's own time, so the encoder paces frames as the screen changed rather than as they
    // reached this thread; now, on the same monotonic clock, for a stream that stamps none.
    qint64 timestampNs = buffer ? buffer->timestampNs() : 0;
    if (timestampNs <= 0)
        timestampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
    auto frame = buffer ? FrameOutput::videoFrame(*buffer, timestampNs) : std::nullopt;
    if (!frame) {
        ++m_counters.droppedPixelBufferCount;
        logCaptureDiagnostics(nullptr, std::nullopt);
        return;
    }
    // The engine may keep the pixels rather than copy them; the stream reuses a buffer only once
    // every holder has let it go.
    frame->storage = buffer;
    // The stream already delivers what the colour mode asks for (BGRA for standard420, NV12
    // with the Rec. 709 matrix otherwise), and the source converts for its encoder.
    m_videoCapturer->capture(*frame);
    ++m_counters.forwardedFrameCount;
    logCaptureDiagnostics(buffer.get(), FrameOutput::averageLuma(*buffer));
}

void ScreenCaptureService::logCaptureDiagnostics(const platform::PixelBuffer *pixelBuffer,
                                                 std::optional<double> averageLuma)
{
    const auto now = m_clock.now();
    const auto last = m_counters.lastCaptureDiagnosticLog;
    // A wall clock set back counts as time passed, or the line would stay silent until it
    // caught up again.
    const bool recent = now >= last && now < last + 2s;
    // Every sample until the fourth frame went through shows how a capture starts. A still
    // screen may never get there (one frame, then only idle samples, 30 a second), so that
    // start is also over after the first few samples, whatever they were.
    constexpr qint64 startSamples = 8;
    if (recent && (m_counters.forwardedFrameCount > 3 || m_counters.receivedSampleCount > startSamples))
        return;
    m_counters.lastCaptureDiagnosticLog = now;
    m_logger.info(FrameOutput::diagnosticsLine(m_counters, pixelBuffer, averageLuma));
}

} // namespace vono
