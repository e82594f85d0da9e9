// The GStreamer engine sending a changing 1080p screen at 30 fps (H.264 or VP8, capped bitrate)
// to headless Chromium through the local fake relay, on loopback, in a network namespace of its
// own when run as root. The picture is either painted in this process and handed to the engine
// (--capture painter), or painted onto the X server's root window by a child process and taken
// from there by the capture service (--capture x11, inside tests/env/desktop-env). Prints what
// it takes from the host and what the viewer gets:
//   setup:   offer sent -> first frame shown by the viewer, over --sessions fresh sessions;
//   steady:  over --seconds of the last session after --warmup: host CPU (this process only),
//            frames per second decoded, bitrate received, glass-to-glass latency, and where the
//            host's part goes (capture stages from the painted stamp, the encoder's own counters,
//            and with --stages every element's latency from GStreamer's latency tracer).
#include "BenchRun.h"
#include "ChromiumViewer.h"
#include "Waiting.h"
#include "FakeRelay.h"
#include "FramePacer.h"
#include "LoadAverage.h"
#include "NumberOptions.h"
#include "PrivateNetwork.h"
#include "ProcessCpu.h"
#include "ScreenPainter.h"
#include "StampedSource.h"
#include "ViewerFigures.h"
#include "X11Painter.h"

#include "Platform/Clock/SystemClock.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Defaults/FakeDefaults.h"
#include "Platform/Display/XcbCaptureStream.h"
#include "Platform/Display/XcbDisplayLayout.h"
#include "Platform/Log/CapturingLog.h"
#include "Platform/WebRTC/GstRTCPeerConnectionFactory.h"
#include "Vono_Host/Capture/ScreenCaptureService.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QThread>
#include <QUrlQuery>
#include <qcoro/qcorotask.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

using namespace platform;
using test_wait::runFor;
using test_wait::waitUntil;

namespace {

const QString Session = QStringLiteral("bench");

struct Options {
    int width = 1920;
    int height = 1080;
    int fps = 30;
    int maxKbps = 8000;
    int seconds = 20;
    int warmupSeconds = 3;
    int sessions = 10;
    int scrollRows = 4;
    bool x11 = false;     // real capture of the X server's screen instead of painting in process
    QString codec = QStringLiteral("H264");
    bool nv12 = true;     // capture's colour mode: NV12 (accurate) or BGRA (standard420)
    bool stages = false;  // GStreamer's latency tracer on, per element
};

std::optional<Options> parseOptions(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("WebRTC send benchmark against headless Chromium on loopback."));
    parser.addHelpOption();
    const Options defaults;
    const QList<QCommandLineOption> options = addNumberOptions(parser, {
        {"width", "Frame width in pixels.", defaults.width},
        {"height", "Frame height in pixels.", defaults.height},
        {"fps", "Frames pushed per second.", defaults.fps},
        {"max-kbps", "The sender's maximum bitrate, kbit/s.", defaults.maxKbps},
        {"seconds", "Length of the steady measurement.", defaults.seconds},
        {"warmup", "Seconds after the first frame before the steady measurement starts.", defaults.warmupSeconds},
        {"sessions", "Sessions set up (the last one is measured steady).", defaults.sessions},
        {"scroll", "Rows the text scrolls per frame.", defaults.scrollRows},
    });
    const QCommandLineOption capture(QStringLiteral("capture"),
                                     QStringLiteral("Where frames come from: painter (in process) or x11 (the screen)."),
                                     QStringLiteral("source"), QStringLiteral("painter"));
    const QCommandLineOption codec(QStringLiteral("codec"), QStringLiteral("The codec the viewer takes: H264 or VP8."),
                                   QStringLiteral("name"), QStringLiteral("H264"));
    const QCommandLineOption color(QStringLiteral("color"),
                                   QStringLiteral("Capture colour mode with --capture x11: nv12 or bgra."),
                                   QStringLiteral("format"), QStringLiteral("nv12"));
    const QCommandLineOption stages(QStringLiteral("stages"),
                                    QStringLiteral("Per-element latency from GStreamer's latency tracer (costs CPU)."));
    parser.addOptions({capture, codec, color, stages});
    parser.process(app);
    const auto numbers = numberValues(parser, options);
    if (!numbers) {
        return std::nullopt;
    }
    const std::vector<int> &values = *numbers;
    Options chosen{values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7]};
    chosen.x11 = parser.value(capture) == QLatin1String("x11");
    chosen.codec = parser.value(codec).toUpper();
    chosen.nv12 = parser.value(color) != QLatin1String("bgra");
    chosen.stages = parser.isSet(stages);
    if ((!chosen.x11 && parser.value(capture) != QLatin1String("painter")) ||
        (chosen.codec != QLatin1String("H264") && chosen.codec != QLatin1String("VP8"))) {
        std::fprintf(stderr, "--capture takes painter or x11, --codec H264 or VP8\n");
        return std::nullopt;
    }
    if (chosen.width < 160 || chosen.height < 120 || chosen.width > 7680 || chosen.height > 4320 || chosen.width % 2 ||
        chosen.height % 2 || chosen.fps < 1 || chosen.fps > 120 || chosen.maxKbps < 100 || chosen.seconds < 2 ||
        chosen.warmupSeconds < 0 || chosen.sessions < 1 || chosen.scrollRows < 0) {
        std::fprintf(stderr, "options out of range: even sizes from 160x120 to 7680x4320, 1-120 fps, at least "
                             "100 kbit/s, 2 s and one session\n");
        return std::nullopt;
    }
    return chosen;
}

QUrl viewerPage(quint16 relayPort, const ScreenPainter &painter, const QString &codec)
{
    QUrl page = QUrl::fromLocalFile(QStringLiteral(VONO_BENCH_VIEWER_PAGE));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("port"), QString::number(relayPort));
    query.addQueryItem(QStringLiteral("session"), Session);
    query.addQueryItem(QStringLiteral("token"), QStringLiteral("bench"));
    query.addQueryItem(QStringLiteral("bits"), QString::number(ScreenPainter::StampBits));
    query.addQueryItem(QStringLiteral("block"), QString::number(painter.stampBlock()));
    query.addQueryItem(QStringLiteral("width"), QString::number(painter.width()));
    query.addQueryItem(QStringLiteral("codec"), codec);
    page.setQuery(query);
    return page;
}

// Milliseconds from the offer to a point of the viewer's timeline, when it got there.
std::optional<double> sinceOffer(const BenchRun &run, const char *point)
{
    const QJsonValue at = run.timeline().value(QLatin1String(point));
    if (!run.offerSentAtMs() || !at.isDouble()) {
        return std::nullopt;
    }
    return at.toDouble() - double(*run.offerSentAtMs());
}

struct SetupPhases {
    static constexpr const char *Points[] = {"offerReceived",   "answerSent",         "hostAnswerApplied",
                                             "hostCaptureStarted", "hostSourceOut", "hostEncoderIn",    "hostEncoderOut",
                                             "iceConnected",    "hostIceConnected",   "hostDtlsConnected", "connected",
                                             "firstFrame"};
    std::vector<std::vector<double>> samples = std::vector<std::vector<double>>(std::size(Points));

    void add(const BenchRun &run, int number)
    {
        std::printf("  session %2d:", number);
        for (std::size_t i = 0; i < std::size(Points); ++i) {
            const auto ms = sinceOffer(run, Points[i]);
            if (ms) {
                samples[i].push_back(*ms);
                std::printf(" %s %5.0f", Points[i], *ms);
            } else {
                std::printf(" %s     -", Points[i]);
            }
        }
        std::printf("  (ms after the offer)\n");
    }
    void print() const
    {
        std::printf("\nSession setup, ms from the offer sent (median / max over %zu sessions):\n",
                    samples[std::size(Points) - 1].size());
        for (std::size_t i = 0; i < std::size(Points); ++i) {
            const Summary s = summarize(samples[i]);
            std::printf("  %-18s %6.0f / %6.0f%s\n", Points[i], s.median, s.max,
                        i + 1 == std::size(Points) ? "   <- first frame shown; target: median under 250" : "");
        }
    }
};

struct HostFigures {
    double seconds = 0;
    double cpuShare = 0;
    double paintShare = 0;
    double pushShare = 0;
    double pushedFps = 0;
    long long missedSlots = 0;
    std::vector<ProcessCpu::ThreadShare> threads;
    std::optional<StampedSource::Stages> capture;
    std::optional<double> encodeMs; // encoder input to output, mean per frame
    QString encoder;
    std::map<QString, Summary> elements; // latency tracer, per element
    QString loadBefore;
    QString loadAfter;
};

std::int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// GStreamer's latency tracer, per element: "element-latency, ..., element=(string)x264enc0,
// src=(string)src, time=(guint64)N, ts=(guint64)T;" with T on the monotonic clock.
std::map<QString, Summary> elementLatencies(const QString &path, std::int64_t fromNs, std::int64_t toNs)
{
    QFile file(path);
    std::map<QString, std::vector<double>> samples;
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    static const QRegularExpression line(QStringLiteral(
        R"(element-latency.*element=\(string\)([^,]+), src=\(string\)([^,]+), time=\(guint64\)(\d+), ts=\(guint64\)(\d+))"));
    while (!file.atEnd()) {
        const QString text = QString::fromUtf8(file.readLine());
        const QRegularExpressionMatch match = line.match(text);
        if (!match.hasMatch()) {
            continue;
        }
        const auto ts = match.captured(4).toLongLong();
        if (ts < fromNs || ts > toNs) {
            continue;
        }
        samples[match.captured(1) + QLatin1Char('.') + match.captured(2)].push_back(match.captured(3).toDouble() / 1e6);
    }
    std::map<QString, Summary> summaries;
    for (auto &[name, values] : samples) {
        summaries[name] = summarize(std::move(values));
    }
    return summaries;
}

void printSteady(const Options &options, const HostFigures &host, const std::optional<ViewerFigures> &viewer)
{
    std::printf("\nSteady part, %.1f s (host) after a %d s warm-up; load average %s before, %s after:\n", host.seconds,
                options.warmupSeconds, qPrintable(host.loadBefore), qPrintable(host.loadAfter));
    std::printf("  host CPU, this process:   %5.1f %% of one core   (target: under 70 %%)\n", host.cpuShare * 100);
    if (!options.x11) {
        std::printf("    of which painting the test picture %.1f %%, handing frames to the source %.1f %%\n",
                    host.paintShare * 100, host.pushShare * 100);
    }
    std::printf("    by thread name:");
    for (std::size_t i = 0; i < host.threads.size() && i < 8; ++i) {
        std::printf(" %s(x%d) %.1f %%;", qPrintable(host.threads[i].name), host.threads[i].threads,
                    host.threads[i].seconds / host.seconds * 100);
    }
    if (options.x11) {
        std::printf("\n  frames handed to the engine: %5.1f fps\n", host.pushedFps);
    } else {
        std::printf("\n  frames pushed:            %5.1f fps, %lld due times missed\n", host.pushedFps, host.missedSlots);
    }
    if (host.capture) {
        const Summary grab = summarize(host.capture->paintedToGrabMs);
        const Summary engine = summarize(host.capture->paintedToEngineMs);
        const Summary call = summarize(host.capture->insideEngineCallMs);
        std::printf("  capture: painted -> grabbed median %.1f ms (p95 %.1f); painted -> handed to the engine median "
                    "%.1f ms (p95 %.1f); engine's capture() call median %.2f ms (p95 %.2f); %lld stamps unread\n",
                    grab.median, grab.p95, engine.median, engine.p95, call.median, call.p95, host.capture->unread);
    }
    if (host.encodeMs) {
        std::printf("  encoder (%s) input -> output: mean %.1f ms per frame\n", qPrintable(host.encoder), *host.encodeMs);
    }
    for (const auto &[name, summary] : host.elements) {
        if (summary.count >= 10) {
            std::printf("    tracer %-36s median %6.2f ms  p95 %6.2f ms  (%zu buffers)\n", qPrintable(name),
                        summary.median, summary.p95, summary.count);
        }
    }
    if (!viewer) {
        std::printf("  viewer: fewer than two stats reports in the window\n");
        return;
    }
    std::printf("  viewer decoded:           %5.1f fps, slowest second %.1f fps   (target: steady %d fps)\n",
                viewer->framesPerSecond, viewer->lowestSecondFps, options.fps);
    std::printf("    at %dx%d, decoder %s, %lld dropped, %lld freezes, %lld packets lost,\n", viewer->width,
                viewer->height, viewer->decoder.isEmpty() ? "not disclosed" : qPrintable(viewer->decoder),
                viewer->framesDropped, viewer->freezes, viewer->packetsLost);
    std::printf("    decode %.1f ms/frame, jitter buffer %.1f ms/frame\n", viewer->decodeMsPerFrame, viewer->jitterBufferMs);
    std::printf("  bitrate received:         %5.2f Mbit/s with RTP headers, %.2f payload; %.0f %% of the %.1f Mbit/s "
                "maximum\n",
                viewer->bitsPerSecond / 1e6, viewer->payloadBitsPerSecond / 1e6,
                viewer->bitsPerSecond / (options.maxKbps * 1e3) * 100, options.maxKbps / 1e3);
    const Summary &g2g = viewer->glassToGlassMs;
    std::printf("  glass-to-glass:           median %.0f ms, p95 %.0f ms, max %.0f ms over %zu frames, %lld stamps "
                "unreadable   (target: median under 100)\n",
                g2g.median, g2g.p95, g2g.max, g2g.count, viewer->unreadStamps);
    const Summary &received = viewer->untilReceivedMs;
    std::printf("    of which until the frame's last packet reached the viewer: median %.0f ms, p95 %.0f ms "
                "(%zu frames)\n",
                received.median, received.p95, received.count);
}

int fail(const char *what, const ChromiumViewer *viewer, const CapturingLog &log)
{
    std::fprintf(stderr, "webrtc_bench: %s\n", what);
    for (const QString &line : log.messages(CapturingLog::Kind::Unified)) {
        std::fprintf(stderr, "  engine: %s\n", qPrintable(line));
    }
    if (viewer) {
        std::fprintf(stderr, "--- browser output (end)\n%s\n", qPrintable(viewer->output().right(6000)));
    }
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    platform::crypto::keepStateUntilExit(); // before the engine's threads can use OpenSSL
    // The child process that paints the screen (see X11Painter.h).
    if (argc == 6 && std::strcmp(argv[1], "--paint-x11") == 0) {
        return runX11Painter(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    }
    // Before anything can start a thread.
    const NetworkIsolation isolation = enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    const auto options = parseOptions(app);
    if (!options) {
        return 2;
    }
    CapturingLog log;
    if (isolation == NetworkIsolation::LoopbackDown) {
        return fail("a private network namespace was made but its loopback could not be brought up", nullptr, log);
    }
    if (ChromiumViewer::executable().isEmpty()) {
        return fail("chromium is not installed", nullptr, log);
    }
    const QString traceFile = QDir::temp().filePath(QStringLiteral("webrtc-bench-trace-%1.log").arg(getpid()));
    if (options->stages) {
        qputenv("GST_TRACERS", "latency(flags=element)");
        qputenv("GST_DEBUG", "GST_TRACER:7");
        qputenv("GST_DEBUG_FILE", traceFile.toLocal8Bit());
    }
    const Logger logger{log, QStringLiteral("bench"), QStringLiteral("webrtc-engine")};
    GstRTCLibrary library{GstRTCOptions{true, &logger, "audiotestsrc"}};
    if (!library.initializeSSL()) {
        return fail(qPrintable(QStringLiteral("missing GStreamer elements: ") + GstRTCLibrary::missingElements().join(u' ')),
                    nullptr, log);
    }
    const auto factory = library.makeFactory();
    FakeRelay relay;
    if (!factory || !relay.start()) {
        return fail("no engine or no relay", nullptr, log);
    }

    std::printf("WebRTC bench: %dx%d at %d fps, %s, %s, max %d kbit/s; %d sessions, then %d s steady after %d s; "
                "%s; %d CPUs\n",
                options->width, options->height, options->fps, qPrintable(options->codec),
                options->x11 ? (options->nv12 ? "X11 capture to NV12" : "X11 capture to BGRA") : "painted in process",
                options->maxKbps, options->sessions, options->seconds, options->warmupSeconds,
                isolation == NetworkIsolation::Private ? "private network namespace (lo only)"
                                                       : "machine's own network namespace (not root), 127.0.0.1 only",
                QThread::idealThreadCount());

    ScreenPainter painter(options->width, options->height, options->scrollRows);
    ChromiumViewer viewer;
    // Real capture: the screen painted by a child process, taken by the capture service.
    QProcess screenPainter;
    XcbDisplayLayout layout;
    XcbScreenCapture screenCapture;
    FakeDefaults defaults;
    SystemClock clock;
    CapturingLog captureLog;
    std::unique_ptr<vono::ScreenCaptureService> captureService;
    if (options->x11) {
        screenPainter.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        screenPainter.start(QCoreApplication::applicationFilePath(),
                            {QStringLiteral("--paint-x11"), QString::number(options->width),
                             QString::number(options->height), QString::number(options->fps),
                             QString::number(options->scrollRows)});
        if (!screenPainter.waitForStarted(5000)) {
            return fail("the screen painter did not start", nullptr, log);
        }
        captureService = std::make_unique<vono::ScreenCaptureService>(layout, screenCapture, defaults, clock, captureLog);
        vono::StreamQualitySettings settings;
        settings.maxDimension = std::max(options->width, options->height);
        settings.fps = options->fps;
        settings.colorMode = options->nv12 ? vono::StreamQualitySettings::ColorMode::accurate
                                           : vono::StreamQualitySettings::ColorMode::standard420;
        QCoro::waitFor(captureService->applyQualitySettings(settings, false));
    }
    const auto stopPainter = qScopeGuard([&] {
        if (screenPainter.state() != QProcess::NotRunning) {
            screenPainter.terminate(); // by its pid
            screenPainter.waitForFinished(3000);
        }
    });
    if (!viewer.start(viewerPage(relay.port(), painter, options->codec)) ||
        !waitUntil([&] { return relay.isSignalConnected(Session, QStringLiteral("client")); }, 30'000)) {
        return fail("the viewer page did not connect to the relay", &viewer, log);
    }

    FramePacer pacer(painter, options->fps);
    if (!options->x11) {
        pacer.start();
    }
    BenchRun *current = nullptr;
    QObject::connect(&relay, &FakeRelay::signalFrameReceived, [&](const QString &session, const QString &, const QString &text) {
        if (current && session == Session) {
            current->fromViewer(QJsonDocument::fromJson(text.toUtf8()).object());
        }
    });

    SetupPhases setup;
    HostFigures host;
    std::optional<ViewerFigures> steady;
    for (int number = 1; number <= options->sessions; ++number) {
        auto run = std::make_unique<BenchRun>(*factory, relay, BenchRun::Setup{Session, number, options->maxKbps * 1000, options->width, options->height, options->fps});
        current = run.get();
        run->start();
        std::shared_ptr<StampedSource> stamped;
        if (options->x11) {
            stamped = std::make_shared<StampedSource>(run->source(), ScreenPainter::StampBits, painter.stampBlock());
            if (!QCoro::waitFor(captureService->start(stamped))) {
                return fail(qPrintable(QStringLiteral("capture did not start: ") + captureService->state().message),
                            &viewer, log);
            }
            run->captureStarted();
        } else {
            pacer.setSource(run->source());
        }
        if (!waitUntil([&] { return run->hasFirstFrame() || !run->failure().isEmpty(); }, 20'000)) {
            return fail(qPrintable(QStringLiteral("session %1: no frame shown within 20 s").arg(number)), &viewer, log);
        }
        if (!run->failure().isEmpty()) {
            return fail(qPrintable(QStringLiteral("session %1: %2").arg(number).arg(run->failure())), &viewer, log);
        }
        if (number < options->sessions) {
            // The timeline is complete with the first stats report, a second after the first frame.
            waitUntil([&] { return !run->statsReports().empty(); }, 3'000);
        } else {
            runFor(options->warmupSeconds * 1000);
            const auto encoderFrom = QCoro::waitFor(run->encoderCounters());
            const qint64 forwardedFrom = captureService ? captureService->counters().forwardedFrameCount : 0;
            if (stamped) {
                stamped->take();
            }
            host.loadBefore = loadAverage();
            const std::int64_t fromNs = monotonicNs();
            const ProcessCpu::Sample cpuFrom = ProcessCpu::take();
            const FramePacer::Counters pacerFrom = pacer.counters();
            const qint64 fromMs = QDateTime::currentMSecsSinceEpoch();
            QElapsedTimer elapsed;
            elapsed.start();
            runFor(options->seconds * 1000);
            const ProcessCpu::Sample cpuTo = ProcessCpu::take();
            const FramePacer::Counters pacerTo = pacer.counters();
            host.seconds = double(elapsed.nsecsElapsed()) / 1e9;
            const qint64 toMs = QDateTime::currentMSecsSinceEpoch();
            host.cpuShare = (cpuTo.processSeconds - cpuFrom.processSeconds) / host.seconds;
            host.paintShare = std::chrono::duration<double>(pacerTo.paintCpu - pacerFrom.paintCpu).count() / host.seconds;
            host.pushShare = std::chrono::duration<double>(pacerTo.pushCpu - pacerFrom.pushCpu).count() / host.seconds;
            host.pushedFps = double(pacerTo.frames - pacerFrom.frames) / host.seconds;
            host.missedSlots = pacerTo.missed - pacerFrom.missed;
            host.threads = ProcessCpu::byThreadName(cpuFrom, cpuTo);
            const std::int64_t toNs = monotonicNs();
            host.loadAfter = loadAverage();
            if (captureService) {
                host.pushedFps = double(captureService->counters().forwardedFrameCount - forwardedFrom) / host.seconds;
            }
            if (stamped) {
                host.capture = stamped->take();
            }
            const auto encoderTo = QCoro::waitFor(run->encoderCounters());
            if (encoderFrom && encoderTo && encoderTo->framesEncoded > encoderFrom->framesEncoded) {
                host.encodeMs = (encoderTo->totalEncodeTimeS - encoderFrom->totalEncodeTimeS) * 1000 /
                                (encoderTo->framesEncoded - encoderFrom->framesEncoded);
                host.encoder = encoderTo->encoder;
            }
            if (options->stages) {
                host.elements = elementLatencies(traceFile, fromNs, toNs);
            }
            steady = viewerFigures(run->statsReports(), fromMs, toMs);
            if (!run->failure().isEmpty()) {
                return fail(qPrintable(QStringLiteral("steady session: %1").arg(run->failure())), &viewer, log);
            }
        }
        setup.add(*run, number);
        if (captureService) {
            QCoro::waitFor(captureService->stop());
        }
        pacer.setSource(nullptr);
        current = nullptr;
        run.reset();
        // Lets the viewer close its side before the next offer.
        runFor(300);
    }
    setup.print();
    printSteady(*options, host, steady);
    const QStringList engineLines = log.messages(CapturingLog::Kind::Unified);
    if (!engineLines.isEmpty()) {
        std::printf("\nEngine log:\n  %s\n", qPrintable(engineLines.join(QStringLiteral("\n  "))));
    }
    viewer.stop();
    if (options->stages) {
        QFile::remove(traceFile);
    }
    return 0;
}
