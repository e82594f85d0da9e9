// A viewer flooding the control channel, played against the engine's data-channel hand-off
// (GstRTCDataChannel over a real webrtcbin channel): a thread emits the channel's message signal
// as webrtcbin's SCTP thread does, as fast as it can, while the main thread handles what arrives
// the way the session does (parse, then a little work per input event). Probes posted to the
// main thread every millisecond from another thread measure how long its queue makes work wait;
// a 1 ms timer measures how late timers fire. "per-message posts" replays the hand-off the host
// had before (one queued call per message), for comparison.
//
// Prints, per scenario: messages offered and handled per second, merged or dropped, probe delay
// and timer lateness (median, p99, max), and how much resident memory grew.
#include "Platform/Crypto/Crypto.h"
#include "Platform/WebRTC/GstRTCDataChannel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

double percentile(std::vector<double> samples, double fraction)
{
    if (samples.empty())
        return std::nan("");
    std::sort(samples.begin(), samples.end());
    const auto rank = std::size_t(std::ceil(fraction * double(samples.size())));
    return samples[std::max<std::size_t>(rank, 1) - 1];
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

bool isMouseMove(const RTCDataBuffer &buffer)
{
    const QJsonDocument document = QJsonDocument::fromJson(buffer.data);
    return !buffer.isBinary && document.isObject()
        && document.object().value(QLatin1StringView("type")) == QLatin1StringView("mouse-move");
}

struct Scenario {
    const char *name;
    bool perMessagePosts; // the old hand-off
    int keyEvery;         // every n-th message is a key event (0: none)
    int payloadBytes;     // padding inside each message
};

struct Figures {
    qint64 offered = 0;
    qint64 handled = 0;
    qint64 dropped = 0;
    std::vector<double> probeMs;
    std::vector<double> timerLateMs;
    long rssGrowthKiB = 0;
};

// What the session does with a message: parse it, then inject (a few microseconds of work).
void handle(const RTCDataBuffer &buffer, Figures &figures)
{
    const QJsonDocument document = QJsonDocument::fromJson(buffer.data);
    if (document.isObject()) {
        QElapsedTimer work;
        work.start();
        while (work.nsecsElapsed() < 3'000) {
        }
    }
    ++figures.handled;
}

Figures run(const Scenario &scenario, double seconds)
{
    GstElement *webrtcbin = gst_element_factory_make("webrtcbin", nullptr);
    gst_element_set_state(webrtcbin, GST_STATE_READY);
    GstWebRTCDataChannel *raw = nullptr;
    g_signal_emit_by_name(webrtcbin, "create-data-channel", "vono-input", nullptr, &raw);
    Figures figures;
    if (!raw) {
        std::fprintf(stderr, "webrtcbin gave no data channel (gstreamer1.0-nice and -plugins-bad needed)\n");
        gst_element_set_state(webrtcbin, GST_STATE_NULL);
        gst_object_unref(webrtcbin);
        return figures;
    }
    auto channel = std::make_unique<GstRTCDataChannel>(raw);
    channel->setMergeRule(&isMouseMove);
    QObject::connect(channel.get(), &RTCDataChannel::messageReceived,
                     [&figures](const RTCDataBuffer &buffer) { handle(buffer, figures); });
    QObject::connect(channel.get(), &RTCDataChannel::messagesDropped,
                     [&figures](qint64 count) { figures.dropped += count; });

    const QByteArray padding(scenario.payloadBytes, 'p');
    std::vector<QByteArray> messages;
    for (int i = 0; i < 64; ++i) {
        QJsonObject message = scenario.keyEvery > 0 && i % scenario.keyEvery == 0
                                  ? QJsonObject{{"type", i % 2 ? "key-up" : "key-down"}, {"keyCode", 0}}
                                  : QJsonObject{{"type", "mouse-move"}, {"x", i / 64.0}, {"y", 0.5}};
        if (!padding.isEmpty())
            message.insert(QStringLiteral("pad"), QString::fromLatin1(padding));
        messages.push_back(QJsonDocument(message).toJson(QJsonDocument::Compact));
    }

    const long rssBefore = residentKiB();
    std::atomic<bool> stop = false;
    QElapsedTimer clock;
    clock.start();

    // The viewer: as fast as the "SCTP thread" can emit.
    std::thread flood([&] {
        qint64 n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const QByteArray &text = messages[std::size_t(n % 64)];
            if (scenario.perMessagePosts) {
                RTCDataBuffer buffer{text, false};
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [buffer, &figures] { handle(buffer, figures); }, Qt::QueuedConnection);
            } else {
                g_signal_emit_by_name(raw, "on-message-string", text.constData());
            }
            ++n;
        }
        figures.offered = n;
    });
    // Probes: how long work posted to the main thread now waits for its turn.
    std::thread prober([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            const qint64 sent = clock.nsecsElapsed();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [sent, &clock, &figures] { figures.probeMs.push_back(double(clock.nsecsElapsed() - sent) / 1e6); },
                Qt::QueuedConnection);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    qint64 lastTick = clock.nsecsElapsed();
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        figures.timerLateMs.push_back(std::max(0.0, double(now - lastTick) / 1e6 - 1.0));
        lastTick = now;
    });
    ticker.start(1);

    QElapsedTimer phase;
    phase.start();
    while (phase.elapsed() < qint64(seconds * 1000))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    stop = true;
    flood.join();
    prober.join();
    ticker.stop();
    figures.rssGrowthKiB = residentKiB() - rssBefore;
    // What is still queued is not counted, but it must run before `figures` goes: the channel
    // goes first (its pending delivery then does nothing), the old hand-off's calls all run.
    channel.reset();
    const qint64 handledInTime = figures.handled;
    const std::size_t probesInTime = figures.probeMs.size();
    QElapsedTimer drain;
    drain.start();
    while (drain.elapsed() < 200 || (scenario.perMessagePosts && figures.handled < figures.offered))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    figures.handled = handledInTime;
    figures.probeMs.resize(probesInTime);
    gst_object_unref(raw);
    gst_element_set_state(webrtcbin, GST_STATE_NULL);
    gst_object_unref(webrtcbin);
    return figures;
}

void print(const Scenario &scenario, const Figures &f, double seconds)
{
    std::printf("%s\n", scenario.name);
    std::printf("  offered %9.0f msg/s   handled %9.0f msg/s   dropped %lld   merged or still queued %lld\n",
                double(f.offered) / seconds, double(f.handled) / seconds, static_cast<long long>(f.dropped),
                static_cast<long long>(f.offered - f.handled - f.dropped));
    std::printf("  probe delay    median %8.2f ms  p99 %8.2f ms  max %8.2f ms  (n=%zu)\n", percentile(f.probeMs, 0.5),
                percentile(f.probeMs, 0.99),
                f.probeMs.empty() ? std::nan("") : *std::max_element(f.probeMs.begin(), f.probeMs.end()),
                f.probeMs.size());
    std::printf("  1 ms timer     late median %5.2f ms  p99 %8.2f ms  max %8.2f ms  (n=%zu)\n",
                percentile(f.timerLateMs, 0.5), percentile(f.timerLateMs, 0.99),
                f.timerLateMs.empty() ? std::nan("") : *std::max_element(f.timerLateMs.begin(), f.timerLateMs.end()),
                f.timerLateMs.size());
    std::printf("  resident memory grew by %ld KiB\n", f.rssGrowthKiB);
}

} // namespace

int main(int argc, char **argv)
{
    platform::crypto::keepStateUntilExit(); // before the engine's threads can use OpenSSL
    gst_init(&argc, &argv);
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const Scenario scenarios[] = {
        {"pointer moves, bounded inbox", false, 0, 0},
        {"pointer moves, per-message posts (before)", true, 0, 0},
        {"keys and moves (1 in 4 a key), bounded inbox", false, 4, 0},
        {"keys and moves (1 in 4 a key), per-message posts (before)", true, 4, 0},
        {"200 KB messages, bounded inbox", false, 4, 200 * 1024},
        {"1 MB messages, bounded inbox (over the limit)", false, 4, 1024 * 1024},
    };
    // A second argument picks one scenario by its number (from 1).
    const int only = argc > 2 ? std::atoi(argv[2]) : 0;
    int number = 0;
    for (const Scenario &scenario : scenarios) {
        if (++number == only || only == 0)
            print(scenario, run(scenario, seconds), seconds);
    }
    return 0;
}
