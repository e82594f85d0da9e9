// ICE recovery timers, clipboard synchronisation, the statistics loop and the media policy as the
// running session applies them.
#include "SessionTestSupport.h"

#include <gtest/gtest.h>

using namespace session_test;
using platform::RTCIceConnectionState;

namespace {

// Takes a session to ICE connected by following the signalling steps in order, so each test starts
// from a running session.
struct RunningFixture : SessionFixture {
    // `clipboardBefore` is what the host's clipboard holds when the session connects.
    explicit RunningFixture(std::optional<QString> clipboardBefore = std::nullopt)
    {
        // The clipboard is filled before start, so this text is what the host already held when
        // the session connected.
        if (clipboardBefore) {
            clipboard.putText(*clipboardBefore);
        }
        start();
        peer().setOfferSdp(OfferSdp);
        ready();
        advance(600ms);
        answer();
        advance(1ms);
        ice(RTCIceConnectionState::Connected);
    }
    int restarts() const { return peer().restartIceCount(); }
    // Counts offers sent over signalling, so the initial offer counts as one and each ICE restart
    // adds one.
    int offers() const { return int(signalsOfType(QStringLiteral("offer")).size()); }
};

} // namespace

TEST(SessionIceRecovery, GraceTimersRestartAfterFourSecondsAndEndAfterThirty)
{
    using S = RTCIceConnectionState;
    // One point on the timeline: the time in ms since ICE first connected, an optional ICE report,
    // and the restart count and session state expected at that moment.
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
    // Disconnected starts a grace period: a restart at 4 s and an end at 30 s unless Connected
    // arrives first. Failed restarts at once but keeps the running deadline. A later Disconnected
    // after a restart opens a new grace, so 20 s gives a restart at 24 s and an end at 50 s.
    // Closed ends at once.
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
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunningFixture f;
        auto peer = f.factory().peerConnections().back();
        // Holds the previous step's time so each step advances only by the difference. Two steps
        // at the same time advance by zero.
        int now = 0;
        for (const Step &step : c.steps) {
            SCOPED_TRACE(step.atMs);
            f.advance(std::chrono::milliseconds(step.atMs - now));
            now = step.atMs;
            if (step.report) {
                f.ice(*step.report);
                // The ICE report is handled on the event loop, so flushing lets it run before the
                // expectations are checked.
                platform::FakeClock::flush();
            }
            EXPECT_EQ(peer->restartIceCount(), step.restarts);
            EXPECT_EQ(f.coordinator->state().kind, step.state);
        }
    }
}

// After the restart at 4 s, reconnecting clears both timers, sends one client_info_request and
// sends the display inventory again. A disconnect that recovers before 4 s never triggers a
// restart.
TEST(SessionIceRecovery, ARestartSendsAFreshOfferAndReconnectingSendsTheDisplaysAgain)
{
    RunningFixture f;
    const int inventories = int(f.eventsNamed(QStringLiteral("display_inventory")).size());
    f.openChannel();
    f.ice(RTCIceConnectionState::Disconnected);
    f.advance(4s);
    EXPECT_EQ(f.restarts(), 1);
    EXPECT_EQ(f.offers(), 2);
    EXPECT_TRUE(f.lines().contains(QStringLiteral("Attempting ICE restart after disconnect")));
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

// Starting session "b" replaces the peer of "a". Connected, Failed and Closed from the old peer
// must not end, connect or clear the new session, even 60 s later.
TEST(SessionIceRecovery, EventsOfAnEarlierConnectionChangeNothing)
{
    SessionFixture f;
    f.start(QStringLiteral("a"));
    auto old = f.factory().peerConnections().back();
    f.start(QStringLiteral("b"));
    for (const auto state : {RTCIceConnectionState::Connected, RTCIceConnectionState::Failed,
                             RTCIceConnectionState::Closed}) {
        old->fireIceConnectionState(state);
    }
    f.advance(60s);
    EXPECT_EQ(f.coordinator->state(), State::negotiating());
    EXPECT_EQ(f.coordinator->sessionId(), QStringLiteral("b"));
    EXPECT_TRUE(f.coordinator->peer());
}

// Closed while still negotiating ends the session, and connected is never published on the way.
TEST(SessionIceRecovery, ClosedWhileNegotiatingEndsWithoutConnecting)
{
    SessionFixture f;
    f.start();
    f.ice(RTCIceConnectionState::Closed);
    platform::FakeClock::flush();
    EXPECT_EQ(f.coordinator->state(), State::ended());
    for (const State &state : f.states) {
        EXPECT_NE(state.kind, State::Kind::connected);
    }
}

// Text held before the session is never sent. New host text goes out within one poll and only
// once. Text from the viewer is applied but not echoed back, and later host text still flows.
TEST(SessionClipboard, HostTextFlowsOnceAndViewerTextIsNotEchoed)
{
    RunningFixture f(QStringLiteral("before the session")); // stays private
    f.openChannel();
    f.advance(1s);
    EXPECT_TRUE(f.eventsNamed(QStringLiteral("clipboard_update")).isEmpty());

    f.clipboard.putText(QStringLiteral("copied on the host"));
    // 350 ms covers at least one poll of the host clipboard.
    f.advance(350ms); // one poll interval at most
    auto updates = f.eventsNamed(QStringLiteral("clipboard_update"));
    ASSERT_EQ(updates.size(), 1);
    EXPECT_EQ(updates[0].value(QStringLiteral("text")), QStringLiteral("copied on the host"));
    f.clipboard.putText(QStringLiteral("copied on the host")); // copied again
    f.advance(2s);
    EXPECT_EQ(f.eventsNamed(QStringLiteral("clipboard_update")).size(), 1);

    f.control({{"type", "system"}, {"event", "clipboard_update"}, {"text", "from the viewer"}});
    EXPECT_EQ(f.clipboard.text(), QStringLiteral("from the viewer"));
    f.advance(2s);
    EXPECT_EQ(f.eventsNamed(QStringLiteral("clipboard_update")).size(), 1);

    f.clipboard.putText(QStringLiteral("new host text"));
    f.advance(350ms);
    updates = f.eventsNamed(QStringLiteral("clipboard_update"));
    ASSERT_EQ(updates.size(), 2);
    EXPECT_EQ(updates[1].value(QStringLiteral("text")), QStringLiteral("new host text"));
}

TEST(SessionClipboard, HostTextTooLargeForAControlMessageStaysOnTheHost)
{
    RunningFixture f;
    f.openChannel();
    // Quotes double in JSON: what counts is the message that would go out, not the text.
    const qsizetype limit = platform::DataChannelInbox::Limits{}.maxMessageSize;
    // Every quote becomes two characters once JSON-escaped, so limit/2 + 16 quotes become about
    // limit + 32 characters in the message. The text alone looks small enough, but the message
    // does not fit.
    f.clipboard.putText(QString(int(limit / 2) + 16, u'"'));
    f.advance(1s);
    EXPECT_TRUE(f.eventsNamed(QStringLiteral("clipboard_update")).isEmpty());
    // A rejected text is logged once and is not retried on every poll while the clipboard keeps
    // it.
    EXPECT_EQ(f.lines().filter(QStringLiteral("Host clipboard not sent")).size(), 1); // once, not every poll

    // A quarter of the limit in plain letters fits, which shows the rejection did not stop
    // polling.
    f.clipboard.putText(QString(int(limit / 4), u'x'));
    f.advance(350ms);
    EXPECT_EQ(f.eventsNamed(QStringLiteral("clipboard_update")).size(), 1);
}

// Viewer text equal to the host's, empty text and a non-string value all leave the clipboard
// unwritten and uncleared. The equal text is still recorded as the last applied remote text.
TEST(SessionClipboard, ViewerTextTheHostAlreadyHoldsOrEmptyTextLeavesTheClipboardAlone)
{
    RunningFixture f;
    f.openChannel();
    f.clipboard.putText(QStringLiteral("same"));
    const int sets = f.clipboard.sets();
    f.control({{"type", "system"}, {"event", "clipboard_update"}, {"text", "same"}});
    f.control({{"type", "system"}, {"event", "clipboard_update"}, {"text", ""}});
    f.control({{"type", "system"}, {"event", "clipboard_update"}, {"text", 3}});
    EXPECT_EQ(f.clipboard.sets(), sets);
    EXPECT_EQ(f.clipboard.clears(), 0);
    EXPECT_EQ(f.coordinator->lastAppliedRemoteClipboardText(), QStringLiteral("same"));
}

// Polling already runs before the data channel opens, and text seen while it is closed is sent
// once it opens.
TEST(SessionClipboard, TextCopiedWhileTheChannelIsClosedGoesOutWhenItOpens)
{
    RunningFixture f; // ICE connected: polling runs, the channel is not open yet
    ASSERT_TRUE(f.coordinator->hasClipboardSync());
    f.clipboard.putText(QStringLiteral("while closed"));
    f.advance(2s);
    f.openChannel();
    f.advance(350ms);
    const auto updates = f.eventsNamed(QStringLiteral("clipboard_update"));
    ASSERT_EQ(updates.size(), 1);
    EXPECT_EQ(updates[0].value(QStringLiteral("text")), QStringLiteral("while closed"));
}

// The first statistics sample is taken as soon as ICE connects, and later ones follow every 2 s
// from that point.
TEST(SessionStatistics, TheLoopSamplesAtOnceThenEveryTwoSecondsAndLogsOneLine)
{
    RunningFixture f;
    platform::RTCStatisticsReport report;
    // The outbound-rtp entry points to the codec entry through codecId, which is where the logged
    // codec name comes from.
    report.statistics = {
        {QStringLiteral("out"), QStringLiteral("outbound-rtp"), 0,
         {{"kind", "video"}, {"bytesSent", 1200}, {"framesPerSecond", 30.0}, {"codecId", "c1"}}},
        {QStringLiteral("c1"), QStringLiteral("codec"), 0, {{"mimeType", "video/H264"}}},
    };
    f.peer().setStatisticsResult(report);
    const int before = int(f.peer().statisticsRequests().size());
    EXPECT_EQ(before, 1); // the first sample is taken at once
    f.advance(1999ms);
    EXPECT_EQ(int(f.peer().statisticsRequests().size()), 1);
    f.advance(1ms);
    EXPECT_EQ(int(f.peer().statisticsRequests().size()), 2);
    EXPECT_EQ(f.peer().statisticsRequests().back(), f.coordinator->videoSender());
    const QStringList lines = f.lines().filter(QStringLiteral("Outbound video bytesSent=1200 "));
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.back().contains(QStringLiteral(" fps=30 ")));
    // The report has no encoder or round-trip fields, so the log shows n/a for both.
    EXPECT_TRUE(lines.back().contains(QStringLiteral(" encoder=n/a codec=video/H264 rtt=n/a ")));
    // Opening the channel later does not start a second loop.
    f.openChannel();
    f.advance(2s);
    // Three requests after 4 s: the first, and one at each 2 s tick. Opening the channel added no
    // second loop.
    EXPECT_EQ(int(f.peer().statisticsRequests().size()), 3);
}

TEST(SessionMediaPolicy, TheTransceiverAndSenderFollowTheSessionSettings)
{
    SessionFixture f;
    f.webrtc.onFactory([](platform::FakeRTCPeerConnectionFactory &factory) {
        using platform::RTCRtpCodecCapability;
        factory.setVideoCapabilities({
            RTCRtpCodecCapability{QStringLiteral("VP8")},
            RTCRtpCodecCapability{QStringLiteral("H264"), platform::RTCRtpMediaType::Video, 90000,
                                  {{QStringLiteral("profile-level-id"), QStringLiteral("42e01f")}}},
            RTCRtpCodecCapability{QStringLiteral("rtx")},
        });
    });
    // With the "fast" preset H264 is placed ahead of VP8, and the other codecs keep their order
    // after it.
    f.defaults.set(QStringLiteral("vono.host.streamQuality.preset"), QStringLiteral("fast"));
    f.start();
    const auto preferences = *f.videoTransceiver().codecPreferences();
    ASSERT_EQ(preferences.size(), 3);
    EXPECT_EQ(preferences[0].name, QStringLiteral("H264"));
    EXPECT_EQ(preferences[1].name, QStringLiteral("VP8"));
    EXPECT_EQ(preferences[2].name, QStringLiteral("rtx"));
    // The log shows each codec's profile-level-id in brackets, and "-" when the codec has no
    // parameters.
    EXPECT_TRUE(f.lines().contains(QStringLiteral("Applying codec preferences: H264[42e01f] > VP8[-] > rtx[-]")));
    EXPECT_TRUE(f.lines().contains(QStringLiteral("Factory video receiver capabilities: VP8,H264/42e01f,rtx")));

    const auto &applied = f.videoSender().appliedParameters().back();
    const auto &settings = f.coordinator->streamSettings();
    ASSERT_EQ(applied.encodings.size(), 1);
    // One encoding whose frame rate and bitrate caps come straight from the session's stream
    // settings.
    EXPECT_EQ(applied.encodings[0].maxFramerate, settings.fps);
    EXPECT_EQ(applied.encodings[0].maxBitrateBps, settings.maxBitrateBps);
    EXPECT_EQ(applied.degradationPreference, platform::RTCDegradationPreference::MaintainFramerate);
    EXPECT_EQ(f.lines().filter(QStringLiteral("Configured video sender encodings=1 active=true")).size(), 1);
}

TEST(SessionMediaPolicy, NoCapabilitiesLeaveTheDefaultOrder)
{
    SessionFixture f;
    // An empty capability list leaves codec preferences unset, and negotiation still goes on.
    f.webrtc.onFactory([](platform::FakeRTCPeerConnectionFactory &factory) { factory.setVideoCapabilities({}); });
    f.start();
    EXPECT_FALSE(f.videoTransceiver().codecPreferences().has_value());
    EXPECT_TRUE(f.lines().contains(QStringLiteral("Codec capabilities empty; leaving default preferences")));
    EXPECT_EQ(f.coordinator->state(), State::negotiating());
}
