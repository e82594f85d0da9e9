// A sender sending a changing 1080p screen (H.264 or VP8, capped bitrate) to headless Chromium
// through the local fake relay, on loopback, in a network namespace of its own when run as root.
// The sender is our engine, or, with real capture, a bare GStreamer pipeline or a second
// Chromium sharing the screen. The picture is either painted in this process and handed to the
// engine (--capture painter), or painted onto the X server's root window by a child process and
// taken from there (--capture x11, inside tests/env/desktop-env). Prints what it takes from the
// sender and what the viewer gets:
//   setup:   offer sent -> first frame shown by the viewer, over --sessions fresh sessions;
//   steady:  over --seconds of the last session after --warmup: the sender's CPU (its processes
//            only), frames per second, bitrate received, glass-to-glass latency, and where our
//            host's part goes (capture stages from the painted stamp, the encoder's own counters,
//            and with --stages every element's latency from GStreamer's latency tracer).
// Given several senders, codecs or rates (--compare: all of them), it measures each in turn,
// alternating, --rounds times, and ends with the Markdown tables of them all.
#include "BenchOptions.h"
#include "BrowserRun.h"
#include "ChromiumViewer.h"
#include "CompareTable.h"
#include "EngineRun.h"
#include "Waiting.h"
#include "FakeRelay.h"
#include "FramePacer.h"
#include "LoadAverage.h"
#include "PipelineRun.h"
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
#include "Vono_Host/App/Constants.h"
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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <variant>

using namespace platform;
using test_wait::runFor;
using test_wait::waitUntil;

namespace {

// Session the viewer page joins; every run's signalling with the viewer goes through it.
const QString Session = QStringLiteral("bench");
// Separate session for the sending browser's page, so the relay handler can route its messages to
// fromSenderPage().
const QString SenderSession = QStringLiteral("bench-sender");

QUrl viewerPage(quint16 relayPort, const ScreenPainter &painter, const Options &options)
{
    // The page path is fixed at build time by VONO_BENCH_VIEWER_PAGE.
    QUrl page = QUrl::fromLocalFile(QStringLiteral(VONO_BENCH_VIEWER_PAGE));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("port"), QString::number(relayPort));
    query.addQueryItem(QStringLiteral("session"), Session);
    query.addQueryItem(QStringLiteral("token"), QStringLiteral("bench"));
    // Stamp geometry lets the page read the same stamp the painter draws.
    query.addQueryItem(QStringLiteral("bits"), QString::number(ScreenPainter::StampBits));
    query.addQueryItem(QStringLiteral("block"), QString::number(painter.stampBlock()));
    query.addQueryItem(QStringLiteral("width"), QString::number(painter.width()));
    // Only the first codec is put on the page; each offer also names its own codec.
    query.addQueryItem(QStringLiteral("codec"), options.codecs.front());
    // Left out when empty so the viewer keeps its own level, which the summary lines print as "its
    // own".
    if (!options.h264Level.isEmpty()) {
        query.addQueryItem(QStringLiteral("h264level"), options.h264Level);
    }
    page.setQuery(query);
    return page;
}

QUrl senderPage(quint16 relayPort)
{
    QUrl page = QUrl::fromLocalFile(QStringLiteral(VONO_BENCH_SENDER_PAGE));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("port"), QString::number(relayPort));
    query.addQueryItem(QStringLiteral("session"), SenderSession);
    query.addQueryItem(QStringLiteral("token"), QStringLiteral("bench"));
    page.setQuery(query);
    return page;
}

// Milliseconds from the offer to a point of the viewer's timeline, when it got there.
std::optional<double> sinceOffer(const SenderRun &run, const char *point)
{
    const QJsonValue at = run.timeline().value(QLatin1String(point));
    // Needs both the offer time and a numeric point; a point the viewer has not reached yet is
    // absent and yields nothing.
    if (!run.offerSentAtMs() || !at.isDouble()) {
        return std::nullopt;
    }
    // Both values are wall-clock ms since the epoch; for example, an offer at 1000 and firstFrame
    // at 1180 give 180 ms.
    return at.toDouble() - double(*run.offerSentAtMs());
}

struct SetupPhases {
    // The last entry must stay firstFrame: print() takes the session count from the last list and
    // marks it, and compareCell() reads samples.back().
    static constexpr const char *Points[] = {"offerReceived",   "answerSent",         "hostAnswerApplied",
                                             "hostCaptureStarted", "hostSourceOut", "hostEncoderIn",    "hostEncoderOut",
                                             "iceConnected",    "hostIceConnected",   "hostDtlsConnected", "connected",
                                             "firstFrame"};
    // One sample list per point, indexed like Points.
    std::vector<std::vector<double>> samples = std::vector<std::vector<double>>(std::size(Points));

    // The host's own points ("host..."): only our engine notes them.
    static bool isHostPoint(const char *point) { return std::strncmp(point, "host", 4) == 0; }

    void add(const SenderRun &run, int number)
    {
        const QJsonObject timeline = run.timeline();
        // A run counts as noting host points if any host point is in its timeline; otherwise host
        // columns are left out of its line.
        const bool hostNotes = std::any_of(std::begin(Points), std::end(Points), [&](const char *point) {
            return isHostPoint(point) && timeline.contains(QLatin1String(point));
        });
        std::printf("  session %2d:", number);
        for (std::size_t i = 0; i < std::size(Points); ++i) {
            if (!hostNotes && isHostPoint(Points[i])) {
                continue;
            }
            const auto ms = sinceOffer(run, Points[i]);
            // A missing point prints a dash and adds no sample, so the lists can differ in length.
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
        // The session count shown is the number of sessions that reached firstFrame.
        std::printf("\nSession setup, ms from the offer sent (median / max over %zu sessions):\n",
                    samples[std::size(Points) - 1].size());
        for (std::size_t i = 0; i < std::size(Points); ++i) {
            // Host points that no session noted are left out; other empty points print as zeros
            // from summarize().
            if (samples[i].empty() && isHostPoint(Points[i])) {
                continue;
            }
            const Summary s = summarize(samples[i]);
            std::printf("  %-18s %6.0f / %6.0f%s\n", Points[i], s.median, s.max,
                        i + 1 == std::size(Points) ? "   <- first frame shown; target: median under 250" : "");
        }
    }
};

struct HostFigures {
    Sender sender = Sender::Engine;
    int fps = 0;
    double seconds = 0;
    double cpuShare = 0; // the sender's processes: this one, or the sending browser with its helpers
    // Shares of one core, taken from the pacer's CPU counters, spent painting in this process and
    // pushing frames to the source.
    double paintShare = 0;
    double pushShare = 0;
    double pushedFps = 0;
    // Pacer due times missed inside the window.
    long long missedSlots = 0;
    std::vector<ProcessCpu::ThreadShare> threads;
    // Present only when frames went through a StampedSource, that is with our engine and the
    // capture service.
    std::optional<StampedSource::Stages> capture;
    double paintedFps = 0; // the screen painter's, over the window (its reports a second apart)
    long long painterMissed = 0;
    std::optional<double> encodeMs; // encoder input to output, mean per frame
    std::optional<double> encodedFps;
    QString encoder;
    QJsonObject browserStats; // the sending browser's last report on its encoder
    std::optional<double> browserCapturedFps; // frames its screen capture delivered a second
    std::map<QString, Summary> elements; // latency tracer, per element
    QString loadBefore;
    QString loadAfter;
};

std::int64_t monotonicNs()
{
    // On the steady clock, so it can be compared with the tracer's ts values.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// GStreamer's latency tracer, per element: "element-latency, ..., element=(string)x264enc0,
// src=(string)src, time=(guint64)N, ts=(guint64)T;" with T on the monotonic clock.
std::map<QString, Summary> elementLatencies(const QString &path, std::int64_t fromNs, std::int64_t toNs)
{
    QFile file(path);
    std::map<QString, std::vector<double>> samples;
    // An absent or unreadable trace file gives no element figures.
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // Built once; the groups capture element, pad, latency in ns and timestamp.
    static const QRegularExpression line(QStringLiteral(
        R"(element-latency.*element=\(string\)([^,]+), src=\(string\)([^,]+), time=\(guint64\)(\d+), ts=\(guint64\)(\d+))"));
    while (!file.atEnd()) {
        const QString text = QString::fromUtf8(file.readLine());
        const QRegularExpressionMatch match = line.match(text);
        if (!match.hasMatch()) {
            continue;
        }
        const auto ts = match.captured(4).toLongLong();
        // Only lines inside the steady window count.
        if (ts < fromNs || ts > toNs) {
            continue;
        }
        // Keyed by element and pad joined with a dot; the latency is turned from ns into ms, so
        // 2500000 becomes 2.5.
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
    if (host.sender == Sender::Browser) {
        std::printf("  sender CPU, the sending browser and its helpers: %5.1f %% of one core\n", host.cpuShare * 100);
    } else {
        std::printf("  host CPU, this process:   %5.1f %% of one core   (target: under 70 %%)\n", host.cpuShare * 100);
    }
    // The pacer's painting and pushing shares mean something only when frames are painted in this
    // process.
    if (!options.x11) {
        std::printf("    of which painting the test picture %.1f %%, handing frames to the source %.1f %%\n",
                    host.paintShare * 100, host.pushShare * 100);
    }
    if (host.sender != Sender::Browser) {
        std::printf("    by thread name:");
        // At most eight thread groups, in the order byThreadName() returns them, each as a share
        // of the window's length.
        for (std::size_t i = 0; i < host.threads.size() && i < 8; ++i) {
            std::printf(" %s(x%d) %.1f %%;", qPrintable(host.threads[i].name), host.threads[i].threads,
                        host.threads[i].seconds / host.seconds * 100);
        }
        std::printf("\n");
    }
    // The browser and the pipeline pace themselves, so only the engine has a count of frames
    // handed over; under X11 that count comes from the capture service.
    if (host.sender != Sender::Engine) {
        // Paced by the sender itself: no count of frames handed over.
    } else if (options.x11) {
        std::printf("  frames handed to the engine: %5.1f fps\n", host.pushedFps);
    } else {
        std::printf("  frames pushed:            %5.1f fps, %lld due times missed\n", host.pushedFps, host.missedSlots);
    }
    if (host.capture) {
        const Summary grab = summarize(host.capture->paintedToGrabMs);
        const Summary engine = summarize(host.capture->paintedToEngineMs);
        const Summary call = summarize(host.capture->insideEngineCallMs);
        std::printf("  capture: painted -> grabbed median %.1f ms (p95 %.1f); painted -> handed to the engine median "
                    "%.1f ms (p95 %.1f); engine's capture() call median %.2f ms (p95 %.2f); %lld stamps unread\n",
                    grab.median, grab.p95, engine.median, engine.p95, call.median, call.p95, host.capture->unread);
        std::printf("  painter: %.1f frames painted a second, %lld due times missed; handed to the engine: %lld "
                    "pictures twice, %lld painted frames never (the painter's misses included)\n",
                    host.paintedFps, host.painterMissed, host.capture->repeats, host.capture->skipped);
    }
    if (host.browserCapturedFps) {
        std::printf("  the browser's screen capture delivered %.1f fps\n", *host.browserCapturedFps);
    }
    if (!host.browserStats.isEmpty()) {
        std::printf("  the browser sends %dx%d at %.0f fps, quality limited by: %s\n",
                    host.browserStats.value(QStringLiteral("frameWidth")).toInt(),
                    host.browserStats.value(QStringLiteral("frameHeight")).toInt(),
                    host.browserStats.value(QStringLiteral("framesPerSecond")).toDouble(),
                    qPrintable(host.browserStats.value(QStringLiteral("limitation")).toString()));
    }
    if (host.encodeMs) {
        std::printf("  encoder (%s) input -> output: mean %.1f ms per frame, %.1f frames encoded a second\n",
                    qPrintable(host.encoder), *host.encodeMs, host.encodedFps.value_or(0));
    }
    for (const auto &[name, summary] : host.elements) {
        // Elements with fewer than ten buffers in the window are not printed.
        if (summary.count >= 10) {
            std::printf("    tracer %-36s median %6.2f ms  p95 %6.2f ms  (%zu buffers)\n", qPrintable(name),
                        summary.median, summary.p95, summary.count);
        }
    }
    // viewerFigures() also gives nothing for a window of no length; the message names the common
    // case.
    if (!viewer) {
        std::printf("  viewer: fewer than two stats reports in the window\n");
        return;
    }
    std::printf("  viewer decoded:           %5.1f fps, slowest second %.1f fps, %.1f fps received   (target: steady "
                "%d fps)\n",
                viewer->framesPerSecond, viewer->lowestSecondFps, viewer->receivedFps, host.fps);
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
    // Everything goes to stderr: the reason, the engine's captured log, then the last 6000
    // characters of the browser's output when a browser is given.
    std::fprintf(stderr, "webrtc_bench: %s\n", what);
    for (const QString &line : log.messages(CapturingLog::Kind::Unified)) {
        std::fprintf(stderr, "  engine: %s\n", qPrintable(line));
    }
    if (viewer) {
        std::fprintf(stderr, "--- browser output (end)\n%s\n", qPrintable(viewer->output().right(6000)));
    }
    // Exit code 1; rejected options exit with 2 instead.
    return 1;
}

// What one sender, codec and rate is measured with; lives for the whole run.
struct Bench {
    // References to objects main() owns; the Bench is declared after them and so is destroyed
    // before them.
    const Options &options;
    RTCPeerConnectionFactory &factory;
    FakeRelay &relay;
    ChromiumViewer &viewer;
    ScreenPainter &painter;
    FramePacer &pacer;
    // Real capture: the screen painted by a child process at the rate measured, taken by the
    // capture service for ours, by ximagesrc or the sending browser for the others.
    QProcess &screenPainter;
    // Rate the child painter runs at; paintScreenAt() restarts the painter only when the rate
    // changes.
    int painterFps = 0;
    // The painter's counts so far (frames painted, due times it missed), from its last report.
    std::pair<long long, long long> painterCounts{0, 0};
    // Set only with X11 capture; null means frames come from the in-process pacer.
    vono::ScreenCaptureService *captureService = nullptr;
    ChromiumViewer &senderBrowser;
    // Run that relay messages are routed to; it is null between runs, so messages arriving then
    // are dropped.
    SenderRun *current = nullptr;
    // Counts up across every session of every measurement, so no two runs share a number.
    int runNumber = 0;
    QString traceFile;
};

// Reads the painter's reports (one a second: "painted N missed M") that arrived so far.
std::pair<long long, long long> painterCounts(Bench &bench)
{
    // readAllStandardOutput() consumes what it returns, so the counts are kept in Bench between
    // calls; the last matching line read wins.
    const QList<QByteArray> lines = bench.screenPainter.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        long long painted = 0;
        long long missed = 0;
        // Lines that do not match, such as a line cut in two by the read, are skipped.
        if (std::sscanf(line.constData(), "painted %lld missed %lld", &painted, &missed) == 2) {
            bench.painterCounts = {painted, missed};
        }
    }
    return bench.painterCounts;
}

bool paintScreenAt(Bench &bench, int fps)
{
    // Reused while it runs at the requested rate.
    if (bench.painterFps == fps && bench.screenPainter.state() == QProcess::Running) {
        return true;
    }
    if (bench.screenPainter.state() != QProcess::NotRunning) {
        // Waits up to 3 s for it to exit before starting a new one.
        bench.screenPainter.terminate(); // by its pid
        bench.screenPainter.waitForFinished(3000);
    }
    // Its stderr goes to ours, while stdout stays piped for painterCounts().
    bench.screenPainter.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Same executable in painter mode; main() recognizes the six-argument --paint-x11 form before
    // any other setup.
    bench.screenPainter.start(QCoreApplication::applicationFilePath(),
                              {QStringLiteral("--paint-x11"), QString::number(bench.options.width),
                               QString::number(bench.options.height), QString::number(fps),
                               QString::number(bench.options.scrollRows)});
    bench.painterFps = fps;
    // Counts restart with the new process.
    bench.painterCounts = {0, 0};
    return bench.screenPainter.waitForStarted(5000);
}

struct Measured {
    SetupPhases setup;
    HostFigures host;
    std::optional<ViewerFigures> viewer;
};

// Sets up --sessions sessions of `sender` one after the other and measures the last one steady.
// Returns why when it could not.
std::variant<Measured, QString> measure(Bench &bench, Sender sender, const QString &codec, int fps)
{
    const Options &options = bench.options;
    Measured measured;
    HostFigures &host = measured.host;
    host.sender = sender;
    host.fps = fps;
    // The painter runs at this rate before the first session starts.
    if (options.x11 && !paintScreenAt(bench, fps)) {
        return QStringLiteral("the screen painter did not start");
    }
    // The sending browser is started once and reused across measurements while its process id is
    // nonzero.
    if (sender == Sender::Browser && bench.senderBrowser.processId() == 0) {
        if (!bench.senderBrowser.startScreenSharing(senderPage(bench.relay.port())) ||
            !waitUntil([&] { return bench.relay.isSignalConnected(SenderSession, QStringLiteral("client")); }, 30'000)) {
            return QStringLiteral("the sender page did not connect to the relay: ") +
                   bench.senderBrowser.output().right(3000);
        }
    }
    // The capture service gets this rate and the larger side before the sessions start; --nv12
    // picks ColorMode::accurate, otherwise standard420.
    if (sender == Sender::Engine && bench.captureService) {
        vono::StreamQualitySettings settings;
        settings.maxDimension = std::max(options.width, options.height);
        settings.fps = fps;
        settings.colorMode = options.nv12 ? vono::StreamQualitySettings::ColorMode::accurate
                                          : vono::StreamQualitySettings::ColorMode::standard420;
        QCoro::waitFor(bench.captureService->applyQualitySettings(settings, false));
    }
    for (int number = 1; number <= options.sessions; ++number) {
        // Each session gets a new run number, so viewer messages left over from the previous
        // session are ignored.
        const SenderRun::Setup setup{Session, ++bench.runNumber, options.maxKbps * 1000, options.width, options.height,
                                     fps, codec};
        std::unique_ptr<SenderRun> run;
        EngineRun *engineRun = nullptr;
        switch (sender) {
        case Sender::Engine:
            run = std::make_unique<EngineRun>(bench.factory, bench.relay, setup);
            // Kept to reach the engine-only members; it stays null for the other senders.
            engineRun = static_cast<EngineRun *>(run.get());
            break;
        case Sender::Pipeline:
            run = std::make_unique<PipelineRun>(bench.relay, setup);
            break;
        case Sender::Browser:
            run = std::make_unique<BrowserRun>(bench.relay, setup, SenderSession);
            break;
        }
        bench.current = run.get();
        // Runs on every exit from the iteration, the early returns included. It stops capture,
        // detaches the pacer and clears `current`, then destroys the run, which sends bye, and
        // then pauses.
        const auto endRun = qScopeGuard([&] {
            if (bench.captureService && engineRun) {
                QCoro::waitFor(bench.captureService->stop());
            }
            bench.pacer.setSource(nullptr);
            bench.current = nullptr;
            run.reset();
            // Lets the viewer close its side before the next offer.
            runFor(300);
        });
        // The offer goes out first; capture or the pacer feeds the engine's source only
        // afterwards.
        run->start();
        std::shared_ptr<StampedSource> stamped;
        if (engineRun && bench.captureService) {
            // Wraps the engine's source so each captured frame is read for its stamp before the
            // engine gets it.
            stamped = std::make_shared<StampedSource>(engineRun->source(), ScreenPainter::StampBits,
                                                      bench.painter.stampBlock());
            if (!QCoro::waitFor(bench.captureService->start(stamped))) {
                return QStringLiteral("capture did not start: ") + bench.captureService->state().message;
            }
            engineRun->captureStarted();
        } else if (engineRun) {
            bench.pacer.setSource(engineRun->source());
        }
        // Either a first frame or a failure ends the wait; running out of time is reported as no
        // frame shown.
        if (!waitUntil([&] { return run->hasFirstFrame() || !run->failure().isEmpty(); }, 20'000)) {
            return QStringLiteral("session %1: no frame shown within 20 s").arg(number);
        }
        if (!run->failure().isEmpty()) {
            return QStringLiteral("session %1: %2").arg(number).arg(run->failure());
        }
        // Every session but the last counts only toward setup times.
        if (number < options.sessions) {
            // The timeline is complete with the first stats report, a second after the first frame.
            waitUntil([&] { return !run->statsReports().empty(); }, 3'000);
            measured.setup.add(*run, number);
            continue;
        }
        // Nothing during the warm-up enters any figure below.
        runFor(options.warmupSeconds * 1000);
        // Each cumulative counter is read right before the window and again right after, and the
        // figures are the differences.
        const auto encoderFrom = QCoro::waitFor(run->encoderCounters());
        const qint64 forwardedFrom = bench.captureService ? bench.captureService->counters().forwardedFrameCount : 0;
        if (stamped) {
            // Discards the stages collected during the warm-up.
            stamped->take();
        }
        const auto paintedFrom = options.x11 ? painterCounts(bench) : std::pair<long long, long long>{};
        QElapsedTimer paintedElapsed;
        paintedElapsed.start();
        const qint64 browserPid = bench.senderBrowser.processId();
        const auto *browserRun = sender == Sender::Browser ? static_cast<BrowserRun *>(run.get()) : nullptr;
        const QJsonObject browserFrom = browserRun ? browserRun->senderStats() : QJsonObject();
        // For the browser sender, the CPU of the browser's process tree; otherwise this process's
        // own.
        const auto senderSeconds = [&](const ProcessCpu::Sample &self) {
            return sender == Sender::Browser ? ProcessCpu::treeSeconds(browserPid) : self.processSeconds;
        };
        host.loadBefore = loadAverage();
        const std::int64_t fromNs = monotonicNs();
        const ProcessCpu::Sample cpuFrom = ProcessCpu::take();
        const double senderFrom = senderSeconds(cpuFrom);
        const FramePacer::Counters pacerFrom = bench.pacer.counters();
        // Wall clock, used to pick the viewer's reports by their "at".
        const qint64 fromMs = QDateTime::currentMSecsSinceEpoch();
        QElapsedTimer elapsed;
        elapsed.start();
        runFor(options.seconds * 1000);
        const ProcessCpu::Sample cpuTo = ProcessCpu::take();
        const double senderTo = senderSeconds(cpuTo);
        const FramePacer::Counters pacerTo = bench.pacer.counters();
        // The window's own elapsed time divides every rate; 3.2 CPU seconds over 10.0 s give a
        // cpuShare of 0.32.
        host.seconds = double(elapsed.nsecsElapsed()) / 1e9;
        const qint64 toMs = QDateTime::currentMSecsSinceEpoch();
        host.cpuShare = (senderTo - senderFrom) / host.seconds;
        host.paintShare = std::chrono::duration<double>(pacerTo.paintCpu - pacerFrom.paintCpu).count() / host.seconds;
        host.pushShare = std::chrono::duration<double>(pacerTo.pushCpu - pacerFrom.pushCpu).count() / host.seconds;
        host.pushedFps = double(pacerTo.frames - pacerFrom.frames) / host.seconds;
        host.missedSlots = pacerTo.missed - pacerFrom.missed;
        host.threads = ProcessCpu::byThreadName(cpuFrom, cpuTo);
        const std::int64_t toNs = monotonicNs();
        host.loadAfter = loadAverage();
        // With the capture service, the frames it forwarded replace the pacer's count, since the
        // pacer does not run under X11.
        if (bench.captureService && engineRun) {
            host.pushedFps = double(bench.captureService->counters().forwardedFrameCount - forwardedFrom) / host.seconds;
        }
        if (stamped) {
            host.capture = stamped->take();
        }
        if (options.x11) {
            // The painter reports once a second: its counts lag by up to a second at either end.
            const auto paintedTo = painterCounts(bench);
            // Divided by the painter's own timer, which started when the first counts were read.
            host.paintedFps = double(paintedTo.first - paintedFrom.first) / (double(paintedElapsed.nsecsElapsed()) / 1e9);
            host.painterMissed = paintedTo.second - paintedFrom.second;
        }
        const auto encoderTo = QCoro::waitFor(run->encoderCounters());
        // Needs both readings and at least one frame between them; 300 more frames and 4.5 s more
        // encode time give 15 ms per frame, and over 10 s that is 30 fps.
        if (encoderFrom && encoderTo && encoderTo->framesEncoded > encoderFrom->framesEncoded) {
            host.encodeMs = (encoderTo->totalEncodeTimeS - encoderFrom->totalEncodeTimeS) * 1000 /
                            (encoderTo->framesEncoded - encoderFrom->framesEncoded);
            host.encoder = encoderTo->encoder;
            host.encodedFps = (encoderTo->framesEncoded - encoderFrom->framesEncoded) / host.seconds;
        }
        if (browserRun) {
            host.browserStats = browserRun->senderStats();
            const auto field = [](const QJsonObject &report, const char *name) {
                // -1 marks a missing field, so the captured rate is computed only when both
                // reports have it.
                return report.value(QLatin1String(name)).toDouble(-1);
            };
            // Uses the browser reports' own times, not the host window.
            const double reportSeconds = (field(host.browserStats, "at") - field(browserFrom, "at")) / 1000;
            if (field(browserFrom, "capturedFrames") >= 0 && field(host.browserStats, "capturedFrames") >= 0 &&
                reportSeconds > 0) {
                host.browserCapturedFps =
                    (field(host.browserStats, "capturedFrames") - field(browserFrom, "capturedFrames")) / reportSeconds;
            }
        }
        if (options.stages) {
            host.elements = elementLatencies(bench.traceFile, fromNs, toNs);
        }
        // The reports received so far are narrowed to the window by their "at".
        measured.viewer = viewerFigures(run->statsReports(), fromMs, toMs);
        // A failure during the steady window discards the whole measurement.
        if (!run->failure().isEmpty()) {
            return QStringLiteral("steady session: %1").arg(run->failure());
        }
        // The last session's setup times are added only after its steady part.
        measured.setup.add(*run, number);
    }
    return measured;
}

CompareCell compareCell(const Measured &measured, Sender sender, const QString &codec, int fps, int round)
{
    CompareCell cell;
    cell.sender = senderName(sender);
    cell.codec = codec;
    cell.fps = fps;
    cell.round = round;
    const HostFigures &host = measured.host;
    cell.cpuShare = host.cpuShare * 100;
    // The first field of each load string, the 1-minute average, is shown as before-after.
    cell.load = host.loadBefore.section(QLatin1Char(' '), 0, 0) + QStringLiteral("-") +
                host.loadAfter.section(QLatin1Char(' '), 0, 0);
    // samples.back() holds firstFrame's samples: the median over all sessions that reached it.
    cell.offerToFirstFrameMs = summarize(measured.setup.samples.back()).median;
    if (const auto &viewer = measured.viewer) {
        cell.receivedFps = viewer->receivedFps;
        cell.decodedFps = viewer->framesPerSecond;
        cell.slowestSecondFps = viewer->lowestSecondFps;
        cell.width = viewer->width;
        cell.height = viewer->height;
        cell.megabits = viewer->bitsPerSecond / 1e6;
        cell.glassToGlassMs = viewer->glassToGlassMs;
        cell.hostPartMs = viewer->untilReceivedMs;
    } else {
        // All viewer fields of the cell stay at their defaults.
        cell.failure = QStringLiteral("fewer than two viewer reports in the steady window");
    }
    if (host.capture) {
        const double grab = summarize(host.capture->paintedToGrabMs).median;
        cell.paintedToGrabMs = grab;
        // A difference of two medians, not a median of per-frame differences.
        cell.grabToEngineMs = summarize(host.capture->paintedToEngineMs).median - grab;
        cell.engineCallMs = summarize(host.capture->insideEngineCallMs).median;
    }
    cell.paintedFps = host.paintedFps;
    cell.encodeMs = host.encodeMs;
    cell.encoder = host.encoder;
    cell.qualityLimitation = host.browserStats.value(QStringLiteral("limitation")).toString();
    cell.capturedFps = host.browserCapturedFps;
    return cell;
}

} // namespace

int main(int argc, char **argv)
{
    platform::crypto::keepStateUntilExit(); // before the engine's threads can use OpenSSL
    // The child process that paints the screen (see X11Painter.h).
    if (argc == 6 && std::strcmp(argv[1], "--paint-x11") == 0) {
        // Painter child mode returns here and never reaches the Qt or engine setup below.
        return runX11Painter(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    }
    // Before anything can start a thread.
    const NetworkIsolation isolation = enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    const auto options = parseOptions(app);
    if (!options) {
        // Exit code 2 for rejected options.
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
        // Set in the environment before the GStreamer library is set up below; elementLatencies()
        // reads the file back.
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

    QStringList senders;
    for (const Sender sender : options->senders) {
        senders << senderName(sender);
    }
    QStringList rates;
    for (const int fps : options->rates) {
        rates << QString::number(fps);
    }
    std::printf("WebRTC bench: %dx%d at %s fps, %s, sent by %s, %s, max %d kbit/s, viewer's H.264 level %s; %d sessions, "
                "then %d s steady after %d s; %d round(s); %s; %d CPUs\n",
                options->width, options->height, qPrintable(rates.join(u',')), qPrintable(options->codecs.join(u',')),
                qPrintable(senders.join(u',')),
                options->x11 ? (options->nv12 ? "X11 capture (ours to NV12)" : "X11 capture (ours to BGRA)")
                             : "painted in process",
                options->maxKbps, options->h264Level.isEmpty() ? "its own" : qPrintable(options->h264Level),
                options->sessions, options->seconds, options->warmupSeconds, options->rounds,
                isolation == NetworkIsolation::Private ? "private network namespace (lo only)"
                                                       : "machine's own network namespace (not root), 127.0.0.1 only",
                QThread::idealThreadCount());

    ScreenPainter painter(options->width, options->height, options->scrollRows);
    ChromiumViewer viewer;
    ChromiumViewer senderBrowser;
    QProcess screenPainter;
    XcbDisplayLayout layout;
    XcbScreenCapture screenCapture;
    FakeDefaults defaults;
    SystemClock clock;
    CapturingLog captureLog;
    std::unique_ptr<vono::ScreenCaptureService> captureService;
    // Exists only with X11 capture; without it, Bench gets null and the pacer feeds the engine.
    if (options->x11) {
        captureService = std::make_unique<vono::ScreenCaptureService>(layout, screenCapture, defaults, clock, captureLog,
                                                                      vono::Constants::appIdentifier());
    }
    // Stops the child painter on every return from main().
    const auto stopPainter = qScopeGuard([&] {
        if (screenPainter.state() != QProcess::NotRunning) {
            screenPainter.terminate(); // by its pid
            screenPainter.waitForFinished(3000);
        }
    });
    // The viewer page has to join the relay before any offer can reach it.
    if (!viewer.start(viewerPage(relay.port(), painter, *options)) ||
        !waitUntil([&] { return relay.isSignalConnected(Session, QStringLiteral("client")); }, 30'000)) {
        return fail("the viewer page did not connect to the relay", &viewer, log);
    }

    // Starts at the first rate; with X11 the pacer is never started, and each run only detaches
    // it.
    FramePacer pacer(painter, options->rates.front());
    if (!options->x11) {
        pacer.start();
    }
    // Painter rate 0, so the first measure() under X11 starts the painter.
    Bench bench{*options, *factory, relay, viewer, painter, pacer, screenPainter, 0, {0, 0}, captureService.get(), senderBrowser,
                nullptr, 0, traceFile};
    // Routes each relay message to the current run by session; text that does not parse as a JSON
    // object gives an empty object.
    QObject::connect(&relay, &FakeRelay::signalFrameReceived, [&](const QString &session, const QString &, const QString &text) {
        if (!bench.current) {
            return;
        }
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        if (session == Session) {
            bench.current->fromViewer(message);
        } else if (session == SenderSession) {
            bench.current->fromSenderPage(message);
        }
    });

    // Alternating: every sender in turn for each codec and rate, then the next round.
    std::vector<CompareCell> cells;
    // The tables so far, after every round: a run cut short still leaves its finished rounds.
    const auto printTables = [&](int rounds) {
        // A single measurement prints no comparison tables.
        if (options->cells() <= 1) {
            return;
        }
        const QString machine = QStringLiteral("%1, %2 CPUs, %3x%4 painted at the rate measured, max %5 kbit/s, "
                                               "viewer's H.264 level %6; %7 s steady after %8 s, last of %9 sessions; "
                                               "load: 1-minute load average before-after the window")
                                    .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'")))
                                    .arg(QThread::idealThreadCount())
                                    .arg(options->width)
                                    .arg(options->height)
                                    .arg(options->maxKbps)
                                    .arg(options->h264Level.isEmpty() ? QStringLiteral("its own") : options->h264Level)
                                    .arg(options->seconds)
                                    .arg(options->warmupSeconds)
                                    .arg(options->sessions);
        std::printf("\nAfter %d of %d round(s):\n%s", rounds, options->rounds, qPrintable(compareTables(cells, machine)));
        std::fflush(stdout);
    };
    for (int round = 1; round <= options->rounds; ++round) {
        for (const int fps : options->rates) {
            for (const QString &codec : options->codecs) {
                for (const Sender sender : options->senders) {
                    // Senders vary innermost, so every sender is measured at one codec and rate
                    // before the next combination.
                    std::printf("\n=== %s, %s, %d fps, round %d of %d\n", qPrintable(senderName(sender)), qPrintable(codec),
                                fps, round, options->rounds);
                    // Describes the pipeline from a setup holding just the rate, codec and cap.
                    if (sender == Sender::Pipeline) {
                        std::printf("  %s\n", qPrintable(PipelineRun::description(SenderRun::Setup{
                                                  {}, 0, options->maxKbps * 1000, 0, 0, fps, codec})));
                    }
                    std::fflush(stdout);
                    auto result = measure(bench, sender, codec, fps);
                    if (const QString *why = std::get_if<QString>(&result)) {
                        // With a single cell, a failure ends the program with its diagnostics;
                        // otherwise it becomes a failed cell and the remaining ones go on.
                        if (options->cells() == 1) {
                            return fail(qPrintable(*why), sender == Sender::Browser ? &senderBrowser : &viewer, log);
                        }
                        std::printf("  failed: %s\n", qPrintable(*why));
                        CompareCell cell;
                        cell.sender = senderName(sender);
                        cell.codec = codec;
                        cell.fps = fps;
                        cell.round = round;
                        cell.failure = *why;
                        cells.push_back(cell);
                        continue;
                    }
                    const Measured &measured = std::get<Measured>(result);
                    measured.setup.print();
                    printSteady(*options, measured.host, measured.viewer);
                    cells.push_back(compareCell(measured, sender, codec, fps, round));
                    std::fflush(stdout);
                }
            }
        }
        printTables(round);
    }
    // The engine's log is printed once, after all rounds.
    const QStringList engineLines = log.messages(CapturingLog::Kind::Unified);
    if (!engineLines.isEmpty()) {
        std::printf("\nEngine log:\n  %s\n", qPrintable(engineLines.join(QStringLiteral("\n  "))));
    }
    senderBrowser.stop();
    viewer.stop();
    if (options->stages) {
        // The trace file exists only with --stages, so only then is it removed.
        QFile::remove(traceFile);
    }
    return 0;
}
