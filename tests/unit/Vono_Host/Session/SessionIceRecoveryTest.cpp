// ICE recovery in a running session: grace timers, restarts and the end of a connection that
// stays down.
#include "SessionTestSupport.h"

#include <gtest/gtest.h>

using namespace session_test;
using platform::RTCIceConnectionState;

TEST(SessionIceRecovery, GraceTimersRestartAfterFourSecondsAndEndAfterThirty)
{
    using S = RTCIceConnectionState;
    // `atMs` is absolute time since the fixture was created; a step with no report only advances
    // the clock and checks.
    struct Step {
        int atMs;
        std::optional<S> report; // none: just look
        int restarts;
        State::Kind state;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    // A grace opened by a disconnect restarts ICE at +4000 ms and ends the session at +30000 ms.
    // Failed restarts at once but keeps an existing deadline. A fresh Disconnected after a restart
    // opens a new grace: 20000 → restart at 24000, end at 50000. Closed ends immediately without a
    // restart.
    const Case cases[] = {
        {"back after two seconds",
         {{0, S::Disconnected, 0, State::Kind::connected},
          {2000, S::Connected, 0, State::Kind::connected},
          {40000, std::nullopt, 0, State::Kind::connected}}},
        {"stays disconnected",
         {{0, S::Disconnected, 0, State::Kind::connected},
          {3999, std::nullopt, 0, State::Kind::connected},
          {4000, std::nullopt, 1, State::Kind::connected},
          {29999, std::nullopt, 1, State::Kind::connected},
          {30000, std::nullopt, 1, State::Kind::ended}}},
        {"disconnected again at twenty seconds",
         {{0, S::Disconnected, 0, State::Kind::connected},
          {4000, std::nullopt, 1, State::Kind::connected},
          {20000, S::Disconnected, 1, State::Kind::connected},
          {23999, std::nullopt, 1, State::Kind::connected},
          {24000, std::nullopt, 2, State::Kind::connected},
          {49999, std::nullopt, 2, State::Kind::connected},
          {50000, std::nullopt, 2, State::Kind::ended}}},
        {"failed during a grace keeps its deadline",
         {{0, S::Disconnected, 0, State::Kind::connected},
          {4000, std::nullopt, 1, State::Kind::connected},
          {10000, S::Failed, 2, State::Kind::connected},
          {29999, std::nullopt, 2, State::Kind::connected},
          {30000, std::nullopt, 2, State::Kind::ended}}},
        // The engine reports a restart that begins after a failure as disconnected again: that
        // is the same outage, and it must not push the end back, or a viewer that vanished
        // keeps the host capturing for ever.
        {"disconnected again after failing keeps the deadline",
         {{0, S::Disconnected, 0, State::Kind::connected},
          {4000, std::nullopt, 1, State::Kind::connected},
          {19000, S::Failed, 2, State::Kind::connected},
          {19000, S::Disconnected, 2, State::Kind::connected},
          {29999, std::nullopt, 2, State::Kind::connected},
          {30000, std::nullopt, 2, State::Kind::ended}}},
        {"failed without a grace",
         {{0, S::Failed, 1, State::Kind::connected},
          {4000, std::nullopt, 2, State::Kind::connected},
          {30000, std::nullopt, 2, State::Kind::ended}}},
        {"closed",
         {{0, S::Closed, 0, State::Kind::ended}}},
    };
    // Each case starts from an already connected session, and the peer checked is the most
    // recently created connection.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunningFixture f;
        auto peer = f.factory().peerConnections().back();
        int now = 0;
        for (const Step &step : c.steps) {
            SCOPED_TRACE(step.atMs);
            // Steps give absolute times, so the clock advances by the difference; the two steps at
            // 19000 advance by zero.
            f.advance(std::chrono::milliseconds(step.atMs - now));
            now = step.atMs;
            if (step.report) {
                f.ice(*step.report);
                // Flushing runs queued reactions to the report before restart count and state are
                // checked.
                platform::FakeClock::flush();
            }
            EXPECT_EQ(peer->restartIceCount(), step.restarts);
            EXPECT_EQ(f.coordinator->state().kind, step.state);
        }
    }
}

TEST(SessionIceRecovery, ARestartSendsAFreshOfferAndReconnectingSendsTheDisplaysAgain)
{
    RunningFixture f;
    // Inventories already sent are counted first, so the check below needs one sent after
    // reconnecting.
    const int inventories = int(f.eventsNamed(QStringLiteral("display_inventory")).size());
    f.openChannel();
    f.ice(RTCIceConnectionState::Disconnected);
    // After the four-second restart there are two offers: the original and the fresh one the
    // restart sends.
    f.advance(4s);
    EXPECT_EQ(f.restarts(), 1);
    EXPECT_EQ(f.offers(), 2);
    EXPECT_TRUE(f.lines().contains(QStringLiteral("Attempting ICE restart after disconnect")));
    // Reconnecting cancels both timers, and the reconnect is seen in one client_info_request and a
    // further display inventory.
    f.ice(RTCIceConnectionState::Connected);
    EXPECT_FALSE(f.coordinator->hasIceRestartTimer() || f.coordinator->hasIceDisconnectTimer());
    EXPECT_EQ(f.eventsNamed(QStringLiteral("client_info_request")).size(), 1);
    EXPECT_GT(int(f.eventsNamed(QStringLiteral("display_inventory")).size()), inventories);
    // A restart attempt that finds the connection up again does nothing.
    f.ice(RTCIceConnectionState::Disconnected);
    f.ice(RTCIceConnectionState::Connected);
    f.advance(40s);
    EXPECT_EQ(f.restarts(), 1);
    EXPECT_EQ(f.coordinator->state(), State::connected());
}

TEST(SessionIceRecovery, EventsOfAnEarlierConnectionChangeNothing)
{
    SessionFixture f;
    f.start(QStringLiteral("a"));
    // The first session's connection is kept so its events can be fired after session "b" has
    // replaced it.
    auto old = f.factory().peerConnections().back();
    f.start(QStringLiteral("b"));
    for (const auto state : {RTCIceConnectionState::Connected, RTCIceConnectionState::Failed,
                             RTCIceConnectionState::Closed}) {
        old->fireIceConnectionState(state);
    }
    // Sixty seconds is well past any give-up deadline, so a timer armed by the old events would
    // have ended session "b".
    f.advance(60s);
    EXPECT_EQ(f.coordinator->state(), State::negotiating());
    EXPECT_EQ(f.coordinator->sessionId(), QStringLiteral("b"));
    EXPECT_TRUE(f.coordinator->peer());
}

TEST(SessionIceRecovery, ClosedWhileNegotiatingEndsWithoutConnecting)
{
    SessionFixture f;
    f.start();
    f.ice(RTCIceConnectionState::Closed);
    platform::FakeClock::flush();
    EXPECT_EQ(f.coordinator->state(), State::ended());
    // Every recorded state is checked, so even a momentary connected state is caught.
    for (const State &state : f.states) {
        EXPECT_NE(state.kind, State::Kind::connected);
    }
}

// The part alone on a connection: kept, it restarts after four seconds and gives up after
// thirty; dropped with its session during the grace, its timers go with it and the connection's
// later events reach nothing.
TEST(SessionIceRecoveryPart, ItsTimersAndTheConnectionsEventsEndWithThePart)
{
    // The same sequence runs with the part kept and with it destroyed mid-grace, while the peer
    // outlives it in both.
    for (const bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "dropped" : "kept");
        platform::FakeClock clock;
        platform::CapturingLog log;
        auto peer = std::make_shared<platform::FakeRTCPeerConnection>(platform::RTCConfiguration{},
                                                                      platform::RTCMediaConstraints{});
        auto part = std::make_unique<vono::SessionIceRecovery>(
            peer, clock, platform::Logger(log, QStringLiteral("test"), QStringLiteral("test")));
        int restarts = 0;
        int endings = 0;
        // Both gaveUp and closed count as endings, so the kept run expects one ending after the
        // deadline and a second after Closed.
        QObject::connect(part.get(), &vono::SessionIceRecovery::restarted, [&restarts] { ++restarts; });
        QObject::connect(part.get(), &vono::SessionIceRecovery::gaveUp, [&endings] { ++endings; });
        QObject::connect(part.get(), &vono::SessionIceRecovery::closed, [&endings] { ++endings; });

        // One Disconnected arms both the restart timer and the give-up timer.
        peer->fireIceConnectionState(RTCIceConnectionState::Disconnected);
        ASSERT_TRUE(part->hasRestartTimer() && part->hasDisconnectTimer());
        if (dropped) {
            part.reset();
        }
        // Advancing by RestartDelay and then by GiveUpDelay passes both deadlines; after a reset
        // neither timer may fire.
        clock.advance(vono::SessionIceRecovery::RestartDelay);
        platform::FakeClock::flush();
        EXPECT_EQ(peer->restartIceCount(), dropped ? 0 : 1);
        EXPECT_EQ(restarts, dropped ? 0 : 1);
        clock.advance(vono::SessionIceRecovery::GiveUpDelay);
        platform::FakeClock::flush();
        EXPECT_EQ(endings, dropped ? 0 : 1);

        // For the kept part, Failed restarts at once (count 2) and Closed emits closed (ending 2).
        // For the dropped part, all counts stay at zero.
        peer->fireIceConnectionState(RTCIceConnectionState::Failed);
        peer->fireIceConnectionState(RTCIceConnectionState::Closed);
        EXPECT_EQ(peer->restartIceCount(), dropped ? 0 : 2);
        EXPECT_EQ(endings, dropped ? 0 : 2);
    }
}
