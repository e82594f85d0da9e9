// How long the main loop stands still while the keyring takes its time. A 16 ms timer stands in
// for a window's repaints; each run reads one item from a Secret Service whose session opens
// `--delay` seconds late, once made on the main thread as the host used to (blocking) and once
// awaited (the ...Async call), and reports the longest gap between turns and the 99th percentile
// of the delay of every frame that fell due.
#include "KeyringControl.h"
#include "LoadAverage.h"
#include "NumberOptions.h"
#include "SlowSecretService.h"

#include "Platform/Keychain/SecretServiceKeychain.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;

namespace {

const KeychainQuery Query{QStringLiteral("com.example.stallbench"), QStringLiteral("token"), {}, {}};

struct Figures {
    double longestMs = 0;
    double p99Ms = 0;
    int status = 0;
};

double percentile(std::vector<double> samples, double fraction)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const auto index = std::size_t(fraction * double(samples.size() - 1) + 0.5);
    return samples[std::min(index, samples.size() - 1)];
}

double median(std::vector<double> samples) { return percentile(std::move(samples), 0.5); }

constexpr double FrameMs = 16;

// One run: a second of idle loop, the read, then a second more once it answered. Every frame
// that fell due counts with its delay, so one long gap weighs as the frames it swallowed.
Figures runOnce(SecretServiceKeychain &keychain, bool awaited)
{
    std::vector<double> gaps, delays;
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    QTimer frame;
    QObject::connect(&frame, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const double gap = double(now - last) / 1e6;
        gaps.push_back(gap);
        for (double due = FrameMs; due <= gap; due += FrameMs)
            delays.push_back(gap - due);
        last = now;
    });
    frame.start(int(FrameMs));

    Figures figures;
    bool answered = false;
    QEventLoop loop;
    QTimer::singleShot(1000, [&] {
        if (awaited) {
            [](SecretServiceKeychain &k, Figures &f, bool &done) -> QCoro::Task<> {
                const KeychainRead read = co_await k.copyMatchingAsync(Query);
                f.status = read.status;
                done = true;
            }(keychain, figures, answered);
        } else {
            QByteArray data;
            figures.status = keychain.copyMatching(Query, &data);
            answered = true;
        }
    });
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (answered)
            QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        if (answered)
            check.stop();
    });
    check.start(50);
    loop.exec();
    figures.longestMs = gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
    figures.p99Ms = percentile(delays, 0.99);
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const auto options = addNumberOptions(parser, {{"runs", "runs of each kind", 3},
                                                   {"delay", "seconds the keyring takes to answer", 20}});
    parser.process(app);
    const auto values = numberValues(parser, options);
    if (!values)
        return 2;
    const int runs = (*values)[0];
    const auto delay = std::chrono::seconds((*values)[1]);

    // libsecret uses the session bus of the process: ours, before the first keychain call.
    keyring_control::BareBus bus;
    if (bus.address().isEmpty()) {
        std::fprintf(stderr, "could not start a session bus (dbus-daemon)\n");
        return 1;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    SlowSecretService service(bus.address(), delay, SlowSecretService::Late::OpeningOnly);
    if (!service.isRunning()) {
        std::fprintf(stderr, "the slow Secret Service did not start\n");
        return 1;
    }
    SecretServiceKeychain keychain(QStringLiteral("com.example.stallbench"));

    std::printf("keyring answering after %lld s, %d runs each, 16 ms frame timer\n",
                static_cast<long long>(delay.count()), runs);
    for (const bool awaited : {false, true}) {
        std::vector<double> longest, p99;
        for (int run = 0; run < runs; ++run) {
            const QString before = loadAverage();
            const Figures f = runOnce(keychain, awaited);
            longest.push_back(f.longestMs);
            p99.push_back(f.p99Ms);
            std::printf("  %-8s run %d: longest gap %8.1f ms, frame delay p99 %8.1f ms (status %d; load %s)\n",
                        awaited ? "awaited" : "blocking", run + 1, f.longestMs, f.p99Ms, f.status,
                        qPrintable(before));
            std::fflush(stdout);
        }
        const auto [minLongest, maxLongest] = std::minmax_element(longest.begin(), longest.end());
        const auto [minP99, maxP99] = std::minmax_element(p99.begin(), p99.end());
        std::printf("%-8s median longest gap %.1f ms (%.1f-%.1f), median frame delay p99 %.1f ms (%.1f-%.1f)\n",
                    awaited ? "awaited" : "blocking", median(longest), *minLongest, *maxLongest,
                    median(p99), *minP99, *maxP99);
    }
    std::printf("load average after: %s\n", qPrintable(loadAverage()));
    return 0;
}
