// A whole host session (tests/e2e/SessionRig: everything real but the relay) against headless
// Chromium, on loopback, in a network namespace of its own when run as root. Prints:
//   session start: from coordinator.start(sessionId) to the viewer's first decoded frame, over
//                  --sessions sessions on one viewer page, with the offer's departure between;
//   input latency: --moves mouse-move events sent by the page at --rate per second; for each,
//                  from the page's wall clock at sending (performance.timeOrigin + now()) to the
//                  motion's arrival at the receiver window in this process's event loop, and
//                  the part up to the control channel handing it to the host.
// Run it inside the test desktop:
//   tests/env/desktop-env --display dual --wm -- build/bench/session/session_bench
#include "PrivateNetwork.h"
#include "SessionRig.h"

#include "Platform/Crypto/Crypto.h"
#include "Platform/WebRTC/RTCDataChannel.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QJsonDocument>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

namespace {

double wallClockMs()
{
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return double(std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count()) / 1000.0;
}

// Nearest rank: the smallest sample with at least `fraction` of them at or below it.
double percentile(std::vector<double> samples, double fraction)
{
    if (samples.empty())
        return std::nan("");
    std::sort(samples.begin(), samples.end());
    const auto rank = std::size_t(std::ceil(fraction * double(samples.size())));
    return samples[std::max<std::size_t>(rank, 1) - 1];
}

void printRow(const char *what, const std::vector<double> &samples)
{
    std::printf("  %-34s n=%-5zu median %8.2f ms   p95 %8.2f ms   p99 %8.2f ms   max %8.2f ms\n", what,
                samples.size(), percentile(samples, 0.5), percentile(samples, 0.95), percentile(samples, 0.99),
                samples.empty() ? std::nan("") : *std::max_element(samples.begin(), samples.end()));
}

struct Options {
    int sessions = 10;
    int moves = 3000;
    int rate = 200;
};

std::optional<Options> parseOptions(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Session start and input latency of a whole host session."));
    parser.addHelpOption();
    const QCommandLineOption sessions(QStringLiteral("sessions"), QStringLiteral("Sessions started one after another."),
                                      QStringLiteral("n"), QStringLiteral("10"));
    const QCommandLineOption moves(QStringLiteral("moves"), QStringLiteral("Mouse moves sent by the viewer."),
                                   QStringLiteral("n"), QStringLiteral("3000"));
    const QCommandLineOption rate(QStringLiteral("rate"), QStringLiteral("Mouse moves per second."), QStringLiteral("n"),
                                  QStringLiteral("200"));
    parser.addOptions({sessions, moves, rate});
    parser.process(app);
    Options options{parser.value(sessions).toInt(), parser.value(moves).toInt(), parser.value(rate).toInt()};
    if (options.sessions < 1 || options.moves < 1 || options.moves > 100'000 || options.rate < 1 || options.rate > 1000) {
        std::fprintf(stderr, "--sessions, --moves (up to 100000) and --rate (up to 1000) take positive numbers\n");
        return std::nullopt;
    }
    return options;
}

int reportsOf(const SessionRig &rig, const char *event)
{
    return int(rig.reports(QString::fromLatin1(event)).size());
}

// Starts `count` sessions one after another on the viewer that waits on the session's
// signalling; each but the last is ended again. Returns false when one did not come up.
bool measureSessionStarts(SessionRig &rig, int count)
{
    std::vector<double> toOffer;
    std::vector<double> toFirstFrame;
    double offerSentAt = 0;
    const auto offers = QObject::connect(&rig.relay(), &FakeRelay::signalFrameReceived,
                     [&](const QString &, const QString &role, const QString &text) {
                         if (role == QLatin1String("host") &&
                             QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("type")) == QLatin1String("offer"))
                             offerSentAt = wallClockMs();
                     });
    for (int i = 0; i < count; ++i) {
        const int framesBefore = reportsOf(rig, "frame");
        offerSentAt = 0;
        const double startedAt = wallClockMs();
        rig.startSession();
        if (!SessionRig::waitUntil([&] { return reportsOf(rig, "frame") > framesBefore; }, SessionRig::WaitMs)) {
            std::fprintf(stderr, "session %d: no frame at the viewer\n%s\n", i + 1, qPrintable(rig.diagnostics().right(8000)));
            QObject::disconnect(offers);
            return false;
        }
        const double frameAt = rig.reports(QStringLiteral("frame")).back().value(QStringLiteral("at")).toDouble();
        toFirstFrame.push_back(frameAt - startedAt);
        toOffer.push_back(offerSentAt - startedAt);
        if (i + 1 < count) {
            const int leftBefore = reportsOf(rig, "peer_left");
            rig.endSession();
            SessionRig::waitUntil([&] { return reportsOf(rig, "peer_left") > leftBefore; }, SessionRig::WaitMs);
        }
    }
    QObject::disconnect(offers);
    std::printf("session start (%d sessions):\n", count);
    printRow("start -> offer sent", toOffer);
    printRow("start -> first frame at viewer", toFirstFrame);
    return true;
}

bool measureInputLatency(SessionRig &rig, const Options &options)
{
    if (!SessionRig::waitUntil([&] {
            return rig.coordinator().state() == vono::SessionCoordinator::State::connected() &&
                   rig.coordinator().inputChannel() &&
                   rig.coordinator().inputChannel()->readyState() == platform::RTCDataChannelState::Open &&
                   reportsOf(rig, "channel_open") >= options.sessions;
        }, SessionRig::WaitMs)) {
        std::fprintf(stderr, "the last session's control channel did not open\n");
        return false;
    }
    const quint32 display = *rig.capture().activeDisplayID();
    if (!rig.pointerArrives(display, QPointF(0.5, 0.5))) {
        std::fprintf(stderr, "the pointer never reached the receiver\n");
        return false;
    }

    // Move i goes to pixel (Left + i % Columns, Top + i / Columns) of the monitor: one pixel each,
    // never the same twice, so every motion tells which message caused it.
    constexpr int Left = 100;
    constexpr int Top = 100;
    constexpr int Columns = 1600;
    const QRectF bounds = rig.display(display).bounds;
    std::vector<double> sentAt(std::size_t(options.moves), std::nan(""));
    std::vector<double> atHost(std::size_t(options.moves), std::nan(""));
    std::vector<double> atWindow(std::size_t(options.moves), std::nan(""));

    ReceiverWindow &window = rig.receiver(display);
    window.setKeepsPointerHistory(false);
    window.setOnPointer([&](const ReceiverWindow::Pointer &pointer) {
        if (pointer.type != QEvent::MouseMove)
            return;
        const int column = pointer.global.x() - int(bounds.x()) - Left;
        const int row = pointer.global.y() - int(bounds.y()) - Top;
        const long index = long(row) * Columns + column;
        if (column < 0 || column >= Columns || row < 0 || index >= options.moves || !std::isnan(atWindow[std::size_t(index)]))
            return;
        atWindow[std::size_t(index)] = pointer.arrivedMs;
    });
    // After the coordinator's own handler (connected first): the time it has posted the motion.
    const auto messages = QObject::connect(rig.coordinator().inputChannel().get(), &platform::RTCDataChannel::messageReceived,
                     [&](const platform::RTCDataBuffer &buffer) {
                         const double now = wallClockMs();
                         const QJsonObject message = QJsonDocument::fromJson(buffer.data).object();
                         const int seq = message.value(QStringLiteral("seq")).toInt(-1);
                         if (seq < 0 || seq >= options.moves)
                             return;
                         sentAt[std::size_t(seq)] = message.value(QStringLiteral("sentAt")).toDouble();
                         atHost[std::size_t(seq)] = now;
                     });

    const double step = 1.0 / bounds.width();
    rig.command({{QStringLiteral("moves"),
                  QJsonObject{{QStringLiteral("count"), options.moves},
                              {QStringLiteral("intervalMs"), 1000.0 / options.rate},
                              {QStringLiteral("x0"), (Left + 0.5) / bounds.width()},
                              {QStringLiteral("y0"), (Top + 0.5) / bounds.height()},
                              {QStringLiteral("stepX"), step},
                              {QStringLiteral("stepY"), 1.0 / bounds.height()},
                              {QStringLiteral("columns"), Columns}}}});
    const int waitMs = options.moves * 1000 / options.rate * 3 + SessionRig::WaitMs;
    const bool sent = SessionRig::waitUntil([&] { return reportsOf(rig, "moves_done") > 0; }, waitMs);
    // The last motions may still be on their way.
    SessionRig::waitUntil([&] { return !sent || !std::isnan(atWindow.back()); }, 2000);
    // The handlers refer to this function's vectors.
    QObject::disconnect(messages);
    window.setOnPointer({});
    window.setKeepsPointerHistory(true);
    if (!sent) {
        std::fprintf(stderr, "the viewer did not finish sending\n");
        return false;
    }

    std::vector<double> total;
    std::vector<double> toHost;
    std::vector<double> hostToWindow;
    int lost = 0;
    for (std::size_t i = 0; i < atWindow.size(); ++i) {
        if (std::isnan(sentAt[i]) || std::isnan(atWindow[i])) {
            ++lost;
            continue;
        }
        total.push_back(atWindow[i] - sentAt[i]);
        toHost.push_back(atHost[i] - sentAt[i]);
        hostToWindow.push_back(atWindow[i] - atHost[i]);
    }
    std::printf("input latency (%d moves at %d/s, %d without a matching motion event):\n", options.moves, options.rate,
                lost);
    printRow("viewer send -> receiver window", total);
    printRow("viewer send -> host handled it", toHost);
    printRow("host handled -> receiver window", hostToWindow);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    platform::crypto::keepStateUntilExit(); // before the engine's threads can use OpenSSL
    // Before any thread exists: the namespace applies to the calling thread and its children.
    const NetworkIsolation isolation = enterPrivateNetwork();
    QApplication app(argc, argv);
    const auto options = parseOptions(app);
    if (!options)
        return 2;
    if (isolation == NetworkIsolation::LoopbackDown) {
        std::fprintf(stderr, "could not bring up lo in the private network namespace\n");
        return 1;
    }
    std::printf("network: %s\n", isolation == NetworkIsolation::Private ? "private namespace (lo only)"
                                                                        : "the machine's own (loopback addresses only)");

    SessionRig rig;
    if (const QString problem = rig.prepare(); !problem.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(problem));
        return 1;
    }
    // A still desktop sends no frame after the first one, which goes out before the viewer is
    // connected; a change every frame interval lets the first frame after connecting come at once.
    rig.setTickInterval(33);
    if (const QString problem = rig.startViewer(); !problem.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(problem));
        return 1;
    }
    if (!measureSessionStarts(rig, options->sessions) || !measureInputLatency(rig, *options))
        return 1;
    return 0;
}
