// The GStreamer engine sending a changing 1080p screen at 30 fps (H.264, capped bitrate) to
// headless Chromium through the local fake relay, on loopback, in a network namespace of its
// own when run as root. Prints what it takes from the host and what the viewer gets:
//   setup:   offer sent -> first frame shown by the viewer, over --sessions fresh sessions;
//   steady:  over --seconds of the last session after --warmup: host CPU (this process only),
//            frames per second decoded, bitrate received, glass-to-glass latency.
#include "BenchRun.h"
#include "ChromiumViewer.h"
#include "Waiting.h"
#include "FakeRelay.h"
#include "FramePacer.h"
#include "PrivateNetwork.h"
#include "ProcessCpu.h"
#include "ScreenPainter.h"
#include "ViewerFigures.h"

#include "Platform/Log/CapturingLog.h"
#include "Platform/WebRTC/GstRTCPeerConnectionFactory.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QThread>
#include <QUrlQuery>

#include <cstdio>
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
};

std::optional<Options> parseOptions(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("WebRTC send benchmark against headless Chromium on loopback."));
    parser.addHelpOption();
    const Options defaults;
    const auto option = [](const char *name, const char *what, int value) {
        return QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(what), QStringLiteral("n"),
                                  QString::number(value));
    };
    const QList<QCommandLineOption> options{
        option("width", "Frame width in pixels.", defaults.width),
        option("height", "Frame height in pixels.", defaults.height),
        option("fps", "Frames pushed per second.", defaults.fps),
        option("max-kbps", "The sender's maximum bitrate, kbit/s.", defaults.maxKbps),
        option("seconds", "Length of the steady measurement.", defaults.seconds),
        option("warmup", "Seconds after the first frame before the steady measurement starts.", defaults.warmupSeconds),
        option("sessions", "Sessions set up (the last one is measured steady).", defaults.sessions),
        option("scroll", "Rows the text scrolls per frame.", defaults.scrollRows),
    };
    parser.addOptions(options);
    parser.process(app);
    std::vector<int> values;
    for (const QCommandLineOption &o : options) {
        bool ok = false;
        values.push_back(parser.value(o).toInt(&ok));
        if (!ok) {
            std::fprintf(stderr, "--%s: not a number\n", qPrintable(o.names().first()));
            return std::nullopt;
        }
    }
    Options chosen{values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7]};
    if (chosen.width < 160 || chosen.height < 120 || chosen.width > 7680 || chosen.height > 4320 || chosen.width % 2 ||
        chosen.height % 2 || chosen.fps < 1 || chosen.fps > 120 || chosen.maxKbps < 100 || chosen.seconds < 2 ||
        chosen.warmupSeconds < 0 || chosen.sessions < 1 || chosen.scrollRows < 0) {
        std::fprintf(stderr, "options out of range: even sizes from 160x120 to 7680x4320, 1-120 fps, at least "
                             "100 kbit/s, 2 s and one session\n");
        return std::nullopt;
    }
    return chosen;
}

QUrl viewerPage(quint16 relayPort, const ScreenPainter &painter)
{
    QUrl page = QUrl::fromLocalFile(QStringLiteral(VONO_BENCH_VIEWER_PAGE));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("port"), QString::number(relayPort));
    query.addQueryItem(QStringLiteral("session"), Session);
    query.addQueryItem(QStringLiteral("token"), QStringLiteral("bench"));
    query.addQueryItem(QStringLiteral("bits"), QString::number(ScreenPainter::StampBits));
    query.addQueryItem(QStringLiteral("block"), QString::number(painter.stampBlock()));
    query.addQueryItem(QStringLiteral("width"), QString::number(painter.width()));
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
    static constexpr const char *Points[] = {"offerReceived", "answerSent", "iceConnected", "connected",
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
            std::printf("  %-14s %6.0f / %6.0f%s\n", Points[i], s.median, s.max,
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
};

void printSteady(const Options &options, const HostFigures &host, const std::optional<ViewerFigures> &viewer)
{
    std::printf("\nSteady part, %.1f s (host) after a %d s warm-up:\n", host.seconds, options.warmupSeconds);
    std::printf("  host CPU, this process:   %5.1f %% of one core   (target: under 70 %%)\n", host.cpuShare * 100);
    std::printf("    of which painting the test picture %.1f %%, handing frames to the source %.1f %%\n",
                host.paintShare * 100, host.pushShare * 100);
    std::printf("    by thread name:");
    for (std::size_t i = 0; i < host.threads.size() && i < 8; ++i) {
        std::printf(" %s(x%d) %.1f %%;", qPrintable(host.threads[i].name), host.threads[i].threads,
                    host.threads[i].seconds / host.seconds * 100);
    }
    std::printf("\n  frames pushed:            %5.1f fps, %lld due times missed\n", host.pushedFps, host.missedSlots);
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

    std::printf("WebRTC bench: %dx%d at %d fps, H.264, max %d kbit/s; %d sessions, then %d s steady after %d s; "
                "%s; %d CPUs\n",
                options->width, options->height, options->fps, options->maxKbps, options->sessions, options->seconds,
                options->warmupSeconds,
                isolation == NetworkIsolation::Private ? "private network namespace (lo only)"
                                                       : "machine's own network namespace (not root), 127.0.0.1 only",
                QThread::idealThreadCount());

    ScreenPainter painter(options->width, options->height, options->scrollRows);
    ChromiumViewer viewer;
    if (!viewer.start(viewerPage(relay.port(), painter)) ||
        !waitUntil([&] { return relay.isSignalConnected(Session, QStringLiteral("client")); }, 30'000)) {
        return fail("the viewer page did not connect to the relay", &viewer, log);
    }

    FramePacer pacer(painter, options->fps);
    pacer.start();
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
        auto run = std::make_unique<BenchRun>(*factory, relay, BenchRun::Setup{Session, number, options->maxKbps * 1000});
        current = run.get();
        run->start();
        pacer.setSource(run->source());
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
            steady = viewerFigures(run->statsReports(), fromMs, toMs);
            if (!run->failure().isEmpty()) {
                return fail(qPrintable(QStringLiteral("steady session: %1").arg(run->failure())), &viewer, log);
            }
        }
        setup.add(*run, number);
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
    return 0;
}
