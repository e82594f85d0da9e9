// Building a session up and tearing it down, on fakes and virtual time.
#include "SessionTestSupport.h"

#include <QRegularExpression>
#include <QTimer>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace session_test;
using platform::Error;
using platform::RTCRtpTransceiverDirection;

namespace {

// True only when capture has handed out a stream and that stream is still running. Before any
// stream exists it is false, so a failure before capture counts as not running.
bool captureRunning(const SessionFixture &f)
{
    return f.screenCapture.lastStream() && f.screenCapture.lastStream()->isRunning();
}

} // namespace

// Starting from nothing still runs a teardown first. The states therefore arrive as ended, then
// negotiating, and each built part is then checked once: the peer configuration, the video
// transceiver, the input data channel, the running capture and the signalling socket.
TEST(SessionLifecycle, StartBuildsTheWholeSessionAfterPassingThroughEnded)
{
    SessionFixture f;
    f.start(QStringLiteral("session-7"));
    auto &c = *f.coordinator;

    // Exactly two state reports come in: the teardown's ended and the start's negotiating. A third
    // report would mean a state was repeated or a later stage was reached.
    ASSERT_EQ(f.states.size(), 2u);
    EXPECT_EQ(f.states[0], State::ended());
    EXPECT_EQ(f.states[1], State::negotiating());
    EXPECT_EQ(c.state(), State::negotiating());
    EXPECT_EQ(c.sessionId(), QStringLiteral("session-7"));
    // The teardown before the start also tells the host status there is no viewer.
    ASSERT_EQ(f.clientInfo.size(), 1u);
    EXPECT_EQ(f.clientInfo[0], std::nullopt);

    // SSL is initialised once per start; a repeated call would make this count two.
    EXPECT_EQ(f.webrtc.sslInitializations(), 1);
    const auto &configuration = f.peer().configuration();
    ASSERT_EQ(configuration.iceServers.size(), 1);
    // This is a TURN address on port 3478, unlike the public STUN fallback ending in 19302, so the
    // relay's list was used.
    EXPECT_EQ(configuration.iceServers[0].urls, QStringList{QStringLiteral("turn:turn.example.test:3478")});
    // Candidates keep being gathered for the life of the connection, not just once.
    EXPECT_EQ(configuration.continualGatheringPolicy, platform::RTCContinualGatheringPolicy::GatherContinually);

    ASSERT_EQ(f.peer().fakeTransceivers().size(), 1u); // microphone off by default
    const auto &init = f.videoTransceiver().init();
    // Send-only: the host offers video and expects none back.
    EXPECT_EQ(init.direction, RTCRtpTransceiverDirection::SendOnly);
    EXPECT_EQ(init.streamIds, QStringList{QStringLiteral("vono-stream")});
    EXPECT_EQ(f.videoSender().track()->trackId(), QStringLiteral("vono-screen"));
    EXPECT_TRUE(f.videoSender().track()->isEnabled());
    // Preferences are set only when the factory reports capabilities. With an empty list they stay
    // unset, as the wiring test shows.
    EXPECT_TRUE(f.videoTransceiver().codecPreferences().has_value());
    // The media policy's encoding parameters reached the sender at least once.
    EXPECT_FALSE(f.videoSender().appliedParameters().empty());

    ASSERT_EQ(f.peer().createdDataChannels().size(), 1u);
    EXPECT_EQ(f.channel().label(), QStringLiteral("vono-input"));
    EXPECT_TRUE(f.channel().isOrdered());
    // Not negotiated means the channel is announced in-band to the viewer instead of being agreed
    // on an id beforehand.
    EXPECT_FALSE(f.channel().configuration().isNegotiated);

    EXPECT_TRUE(captureRunning(f));
    // Input follows the display that capture shows, and that display must exist.
    EXPECT_EQ(f.input->activeDisplayId(), f.capture->activeDisplayID());
    EXPECT_TRUE(f.input->activeDisplayId().has_value());

    ASSERT_EQ(f.net.webSockets().size(), 1u);
    // The socket task must be both resumed and listening, or no signalling message would ever
    // arrive.
    EXPECT_TRUE(f.socket().isResumed());
    EXPECT_TRUE(f.socket().isReceiving());
    const QUrl url = f.socket().url();
    EXPECT_EQ(url.scheme(), QStringLiteral("wss"));
    // The whole URL is searched, so these checks hold wherever the session id, token and role sit
    // in it.
    const QString query = url.toString();
    EXPECT_TRUE(query.contains(QStringLiteral("session-7"))) << qPrintable(query);
    EXPECT_TRUE(query.contains(QStringLiteral("token-1"))) << qPrintable(query);
    EXPECT_TRUE(query.contains(QStringLiteral("host"))) << qPrintable(query);
}

// Each case breaks one stage of start, and the three flags record how far the session got before
// the error. Only the signalling-URL case leaves a peer and a running capture behind; every other
// case leaves neither of them nor a socket.
TEST(SessionLifecycle, EveryEarlyExitEndsInItsErrorWithTheSessionAsFarAsItGot)
{
    struct Case {
        const char *name;
        std::function<void(SessionFixture &)> arrange;
        QString message;
        bool peerExists;
        bool captureRuns;
        bool socketExists;
    };
    // The capture case has an empty message, so the check below falls back to the capture error's
    // own text. The peer and factory failures share one message.
    const Case cases[] = {
        {"token", [](SessionFixture &f) { f.tokens = {Error{"Auth", 1, QStringLiteral("signed out")}}; },
         QStringLiteral("auth token unavailable: signed out"), false, false, false},
        {"peer", [](SessionFixture &f) { f.webrtc.onFactory([](auto &factory) { factory.setFailsPeerConnection(true); }); },
         QStringLiteral("failed to create peer connection"), false, false, false},
        {"no factory", [](SessionFixture &f) { f.webrtc.setFailsFactory(true); },
         QStringLiteral("failed to create peer connection"), false, false, false},
        {"capture", [](SessionFixture &f) { f.screenCapture.failStart(Error{"Display", 3, QStringLiteral("grab refused")}); },
         QString(), false, false, false},
        {"signalling url", [](SessionFixture &f) { f.origin = QUrl(QStringLiteral("relay-without-host")); },
         QStringLiteral("bad signaling URL"), true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        // Arrange runs before start, so each failure is already in place when start reaches that
        // stage.
        c.arrange(f);
        f.start();
        const State state = f.coordinator->state();
        EXPECT_EQ(state.kind, State::Kind::error);
        if (!c.message.isEmpty()) {
            EXPECT_EQ(state.message, c.message);
        } else {
            // Capture's own message.
            EXPECT_TRUE(state.message.contains(QStringLiteral("grab refused"))) << qPrintable(state.message);
        }
        // The peer and signal task are tested as booleans, so only their presence matters here.
        EXPECT_EQ(bool(f.coordinator->peer()), c.peerExists);
        EXPECT_EQ(captureRunning(f), c.captureRuns);
        EXPECT_EQ(bool(f.coordinator->signalTask()), c.socketExists);
        // Even in error, input still follows a display when capture kept running.
        if (c.captureRuns) {
            EXPECT_TRUE(f.input->activeDisplayId().has_value());
        }
    }
}

// A token failure ends start before any peer exists, yet the requested id and the factory stay on
// the coordinator.
TEST(SessionLifecycle, TokenFailureKeepsTheSessionIdAndFactory)
{
    SessionFixture f;
    f.tokens = {Error{"Auth", 1, QStringLiteral("no session")}};
    f.start(QStringLiteral("s-9"));
    EXPECT_EQ(f.coordinator->sessionId(), QStringLiteral("s-9"));
    EXPECT_TRUE(f.coordinator->factory());
    EXPECT_FALSE(f.coordinator->peer());
}

// A failing video transceiver is an error even though the peer was built, and no sender remains.
TEST(SessionLifecycle, FailingVideoTransceiverIsAnError)
{
    SessionFixture f;
    f.webrtc.onFactory([](platform::FakeRTCPeerConnectionFactory &factory) {
        factory.onPeerConnection([](platform::FakeRTCPeerConnection &peer) { peer.setFailsAddTransceiver(true); });
    });
    f.start();
    EXPECT_EQ(f.coordinator->state(), State::error(QStringLiteral("failed to create video sender")));
    EXPECT_TRUE(f.coordinator->peer());
    EXPECT_FALSE(f.coordinator->videoSender());
}

// Each case queues relay replies and token results. A 401 leads to one token refresh and one more
// fetch; any other failure, a second 401 or an empty list ends in the public STUN server.
TEST(SessionLifecycle, IceServersComeFromTheRelayOrFallBackToPublicStun)
{
    const QByteArray relayList = R"({"iceServers":[{"urls":"stun:relay.example.test:3478"}],"ttl":60})";
    const QByteArray emptyList = R"({"iceServers":[],"ttl":60})";
    struct Case {
        const char *name;
        std::deque<std::pair<int, QByteArray>> replies;
        std::deque<std::variant<QString, Error>> tokens;
        QString firstUrl;
        int tokenRequests;
        int iceRequests;
        QStringList expectedLines;
    };
    const QString relayLine = QStringLiteral("Using relay-provided ICE servers for host peer connection");
    const QString fallbackLine = QStringLiteral("Using public STUN ICE fallback for host peer connection");
    const QString stun = vono::Constants::publicStunUrl();
    // In the last case the second token request fails, so two token requests lead to only one ICE
    // request.
    const Case cases[] = {
        {"relay list", {{200, relayList}}, {QStringLiteral("t1")}, QStringLiteral("stun:relay.example.test:3478"), 1, 1, {relayLine}},
        {"empty list", {{200, emptyList}}, {QStringLiteral("t1")}, stun, 1, 1, {fallbackLine}},
        {"500", {{500, "down"}}, {QStringLiteral("t1")}, stun, 1, 1,
         {QStringLiteral("ICE server fetch failed: relay 500: down"), fallbackLine}},
        {"401 then list", {{401, "expired"}, {200, relayList}}, {QStringLiteral("t1"), QStringLiteral("t2")},
         QStringLiteral("stun:relay.example.test:3478"), 2, 2,
         {QStringLiteral("Using relay-provided ICE servers after token refresh")}},
        {"401 then empty", {{401, "expired"}, {200, emptyList}}, {QStringLiteral("t1"), QStringLiteral("t2")}, stun, 2, 2,
         {fallbackLine}},
        {"401 twice", {{401, "expired"}, {401, "again"}}, {QStringLiteral("t1"), QStringLiteral("t2")}, stun, 2, 2,
         {QStringLiteral("ICE server refresh failed: relay 401: again"), fallbackLine}},
        {"401 then no token", {{401, "expired"}}, {QStringLiteral("t1"), Error{"Auth", 1, QStringLiteral("signed out")}},
         stun, 2, 1, {QStringLiteral("ICE server refresh failed: signed out"), fallbackLine}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        f.iceReplies = c.replies;
        f.tokens = c.tokens;
        f.start();
        // Whatever the relay gave, the peer ends up with exactly one ICE server entry.
        const auto &servers = f.peer().configuration().iceServers;
        ASSERT_EQ(servers.size(), 1);
        EXPECT_EQ(servers[0].urls.value(0), c.firstUrl);
        // For the fallback, the checks are one URL, a stun scheme on port 19302, and neither
        // username nor credential.
        if (c.firstUrl == stun) {
            EXPECT_EQ(servers[0].urls.size(), 1);
            EXPECT_TRUE(stun.startsWith(QStringLiteral("stun:")) && stun.endsWith(QStringLiteral(":19302")));
            EXPECT_FALSE(servers[0].username.has_value());
            EXPECT_FALSE(servers[0].credential.has_value());
        }
        EXPECT_EQ(f.tokenRequests, c.tokenRequests);
        // Network requests equal the ICE fetches, counting the retry after a 401.
        EXPECT_EQ(int(f.net.requestCount()), c.iceRequests);
        for (const QString &line : c.expectedLines) {
            EXPECT_TRUE(f.lines().contains(line)) << qPrintable(line) << "\n" << qPrintable(f.lines().join('\n'));
        }
        // The signalling address carries the first token, whatever the refresh fetched.
        EXPECT_TRUE(f.socket().url().toString().contains(QStringLiteral("t1")));
        EXPECT_FALSE(f.socket().url().toString().contains(QStringLiteral("t2")));
    }
}

// The microphone is added only when the stored setting reads as true (as a bool or as the text
// "true") and an audio source is available. Anything else, including no stored setting, logs
// disabled.
TEST(SessionLifecycle, MicrophoneIsSentOnlyWhenWantedAndAvailable)
{
    struct Case {
        std::optional<QVariant> stored;
        bool audioSource;
        bool failsTransceiver;
        bool expectSender;
        QString line;
    };
    const QString disabled = QStringLiteral("Host microphone sharing disabled for this session");
    const Case cases[] = {
        {std::nullopt, true, false, false, disabled},
        {QVariant(false), true, false, false, disabled},
        {QVariant(true), false, false, false, disabled},
        {QVariant(QStringLiteral("false")), true, false, false, disabled},
        // The INI store gives back text: "true" as written by the settings is on.
        {QVariant(QStringLiteral("true")), true, false, true, QStringLiteral("Host microphone sharing enabled for this session")},
        {QVariant(true), true, false, true, QStringLiteral("Host microphone sharing enabled for this session")},
    };
    for (const Case &c : cases) {
        SessionFixture f;
        if (c.stored) {
            // With no stored value the key stays unset, so the default applies, which the first
            // case shows is off.
            f.defaults.set(QStringLiteral("vono.host.microphoneEnabled"), *c.stored);
        }
        f.permissions.audio = c.audioSource;
        f.start();
        EXPECT_EQ(bool(f.coordinator->audioSender()), c.expectSender);
        // Audio adds a second transceiver after the video one, so back() is the audio transceiver.
        EXPECT_EQ(f.peer().fakeTransceivers().size(), c.expectSender ? 2u : 1u);
        EXPECT_TRUE(f.lines().contains(c.line)) << qPrintable(f.lines().join('\n'));
        if (c.expectSender) {
            const auto &audio = *f.peer().fakeTransceivers().back();
            // Audio uses the same stream id as video.
            EXPECT_EQ(audio.init().streamIds, QStringList{QStringLiteral("vono-stream")});
            EXPECT_EQ(audio.fakeSender()->track()->trackId(), QStringLiteral("vono-audio"));
        }
    }
}

// Builds a session far enough that clipboard sync and an ICE disconnect timer exist. It then
// checks that teardown drops every part, closes the peer once, cancels the socket with 1001 and
// leaves nothing pending.
TEST(SessionLifecycle, TeardownStopsEverythingAndReportsTheFinalState)
{
    SessionFixture f;
    f.start();
    // The peer and socket are held here because the coordinator lets go of them during teardown.
    auto peer = f.factory().peerConnections().back();
    auto socket = f.net.webSockets().back();
    f.ready();
    f.advance(600ms);
    f.openChannel();
    // A disconnected ICE state starts the disconnect timer asserted below.
    f.ice(platform::RTCIceConnectionState::Disconnected);
    ASSERT_TRUE(f.coordinator->hasClipboardSync());
    ASSERT_TRUE(f.coordinator->hasIceDisconnectTimer());

    vono_test::await(f.coordinator->teardown(State::ended()));
    const auto &c = *f.coordinator;
    EXPECT_EQ(c.state(), State::ended());
    EXPECT_EQ(c.sessionId(), std::nullopt);
    EXPECT_FALSE(c.peer());
    EXPECT_FALSE(c.factory());
    EXPECT_FALSE(c.videoSender());
    EXPECT_FALSE(c.inputChannel());
    EXPECT_FALSE(c.signalTask());
    EXPECT_FALSE(c.hasClipboardSync() || c.hasVideoStats() || c.hasIceRestartTimer() || c.hasIceDisconnectTimer());
    EXPECT_EQ(peer->closeCount(), 1);
    // 1001 is the WebSocket going-away close code.
    EXPECT_EQ(socket->cancelCode(), 1001);
    EXPECT_EQ(f.capture->state().kind, vono::ScreenCaptureService::State::Kind::idle);
    EXPECT_FALSE(f.input->activeDisplayId().has_value());
    // The last client info report is nullopt, telling the host status that no viewer is left.
    EXPECT_EQ(f.clientInfo.back(), std::nullopt);
    // Nothing that was pending acts after the teardown.
    f.advance(60s);
    // 60 s is well past the 30 s disconnect window, yet no ICE restart ran and the state held, so
    // teardown stopped the pending timers.
    EXPECT_EQ(peer->restartIceCount(), 0);
    EXPECT_EQ(c.state(), State::ended());
}

TEST(SessionLifecycle, SessionsEndingCloseTogetherShareOneHandBackOfFreedMemory)
{
    SessionFixture f;
    for (const QString &id : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}) {
        f.start(id);
        // Each start is followed by its teardown without any virtual time passing.
        vono_test::await(f.coordinator->teardown(State::ended()));
    }
    // One timer waits, owned by the coordinator: a timer per ended session, outliving its
    // coordinator until it fired, piled up by the hundred thousand where no time passed.
    const QList<QTimer *> timers = f.coordinator->findChildren<QTimer *>();
    // Only timers parented to the coordinator are found. After three ended sessions, exactly one
    // of them is active.
    EXPECT_EQ(std::count_if(timers.begin(), timers.end(), [](const QTimer *timer) { return timer->isActive(); }), 1);
}

// Teardown on a coordinator that never started still sets the given state, reports no viewer once
// and clears the input display.
TEST(SessionLifecycle, TeardownWithNothingRunningStillSettles)
{
    SessionFixture f;
    vono_test::await(f.make().teardown(State::error(QStringLiteral("offline"))));
    EXPECT_EQ(f.coordinator->state(), State::error(QStringLiteral("offline")));
    ASSERT_EQ(f.clientInfo.size(), 1u);
    EXPECT_EQ(f.clientInfo[0], std::nullopt);
    EXPECT_FALSE(f.input->activeDisplayId().has_value());
}

// With token requests held, two starts and then a start with a teardown show that each operation
// waits for the one before it.
TEST(SessionLifecycle, StartsAndTeardownsRunOneAtATimeInTheOrderAsked)
{
    SessionFixture f;
    f.holdTokens = true; // every token request waits for the test
    auto &c = f.make();
    auto first = c.start(QStringLiteral("a"));
    auto second = c.start(QStringLiteral("b"));
    // Flushing runs every pending task, yet only the first start's token request waits, because
    // the second start is queued behind it.
    platform::FakeClock::flush();
    // The second start waits for the first, which waits for its token.
    ASSERT_EQ(f.waitingTokens.size(), 1u);
    EXPECT_EQ(c.sessionId(), QStringLiteral("a"));
    f.release(QStringLiteral("token-a"));
    vono_test::await(std::move(first));
    // Once the first start ends, the second runs and asks for its own token.
    platform::FakeClock::flush();
    ASSERT_EQ(f.waitingTokens.size(), 1u);
    f.release(QStringLiteral("token-b"));
    vono_test::await(std::move(second));

    EXPECT_EQ(c.sessionId(), QStringLiteral("b"));
    EXPECT_EQ(c.state(), State::negotiating());
    ASSERT_EQ(f.webrtc.factories().size(), 2u);
    // Starting b tore down a's peer, closing it once, and left b's peer open.
    EXPECT_EQ(f.webrtc.factories()[0]->peerConnections().front()->closeCount(), 1);
    EXPECT_EQ(f.webrtc.factories()[1]->peerConnections().front()->closeCount(), 0);
    // The fake network keeps every socket ever made, so cancelled ones are skipped to count the
    // live ones.
    int openSockets = 0;
    for (const auto &socket : f.net.webSockets()) {
        openSockets += socket->isCancelled() ? 0 : 1;
    }
    EXPECT_EQ(openSockets, 1);
    // The live socket belongs to b and carries b's token.
    EXPECT_TRUE(f.socket().url().toString().contains(QStringLiteral("token-b")));

    // Going offline while a start still waits: the start finishes, then the teardown wins.
    auto third = c.start(QStringLiteral("c"));
    // The teardown is asked for while start c still waits for its token, so it runs only after c
    // finishes.
    auto offline = c.teardown(State::ended());
    platform::FakeClock::flush();
    f.release(QStringLiteral("token-c"));
    vono_test::await(std::move(third));
    vono_test::await(std::move(offline));
    // Teardown came last, so c's session is gone: no peer, no socket and no running capture.
    EXPECT_EQ(c.state(), State::ended());
    EXPECT_FALSE(c.peer());
    EXPECT_FALSE(c.signalTask());
    EXPECT_FALSE(f.screenCapture.lastStream() && f.screenCapture.lastStream()->isRunning());
}

// Capture can be lost in two ways: the stream stops with an error, or the shown display leaves the
// layout. Either way the session fails, sends the reason to the viewer and logs it once.
TEST(SessionLifecycle, CaptureLostAtRuntimeEndsTheSessionSayingWhyToTheLogAndTheViewer)
{
    enum class Loss { streamStops, displayUnplugged };
    const std::pair<Loss, QString> cases[] = {
        {Loss::streamStops, QStringLiteral("capture stopped: display unplugged")},
        {Loss::displayUnplugged, QStringLiteral("capture stopped: the display is no longer connected")},
    };
    // The message is both the expected error state and the bye reason.
    for (const auto &[loss, message] : cases) {
        SCOPED_TRACE(message.toStdString());
        SessionFixture f;
        f.start();
        f.ready();
        auto socket = f.net.webSockets().back();
        if (loss == Loss::streamStops) {
            // The stream's error text follows "capture stopped: " in the message.
            f.screenCapture.lastStream()->stopWithError(Error{"Display", 9, QStringLiteral("display unplugged")});
        } else {
            f.layout.changeDisplays({Right}); // Left, the one shown, is gone
        }
        // Flushing lets the loss reach the coordinator and lets its teardown run.
        platform::FakeClock::flush();
        EXPECT_EQ(f.coordinator->state(), State::error(message));
        EXPECT_FALSE(f.coordinator->peer());
        EXPECT_FALSE(f.coordinator->signalTask());
        EXPECT_FALSE(f.input->activeDisplayId().has_value());
        EXPECT_TRUE(f.nothingCaptures());
        // The viewer is told before the socket closes; the log has it once.
        ASSERT_FALSE(socket->sentTexts().isEmpty());
        // The bye with its reason is the last text sent, so it went out before the socket was
        // cancelled.
        EXPECT_EQ(parse(socket->sentTexts().back()), (QJsonObject{{"type", "bye"}, {"reason", message}}));
        EXPECT_EQ(socket->cancelCode(), 1001);
        // Exactly one log line mentions Session, and it is the failure line.
        EXPECT_EQ(f.lines().filter(QStringLiteral("Session")), QStringList{QStringLiteral("Session failed: ") + message});
    }
}

// Each way a session can end must log exactly one line that starts "Session ended" or "Session
// failed", followed by its reason.
TEST(SessionLifecycle, EveryEndOfASessionIsLoggedOnceWithItsReason)
{
    using Ice = platform::RTCIceConnectionState;
    struct Case {
        const char *what;
        std::function<void(RunningFixture &)> end;
        QString line;
    };
    const Case cases[] = {
        {"the viewer says bye", [](RunningFixture &f) { f.signal({{"type", "bye"}}); },
         QStringLiteral("Session ended: the viewer ended it")},
        {"the viewer leaves",
         [](RunningFixture &f) { f.signal({{"type", "system"}, {"event", "peer_left"}, {"role", "client"}}); },
         QStringLiteral("Session ended: the viewer left")},
        {"the connection closes", [](RunningFixture &f) { f.ice(Ice::Closed); },
         QStringLiteral("Session ended: the connection closed")},
        {"the connection does not come back",
         [](RunningFixture &f) {
             f.ice(Ice::Disconnected);
             // 31 s passes the 30 s window named in the expected line.
             f.advance(31s);
         },
         QStringLiteral("Session ended: the connection did not come back within 30 s")},
        {"the host ends it", [](RunningFixture &f) { vono_test::await(f.coordinator->teardown(State::ended())); },
         QStringLiteral("Session ended: the host ended it")},
        {"the host goes offline",
         [](RunningFixture &f) {
             // The second argument replaces the default reason in the log line.
             vono_test::await(f.coordinator->teardown(State::ended(), QStringLiteral("the host went offline")));
         },
         QStringLiteral("Session ended: the host went offline")},
        {"another session starts", [](RunningFixture &f) { f.start(QStringLiteral("session-2")); },
         QStringLiteral("Session ended: another session was requested")},
        {"the signalling socket fails",
         [](RunningFixture &f) { f.socket().closeFromPeer(1006, QStringLiteral("gone")); },
         QStringLiteral("Session failed: signal closed: ")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RunningFixture f;
        c.end(f);
        platform::FakeClock::flush();
        // The regular expression keeps only end-of-session lines, so other lines mentioning
        // Session are not counted.
        const QStringList lines = f.lines().filter(QRegularExpression(QStringLiteral("^Session (ended|failed)")));
        ASSERT_EQ(lines.size(), 1) << lines.join(u'\n').toStdString();
        // startsWith lets the socket-failure line carry whatever follows "signal closed: ".
        EXPECT_TRUE(lines[0].startsWith(c.line)) << lines[0].toStdString();
        // Nobody else ends it a second time in the log.
        vono_test::await(f.coordinator->teardown(State::ended()));
        // A second teardown adds no line, except after another session started. That new session
        // is then running, and its own end is logged.
        EXPECT_EQ(f.lines().filter(QRegularExpression(QStringLiteral("^Session (ended|failed)"))).size(),
                  c.line.startsWith(QStringLiteral("Session ended: another")) ? 2 : 1);
    }
}
