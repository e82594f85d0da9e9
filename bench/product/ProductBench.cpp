// The product through its executable: vono-host-local with the local stack, as a person runs it.
// Measures launch to online (a stored sign-in restored, the device registered, presence open),
// the idle host's CPU and resident memory while it sits online with no session, and pairing-code
// entry to the viewer's first decoded frame (the session's 600 ms offer wait included).
//
// Run as root inside a private desktop with a keyring:
//   tests/env/desktop-env --display single --keyring --wm -- build/bench/bench/product/product_bench
// Options: --idle-seconds 60 --sessions 5 --host <another build of vono-host-local>
#include "ChromiumViewer.h"
#include "DevToolsPage.h"
#include "ProductStart.h"
#include "Waiting.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const NetworkIsolation isolation = enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("idle-seconds"), QStringLiteral("Idle window."), QStringLiteral("s"), QStringLiteral("60")});
    parser.addOption({QStringLiteral("sessions"), QStringLiteral("Viewer sessions."), QStringLiteral("n"), QStringLiteral("5")});
    // Another build of vono-host-local, to compare with this one on the same set-up.
    parser.addOption({QStringLiteral("host"), QStringLiteral("The host executable."), QStringLiteral("path"),
                      QStringLiteral(VONO_HOST_LOCAL_BINARY)});
    parser.process(app);
    LocalStack stack;
    if (!startLocalProduct("product_bench", isolation, stack, QStringLiteral("bench")))
        return 1;

    // Launch to online.
    QString device;
    QObject::connect(&stack.relay(), &FakeRelay::presenceOpened, [&device](const QString &id) { device = id; });
    QProcess host;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VONO_HOST_LOOPBACK_ONLY"), QStringLiteral("1"));
    host.setProcessEnvironment(environment);
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer launch;
    launch.start();
    host.start(parser.value(QStringLiteral("host")), {});
    if (!test_wait::waitUntil([&] { return !device.isEmpty(); }, 30'000)) {
        std::fprintf(stderr, "product_bench: the host did not go online\n");
        return 1;
    }
    const double launchToOnlineMs = double(launch.nsecsElapsed()) / 1e6;
    const qint64 pid = host.processId();

    // Idle, online, no session: let start-up settle, then measure.
    test_wait::waitUntil([] { return false; }, 5'000);
    const int idleSeconds = parser.value(QStringLiteral("idle-seconds")).toInt();
    const double cpuBefore = cpuSeconds(pid);
    const double treeBefore = cpuSeconds(pid, true);
    QElapsedTimer idle;
    idle.start();
    test_wait::waitUntil([] { return false; }, idleSeconds * 1000);
    const double idleWall = double(idle.nsecsElapsed()) / 1e9;
    const double idleCpuPercent = 100.0 * (cpuSeconds(pid) - cpuBefore) / idleWall;
    const double idleTreePercent = 100.0 * (cpuSeconds(pid, true) - treeBefore) / idleWall;
    const double idleRss = residentMiB(pid);

    // Pairing code to first decoded frame, measured in the page.
    std::vector<double> firstFrameMs;
    const int sessions = parser.value(QStringLiteral("sessions")).toInt();
    const QString code = LocalStack::pairingCode(device);
    for (int i = 0; i < sessions; ++i) {
        ChromiumViewer browser;
        DevToolsPage page;
        if (!browser.start(QUrl(stack.origin().toString() + u"/"), true) || !page.attach(browser.devToolsUrl())
            || !page.waitFor(QStringLiteral("document.readyState === 'complete' && document.getElementById('code')"))) {
            std::fprintf(stderr, "product_bench: the viewer page did not open\n");
            return 1;
        }
        page.evaluate(u"window.firstFrameMs = 0; const start = performance.now(); "
                      u"document.getElementById('screen').requestVideoFrameCallback(() => window.firstFrameMs = performance.now() - start); "
                      u"document.getElementById('code').value = '" + code + u"'; document.getElementById('connect').click(); true");
        if (!page.waitFor(QStringLiteral("window.firstFrameMs > 0"), 30'000)) {
            std::fprintf(stderr, "product_bench: no frame in session %d\n", i + 1);
            return 1;
        }
        firstFrameMs.push_back(page.evaluate(QStringLiteral("window.firstFrameMs"))->toDouble());
        page.evaluate(QStringLiteral("document.getElementById('disconnect').click(); true"));
        const QString session = stack.sessionOf(device);
        test_wait::waitUntil([&] { return !stack.relay().isSignalConnected(session, QStringLiteral("host")); }, 30'000);
    }
    const double afterSessionsRss = residentMiB(pid);

    std::printf("launch to online:             %.0f ms\n", launchToOnlineMs);
    std::printf("idle CPU over %d s:           %.2f %% of one core (%.2f %% with the programs it ran)\n",
                idleSeconds, idleCpuPercent, idleTreePercent);
    std::printf("idle resident memory:         %.1f MiB (after %d sessions: %.1f MiB)\n", idleRss, sessions,
                afterSessionsRss);
    if (!firstFrameMs.empty())
        std::printf("code entry to first frame:    median %.0f ms, min %.0f, max %.0f (%d sessions)\n",
                    median(firstFrameMs), *std::min_element(firstFrameMs.begin(), firstFrameMs.end()),
                    *std::max_element(firstFrameMs.begin(), firstFrameMs.end()), sessions);
    double load[3] = {};
    if (getloadavg(load, 3) > 0)
        std::printf("load average:                 %.1f %.1f %.1f (%ld cores)\n", load[0], load[1], load[2],
                    sysconf(_SC_NPROCESSORS_ONLN));
    host.terminate();
    host.waitForFinished(10'000);
    return 0;
}
