// Faults a running host meets in the field, played against the product itself: vono-host-local
// as a process with the local stack on 127.0.0.1:27800 in a network namespace of its own, and
// headless Chromium as the viewer. The host's real timers run, so some drills take a minute.
#include "LocalStack.h"
#include "PrivateNetwork.h"
#include "ProductRig.h"
#include "UdpOutage.h"
#include "Waiting.h"

#include "HarbentAccount/HarbentJSON.h"
#include "HarbentAccount/KeychainStorage.h"
#include "HarbentAccount/StoredSession.h"
#include "Platform/Keychain/SecretServiceKeychain.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <chrono>

namespace {

constexpr quint16 StackPort = 27800;
constexpr int SessionWaitMs = 30'000;
// The host restarts ICE 4 s into a disconnect and gives up 30 s into it; the viewer and the host
// each take several seconds to see the path lost.
constexpr int IceGiveUpWaitMs = 60'000;

// Real time passing, for the length of an outage: the drill is about what happens meanwhile.
void letTimePass(int ms)
{
    test_wait::waitUntil([] { return false; }, ms);
}

class FaultDrill : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(loopbackNamespaceIsolated()) << "the drills need a network namespace of their own (root)";
        ASSERT_TRUE(stack.start(StackPort)) << "port " << StackPort << " is taken in the test's namespace";
        storeSession();
        ASSERT_TRUE(host.start());
        device = waitUntilOnline();
        ASSERT_FALSE(device.isEmpty()) << "the host never went online\n" << diagnostics();
    }

    void storeSession() { storeLocalSession(stack, QStringLiteral("hqs_drill-5e1d"), QStringLiteral("hrt_drill-9c2a")); }

    QString waitUntilOnline(int timeoutMs = SessionWaitMs) { return waitForPresentDevice(stack, timeoutMs); }

    // Invites the host from `viewer` and waits for the picture; the session's id.
    QString startSession(Viewer &viewer)
    {
        if (!viewer.open(stack.origin()) || !viewer.connect(LocalStack::pairingCode(device)))
            return {};
        if (!viewer.waitForVideo(SessionWaitMs))
            return {};
        return stack.sessionOf(device);
    }

    bool hostInSession(const QString &session)
    {
        return stack.relay().isSignalConnected(session, QStringLiteral("host"));
    }

    bool waitUntilSessionEnded(const QString &session, int timeoutMs)
    {
        return test_wait::waitUntil([&] { return !hostInSession(session); }, timeoutMs);
    }

    // The picture moves on: while the desktop changes (an idle one sends next to nothing), the
    // viewer shows more frames than it had.
    bool videoFlows(Viewer &viewer, int timeoutMs = SessionWaitMs)
    {
        const int before = viewer.framesShown();
        int shade = 0;
        return test_wait::waitUntil(
            [&] {
                shade = (shade + 37) % 256;
                QProcess::execute(QStringLiteral("xsetroot"),
                                  {QStringLiteral("-solid"), QStringLiteral("rgb:%1/40/80").arg(shade, 2, 16, QLatin1Char('0'))});
                return viewer.framesShown() > before + 10;
            },
            timeoutMs);
    }

    // The host's sockets to the stack that are established.
    QStringList socketsToStack()
    {
        QStringList established;
        for (const QString &socket : HeldResources::of(host.pid()).inetSockets) {
            if (socket.contains(QStringLiteral("-> 127.0.0.1:%1 state 01").arg(StackPort)))
                established << socket;
        }
        return established;
    }

    // What a network outage between host and viewer leaves: the stack (signalling, so ICE can
    // restart) and the test's DevTools connection to the viewer.
    static QList<quint16> keptPorts(const Viewer &viewer) { return {StackPort, viewer.devToolsPort()}; }

    int logLinesStartingWith(const QString &prefix) const
    {
        int count = 0;
        for (const QString &line : log)
            count += line.startsWith(prefix) ? 1 : 0;
        return count;
    }

    // What was released: no more threads, descriptors or shared memory than `before`, the same
    // internet sockets.
    void expectReleasedTo(const HeldResources &before)
    {
        HeldResources now;
        // Threads of a pipeline finish shortly after its teardown returns.
        const bool settled = test_wait::waitUntil(
            [&] {
                now = HeldResources::of(host.pid());
                return now.threads <= before.threads && now.descriptors <= before.descriptors
                       && now.attachedSharedMemory <= before.attachedSharedMemory
                       && now.inetSockets.size() <= before.inetSockets.size();
            },
            10'000);
        EXPECT_TRUE(settled) << "before: " << before.describe().toStdString() << "\nafter:  " << now.describe().toStdString();
    }

    std::string diagnostics(const Viewer *viewer = nullptr)
    {
        return host.output().toStdString() + "\n--- stack ---\n" + log.join(u'\n').toStdString()
               + (viewer ? "\n--- viewer ---\n" + viewer->browserOutput().toStdString() : std::string());
    }

    QStringList log;
    LocalStack stack{[this](const QString &line) { log << line; }};
    HostProcess host;
    QString device;
};

} // namespace

TEST_F(FaultDrill, TheRelayGoingAwayLeavesTheSessionsMediaAndPresenceComesBackByItself)
{
    Viewer viewer;
    const QString session = startSession(viewer);
    ASSERT_FALSE(session.isEmpty()) << viewer.state().toStdString() << "\n" << diagnostics();
    const int presenceOpens = stack.relay().presenceConnectionCount(device);
    // The trickled candidates have been exchanged.
    EXPECT_TRUE(videoFlows(viewer)) << viewer.state().toStdString();

    stack.setRelayDown(true);
    ASSERT_TRUE(test_wait::waitUntil([&] { return socketsToStack().isEmpty(); })) << socketsToStack().join(u'\n').toStdString();
    // Peer to peer, the picture needs no relay.
    EXPECT_TRUE(videoFlows(viewer)) << viewer.state().toStdString() << "\n" << diagnostics(&viewer);
    // A few reconnection attempts meet the missing relay.
    letTimePass(5'000);
    EXPECT_TRUE(host.running());

    stack.setRelayDown(false);
    // Back with the next attempt of the backoff (up to 8 s plus jitter by now).
    EXPECT_EQ(waitUntilOnline(), device) << diagnostics();
    EXPECT_EQ(stack.relay().presenceConnectionCount(device), presenceOpens + 1);
    EXPECT_TRUE(videoFlows(viewer)) << viewer.state().toStdString();
    // One socket to the relay, presence; the session's signalling is not opened again and no
    // other session appears.
    EXPECT_EQ(socketsToStack().size(), 1) << socketsToStack().join(u'\n').toStdString();
    EXPECT_FALSE(hostInSession(session));
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("WS /v1/signal/")), 2) << "the host's and the viewer's, once each\n"
                                                                           << diagnostics();
    EXPECT_EQ(stack.sessionOf(device), session);
    EXPECT_TRUE(host.running());

    // The next viewer is served.
    viewer.kill();
    Viewer next;
    const QString again = startSession(next);
    EXPECT_FALSE(again.isEmpty()) << next.state().toStdString() << "\n" << diagnostics();
    EXPECT_NE(again, session);
}

TEST_F(FaultDrill, ATenSecondNetworkDropRestartsIceAndThePictureComesBack)
{
    Viewer viewer;
    const QString session = startSession(viewer);
    ASSERT_FALSE(session.isEmpty()) << viewer.state().toStdString() << "\n" << diagnostics();

    {
        UdpOutage outage(keptPorts(viewer));
        ASSERT_TRUE(outage.isActive()) << "nft could not drop traffic in the test's namespace";
        // About ten seconds: five of silence before the host calls the path disconnected, four
        // more before it restarts ICE. The drop lasts until that restart, so that the picture
        // coming back is the restart's doing and not a path that simply woke up again.
        EXPECT_TRUE(test_wait::waitUntil(
            [this] { return host.output().contains("Attempting ICE restart after disconnect"); }, 20'000))
            << diagnostics();
    }
    EXPECT_TRUE(videoFlows(viewer)) << viewer.state().toStdString() << "\n" << diagnostics();
    EXPECT_TRUE(hostInSession(session));
    // The restart went over the same signalling socket: one offer more than the first.
    EXPECT_GE(stack.relay().signalFramesFrom(session, QStringLiteral("host")).filter(QStringLiteral("\"offer\"")).size(), 2);
}

TEST_F(FaultDrill, ANetworkDropPastTheGraceEndsTheSessionReleasesItAndTheHostTakesTheNextInvite)
{
    {
        Viewer first;
        ASSERT_FALSE(startSession(first).isEmpty()) << diagnostics();
        ASSERT_TRUE(first.disconnect());
        ASSERT_TRUE(waitUntilSessionEnded(stack.sessionOf(device), SessionWaitMs));
    }
    const HeldResources afterOneSession = HeldResources::of(host.pid());

    Viewer viewer;
    const QString session = startSession(viewer);
    ASSERT_FALSE(session.isEmpty()) << viewer.state().toStdString() << "\n" << diagnostics();
    {
        QElapsedTimer outageTime;
        outageTime.start();
        UdpOutage outage(keptPorts(viewer));
        ASSERT_TRUE(outage.isActive()) << "nft could not drop traffic in the test's namespace";
        // Real timers never fire early: 20 s in, the grace still runs.
        letTimePass(20'000);
        EXPECT_TRUE(hostInSession(session)) << "ended before the grace ran out\n" << diagnostics();
        EXPECT_TRUE(waitUntilSessionEnded(session, IceGiveUpWaitMs)) << diagnostics();
        letTimePass(std::max(qint64(0), 40'000 - outageTime.elapsed()));
    }
    EXPECT_TRUE(stack.relay().isPresent(device)) << "the host stays online";
    expectReleasedTo(afterOneSession);

    viewer.kill();
    Viewer next;
    EXPECT_FALSE(startSession(next).isEmpty()) << next.state().toStdString() << "\n" << diagnostics();
}

// The viewer's browser dies (SIGKILL): no "bye", no closing handshake. A relay that hears its
// socket go says "peer_left" and the host ends at once; one that has not noticed (the viewer's
// machine vanished) leaves it to ICE: a restart attempt, then the end of the grace.
TEST_F(FaultDrill, AViewerKilledWithoutByeEndsTheSessionLeavesNothingBehindAndTheNextInviteWorks)
{
    {
        Viewer first;
        ASSERT_FALSE(startSession(first).isEmpty()) << diagnostics();
        ASSERT_TRUE(first.disconnect());
        ASSERT_TRUE(waitUntilSessionEnded(stack.sessionOf(device), SessionWaitMs));
    }
    const HeldResources afterOneSession = HeldResources::of(host.pid());

    for (const bool relayNotices : {true, false}) {
        SCOPED_TRACE(relayNotices ? "the relay says peer_left" : "the relay does not notice");
        stack.relay().setAnnouncesPeerLeft(relayNotices);
        QString session;
        {
            Viewer viewer;
            session = startSession(viewer);
            ASSERT_FALSE(session.isEmpty()) << viewer.state().toStdString() << "\n" << diagnostics();
            viewer.kill();
        }
        EXPECT_TRUE(waitUntilSessionEnded(session, IceGiveUpWaitMs)) << diagnostics();
        EXPECT_EQ(host.output().contains("Attempting ICE restart after disconnect"), !relayNotices) << diagnostics();
        EXPECT_TRUE(stack.relay().isPresent(device));
        expectReleasedTo(afterOneSession);
    }

    stack.relay().setAnnouncesPeerLeft(true);
    Viewer next;
    EXPECT_FALSE(startSession(next).isEmpty()) << next.state().toStdString() << "\n" << diagnostics();
}
