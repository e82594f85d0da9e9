// Many sessions in a row in one host process: vono-host-local with the local stack, each
// session a fresh headless Chromium that enters the pairing code, waits for the picture and
// presses Disconnect ("bye"). After each session ends, the host's resident memory, open
// descriptors and threads are read from /proc; what matters is that they stay flat after the
// first few sessions (caches and pools warm up there).
//
// Run as root inside a private desktop with a keyring:
//   tests/env/desktop-env --display single --keyring --wm -- build/bench/bench/product/product_soak_bench
// Options: --sessions 100
#include "ProductStart.h"
#include "Waiting.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {


struct Sample {
    double rssMiB = 0;
    double anonMiB = 0; // the heap and other private memory; the rest is mapped files and shared memory
    int descriptors = 0;
    int threads = 0;
};

// One "Name:  1234 kB" line of /proc/<pid>/status, in MiB.
double statusMiB(qint64 pid, const QByteArray &name)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(QByteArray(name + ':')))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

// Least-squares slope of `value` over sessions [from, samples.size()).
template <typename Value>
double slope(const std::vector<Sample> &samples, size_t from, Value value)
{
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = from; i < samples.size(); ++i) {
        const double x = double(i + 1), y = value(samples[i]);
        n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

} // namespace

int main(int argc, char **argv)
{
    const NetworkIsolation isolation = enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("sessions"), QStringLiteral("Sessions in a row."), QStringLiteral("n"), QStringLiteral("100")});
    parser.process(app);
    LocalStack stack;
    if (!startLocalProduct("product_soak_bench", isolation, stack, QStringLiteral("soak")))
        return 1;

    QString device;
    QObject::connect(&stack.relay(), &FakeRelay::presenceOpened, [&device](const QString &id) { device = id; });
    HostProcess host;
    if (!host.start() || !test_wait::waitUntil([&] { return !device.isEmpty(); }, 30'000)) {
        std::fprintf(stderr, "product_soak_bench: the host did not go online\n%s\n", host.output().constData());
        return 1;
    }
    const qint64 pid = host.pid();
    const HeldResources idle = HeldResources::of(pid);
    const double idleRss = residentMiB(pid);

    const int sessions = parser.value(QStringLiteral("sessions")).toInt();
    std::vector<Sample> samples;
    QElapsedTimer total;
    total.start();
    std::printf("session  RSS MiB  anon MiB  descriptors  threads\n");
    std::printf("   idle  %7.1f  %8.1f  %11d  %7d\n", idleRss, statusMiB(pid, "RssAnon"), idle.descriptors, idle.threads);
    for (int i = 0; i < sessions; ++i) {
        QString session;
        {
            Viewer viewer;
            if (!viewer.open(stack.origin()) || !viewer.connect(LocalStack::pairingCode(device))
                || !viewer.waitForVideo(30'000)) {
                std::fprintf(stderr, "product_soak_bench: no picture in session %d\n%s\n", i + 1, host.output().constData());
                return 1;
            }
            session = stack.sessionOf(device);
            viewer.disconnect();
            if (!test_wait::waitUntil([&] { return !stack.relay().isSignalConnected(session, QStringLiteral("host")); },
                                      30'000)) {
                std::fprintf(stderr, "product_soak_bench: session %d did not end\n", i + 1);
                return 1;
            }
        }
        // The pipeline's threads finish just after the teardown; let them.
        test_wait::waitUntil([] { return false; }, 500);
        const HeldResources held = HeldResources::of(pid);
        samples.push_back({residentMiB(pid), statusMiB(pid, "RssAnon"), held.descriptors, held.threads});
        if ((i + 1) % 10 == 0 || i < 5)
            std::printf("%7d  %7.1f  %8.1f  %11d  %7d\n", i + 1, samples.back().rssMiB, samples.back().anonMiB,
                        held.descriptors, held.threads);
        std::fflush(stdout);
    }
    const size_t warm = std::min<size_t>(5, samples.size() - 1);
    std::printf("\n%d sessions in %.0f s\n", sessions, double(total.elapsed()) / 1000.0);
    std::printf("after session %zu -> %d: RSS %.1f -> %.1f MiB, descriptors %d -> %d, threads %d -> %d\n", warm + 1,
                sessions, samples[warm].rssMiB, samples.back().rssMiB, samples[warm].descriptors,
                samples.back().descriptors, samples[warm].threads, samples.back().threads);
    std::printf("slope after the first %zu: RSS %+.3f MiB/session (anon %+.3f), descriptors %+.3f/session\n", warm,
                slope(samples, warm, [](const Sample &s) { return s.rssMiB; }),
                slope(samples, warm, [](const Sample &s) { return s.anonMiB; }),
                slope(samples, warm, [](const Sample &s) { return double(s.descriptors); }));
    host.stop();
    return 0;
}
