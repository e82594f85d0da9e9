/*
 * Drives the relay client's presence connection over a fake network, clock and random source, and
 * checks the socket URL, the states reported to the delegate, the heartbeat timing, the
 * reconnection back-off and how invites and stray frames are handled. Each test builds a
 * PresenceFixture and opens presence, then plays server frames or socket failures into the fake
 * sockets and advances the fake clock. FakeClock::flush runs work the client has queued on the
 * event loop. The tests read socket(0) as the first attempt and latest() as the current one.
 */
#include "RelayTestSupport.h"

#include <gtest/gtest.h>

using namespace vono;
using namespace platform;
using namespace std::chrono_literals;
using State = RelayClient::PresenceState;

namespace {

struct PresenceFixture : RelayFixture {
    // Counts every call of the provider, so tests can tell how many connection attempts asked for
    // a token.
    int tokenCalls = 0;
    std::optional<QString> tokenFailure; // the provider throws with this description when set

    RelayClient::TokenProvider provider()
    {
        // The lambda captures the fixture, so the fixture must outlive any attempt the client
        // still has running.
        return [this]() -> QCoro::Task<QString> {
            ++tokenCalls;
            if (tokenFailure)
                throw HostError({QStringLiteral("URLError"), url_error::UserAuthenticationRequired, *tokenFailure});
            co_return QStringLiteral("hqs_tok");
        };
    }

    // "relay-dev" is the presence identifier that ends up in the socket URL path.
    void open() { client.openPresence(QStringLiteral("relay-dev"), provider()); }

    FakeWebSocketTask &socket(std::size_t i) { return *net.webSockets().at(i); }
    // Needs at least one socket to exist. Tests that expect a token failure check socketCount
    // instead.
    FakeWebSocketTask &latest() { return *net.webSockets().back(); }
    std::size_t socketCount() const { return net.webSockets().size(); }

    void ready(FakeWebSocketTask &s) { s.deliverText(QStringLiteral(R"({"type":"system","event":"ready"})")); }
    // Ends the socket the way a lost connection does, and lets queued work run.
    void drop(FakeWebSocketTask &s)
    {
        s.fail(urlError(url_error::NetworkConnectionLost));
        FakeClock::flush();
    }
    // Returns -1 when no wake is pending, so a range check such as 0..65 also proves that a
    // reconnection is scheduled.
    double secondsToNextWake() const
    {
        const auto next = clock.nextWakeIn();
        return next ? std::chrono::duration<double>(*next).count() : -1;
    }
};

} // namespace

TEST(RelayPresence, OpensWithTheTokenAndBecomesConnectedOnReady)
{
    PresenceFixture f;
    f.open();
    ASSERT_EQ(f.socketCount(), 1u);
    // The https base URL becomes wss, the identifier goes after /v1/presence/, and the provider's
    // token is passed as the query.
    EXPECT_EQ(f.latest().url().toString(QUrl::FullyEncoded), u"wss://relay.example.test/v1/presence/relay-dev?token=hqs_tok");
    EXPECT_TRUE(f.latest().isResumed());
    EXPECT_TRUE(f.latest().isReceiving());
    EXPECT_EQ(f.client.presenceState(), State::connecting());

    f.ready(f.latest());
    f.ready(f.latest()); // a second "ready" changes nothing the delegate can see
    EXPECT_EQ(f.client.presenceState(), State::connected());
    EXPECT_EQ(f.delegate.states, (std::vector<State>{State::connecting(), State::connected()}));
}

// Timeline: ready at 30 s, first beat at 50 s. A second ready at 60 s moves the next beat to 80 s,
// and the 40 s after that add beats at 100 s and 120 s, four in all.
TEST(RelayPresence, HeartbeatEveryTwentySecondsAfterReadyAndRestartedByReady)
{
    PresenceFixture f;
    f.open();
    f.clock.advance(30s);
    EXPECT_TRUE(f.latest().sentTexts().isEmpty()) << "no heartbeat before ready";

    f.ready(f.latest());
    f.clock.advance(19s);
    EXPECT_TRUE(f.latest().sentTexts().isEmpty());
    f.clock.advance(1s);
    EXPECT_EQ(f.latest().sentTexts(), QStringList{QStringLiteral(R"({"type":"heartbeat"})")});
    // The heartbeat frame is exactly these 20 characters, with no whitespace or extra fields.
    EXPECT_EQ(f.latest().sentTexts().first().size(), 20);

    f.clock.advance(10s);
    f.ready(f.latest()); // restarts the loop: the next beat is 20 s from here, not 10 s
    f.clock.advance(19s);
    EXPECT_EQ(f.latest().sentTexts().size(), 1);
    f.clock.advance(1s);
    EXPECT_EQ(f.latest().sentTexts().size(), 2);
    f.clock.advance(40s);
    EXPECT_EQ(f.latest().sentTexts().size(), 4);
}

TEST(RelayPresence, BackOffGrowsToSixtyFourSecondsAndResetsOnReady)
{
    PresenceFixture f;
    f.open();
    // Odd attempts draw the lowest fraction, even ones the highest: both ends of each range.
    const double expected[] = {2, 5, 8, 17, 32, 65, 64, 65};
    for (int i = 0; i < 8; ++i) {
        f.random.queueUniform(i % 2 == 0 ? 0 : quint64(1) << 53);
        f.drop(f.latest());
        EXPECT_TRUE(f.client.presenceState().kind == State::Kind::error);
        EXPECT_DOUBLE_EQ(f.secondsToNextWake(), expected[i]) << "failure " << i + 1;
        const std::size_t before = f.socketCount();
        // The double seconds are converted to the clock's own duration so the advance lands
        // exactly on the scheduled wake.
        f.clock.advance(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(expected[i])));
        EXPECT_EQ(f.socketCount(), before + 1) << "a new attempt after the wait";
        EXPECT_EQ(f.client.presenceState(), State::connecting());
    }
    // One token for the first open plus one for each of the eight reconnections.
    EXPECT_EQ(f.tokenCalls, 9) << "a fresh token for every attempt";

    f.ready(f.latest());
    f.random.queueUniform(0);
    f.drop(f.latest());
    EXPECT_DOUBLE_EQ(f.secondsToNextWake(), 2) << "ready resets the back-off";
}

// A close from the peer is reported as an error that carries a prefixed description, and the
// heartbeat timer goes away with the socket.
TEST(RelayPresence, ReceiveFailureReportsItsDescription)
{
    PresenceFixture f;
    f.open();
    f.ready(f.latest());
    f.latest().closeFromPeer(1011, QStringLiteral("restart"));
    FakeClock::flush();
    ASSERT_EQ(f.client.presenceState().kind, State::Kind::error);
    EXPECT_TRUE(f.client.presenceState().message.startsWith(u"presence closed: "));
    f.clock.advance(60s);
    EXPECT_EQ(f.latest().sentTexts().size(), 0) << "the heartbeat died with the socket";
}

// A "replaced" event means another connection took over this presence. The client cancels with
// code 1001, goes straight to disconnected and leaves nothing pending on the clock.
TEST(RelayPresence, ReplacedClosesForGood)
{
    PresenceFixture f;
    f.open();
    f.ready(f.latest());
    f.latest().deliverText(QStringLiteral(R"({"type":"system","event":"replaced"})"));
    EXPECT_EQ(f.latest().cancelCode(), 1001);
    EXPECT_EQ(f.client.presenceState(), State::disconnected());
    FakeClock::flush();
    EXPECT_EQ(f.clock.pendingSleeps(), 0u) << "no heartbeat, no reconnection";
    f.clock.advance(10min);
    EXPECT_EQ(f.socketCount(), 1u);
    EXPECT_EQ(f.client.presenceState(), State::disconnected());
}

// The first socket still delivers an invite after the second one became current. Neither invites
// nor states may change, because only the current socket's events count.
TEST(RelayPresence, LateEventsOfAReplacedSocketAreIgnored)
{
    PresenceFixture f;
    f.open();
    FakeWebSocketTask &first = f.socket(0);
    f.random.queueUniform(0);
    f.drop(first);
    f.clock.advance(2s);
    ASSERT_EQ(f.socketCount(), 2u);
    FakeWebSocketTask &second = f.socket(1);
    f.ready(second);
    const auto statesBefore = f.delegate.states;

    first.deliverText(QStringLiteral(R"({"type":"invite","sessionId":"old"})"));
    FakeClock::flush();
    EXPECT_TRUE(f.delegate.invites.isEmpty());
    EXPECT_EQ(f.delegate.states, statesBefore);
    EXPECT_EQ(f.client.presenceState(), State::connected());
}

// The failed socket is cancelled with 1001 only when the 2 s wait ends and the next attempt opens
// its replacement.
TEST(RelayPresence, AFailedSocketIsClosedWhenTheNextAttemptReplacesIt)
{
    PresenceFixture f;
    f.open();
    f.random.queueUniform(0);
    f.drop(f.socket(0));
    f.clock.advance(2s);
    EXPECT_EQ(f.socket(0).cancelCode(), 1001);
    EXPECT_FALSE(f.socket(1).isCancelled());
}

// Closing during the back-off wait cancels that wait, so no socket is opened and no further token
// is requested.
TEST(RelayPresence, ClosingDuringAReconnectWaitEndsIt)
{
    PresenceFixture f;
    f.open();
    f.drop(f.latest());
    f.client.closePresence();
    EXPECT_EQ(f.client.presenceState(), State::disconnected());
    f.clock.advance(5min);
    EXPECT_EQ(f.socketCount(), 1u);
    EXPECT_EQ(f.tokenCalls, 1);
}

// With the provider failing, no socket is ever created. The 3 s advance covers the first back-off
// of 2 to 3 s, so a second token request happens, and each attempt reports connecting and then an
// error.
TEST(RelayPresence, TokenFailuresAlternateWithConnectingAndBackOff)
{
    PresenceFixture f;
    f.tokenFailure = QStringLiteral("not signed in");
    f.open();
    EXPECT_EQ(f.client.presenceState(), State::error(QStringLiteral("auth token unavailable: not signed in")));
    EXPECT_EQ(f.socketCount(), 0u);
    f.clock.advance(3s);
    EXPECT_EQ(f.tokenCalls, 2);
    const std::vector<State> expected{State::connecting(), State::error(QStringLiteral("auth token unavailable: not signed in")),
                                      State::connecting(), State::error(QStringLiteral("auth token unavailable: not signed in"))};
    EXPECT_EQ(f.delegate.states, expected);
    f.clock.advance(10min);
    // After ten minutes of failures a wake is still pending and stays within the 65 s cap.
    EXPECT_GE(f.secondsToNextWake(), 0);
    EXPECT_LE(f.secondsToNextWake(), 65);
}

TEST(RelayPresence, AnAttemptWaitingForItsTokenIsDroppedWhenPresenceCloses)
{
    PresenceFixture f;
    std::optional<std::coroutine_handle<>> waiting;
    // The awaiter parks the provider's coroutine and stores its handle, so the test decides when
    // the token arrives.
    struct Gate {
        std::optional<std::coroutine_handle<>> *slot;
        bool await_ready() const { return false; }
        void await_suspend(std::coroutine_handle<> h) { *slot = h; }
        void await_resume() const {}
    };
    f.client.openPresence(QStringLiteral("relay-dev"), [&]() -> QCoro::Task<QString> {
        co_await Gate{&waiting};
        co_return QStringLiteral("late");
    });
    ASSERT_TRUE(waiting);
    f.client.closePresence();
    // The token arrives after presence closed, and the attempt that asked for it must see that it
    // is stale.
    waiting->resume();
    EXPECT_EQ(f.socketCount(), 0u) << "a stale attempt opens nothing";
    EXPECT_EQ(f.client.presenceState(), State::disconnected());
}

// A send error on the heartbeat counts as a lost connection: an error state, then the usual 2 s
// back-off for the lowest draw, then a new socket.
TEST(RelayPresence, HeartbeatSendFailureReconnects)
{
    PresenceFixture f;
    f.open();
    f.ready(f.latest());
    f.latest().setSendError(urlError(url_error::NetworkConnectionLost));
    f.random.queueUniform(0);
    f.clock.advance(20s);
    ASSERT_EQ(f.client.presenceState().kind, State::Kind::error);
    EXPECT_TRUE(f.client.presenceState().message.startsWith(u"presence heartbeat failed: "));
    EXPECT_DOUBLE_EQ(f.secondsToNextWake(), 2);
    f.clock.advance(2s);
    EXPECT_EQ(f.socketCount(), 2u);
}

// Invites are accepted from both text and binary frames, and unknown extra fields are ignored.
TEST(RelayPresence, InvitesInTextAndBinaryFrames)
{
    PresenceFixture f;
    f.open();
    f.ready(f.latest());
    f.latest().deliverText(QStringLiteral(R"({"type":"invite","sessionId":"s-1","extra":true})"));
    f.latest().deliverBinary(QByteArray(R"({"type":"invite","sessionId":"s-2"})"));
    EXPECT_EQ(f.delegate.invites, (QStringList{QStringLiteral("s-1"), QStringLiteral("s-2")}));
}

TEST(RelayPresence, MalformedFramesChangeNothing)
{
    PresenceFixture f;
    f.open();
    f.ready(f.latest());
    const auto statesBefore = f.delegate.states;
    // The frames cover bad JSON, non-object roots, missing or wrongly typed fields, matching that
    // is case-sensitive, a heartbeat echo, truncated JSON and an invalid UTF-8 byte.
    const QByteArray frames[] = {
        "", "not json", "[]", "[1,2]", "42", "\"text\"", "{}", R"({"type":7})", R"({"kind":"invite"})",
        R"({"type":"Invite","sessionId":"s"})", R"({"type":"invite"})", R"({"type":"invite","sessionId":5})",
        R"({"type":"invite","sessionId":null})", R"({"type":"system"})", R"({"type":"system","event":1})",
        R"({"type":"system","event":"READY"})", R"({"type":"system","event":"unknown"})", R"({"type":"heartbeat"})",
        R"({"type":"invite","sessionId":"s")", QByteArray("{\"type\":\"inv\xffite\"}"),
    };
    for (const QByteArray &frame : frames) {
        f.latest().deliverText(QString::fromUtf8(frame));
        // Each frame goes in as both text and binary, so the two decoding paths are tested alike.
        f.latest().deliverBinary(frame);
    }
    // A binary frame with two non-text bytes ahead of the invite JSON must be dropped, not parsed
    // from the first brace.
    f.latest().deliverBinary(QByteArray("\xff\xfe{\"type\":\"invite\",\"sessionId\":\"s\"}", 34));
    FakeClock::flush();
    EXPECT_TRUE(f.delegate.invites.isEmpty());
    EXPECT_EQ(f.delegate.states, statesBefore);
    EXPECT_EQ(f.client.presenceState(), State::connected());
    EXPECT_FALSE(f.latest().isCancelled());
}

// Opening again while a reconnection is pending cancels the old socket and the old wait, and
// starts a new attempt at once.
TEST(RelayPresence, ReopeningResetsEverything)
{
    PresenceFixture f;
    f.open();
    f.drop(f.latest());
    f.drop(f.latest()); // a second failure report on the same, already failed socket
    f.open();
    EXPECT_EQ(f.socket(0).cancelCode(), 1001);
    EXPECT_EQ(f.socketCount(), 2u);
    EXPECT_EQ(f.client.presenceState(), State::connecting());
    f.clock.advance(1h);
    EXPECT_EQ(f.socketCount(), 2u) << "the old reconnection was cancelled";
}
