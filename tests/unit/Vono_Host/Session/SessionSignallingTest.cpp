// The signalling socket of a session: offer timing, answer, candidates, and the relay's events.
#include "SessionTestSupport.h"

#include <gtest/gtest.h>

using namespace session_test;
using platform::Error;
using platform::RTCIceCandidate;

namespace {

// Starts a session and sets the fake peer's offer SDP before any viewer message arrives. The offer
// is created only after a ready and the 600 ms delay, so that SDP is what the fake returns then.
struct SignallingFixture : SessionFixture {
    SignallingFixture()
    {
        start();
        peer().setOfferSdp(OfferSdp);
    }
    // Counts only offers sent on the current socket.
    int offers() const { return int(signalsOfType(QStringLiteral("offer")).size()); }
};

} // namespace

// Only a ready whose roles array holds "client" starts the offer timer. A later peer_joined does
// not bring a second offer, and a roles string or a host joining brings none.
TEST(SessionSignalling, TheOfferWaitsForTheViewerAndThenSixHundredMilliseconds)
{
    struct Case {
        const char *name;
        std::function<void(SignallingFixture &)> events;
        int offers;
    };
    const Case cases[] = {
        {"host only", [](SignallingFixture &f) { f.ready({QStringLiteral("host")}); }, 0},
        {"roles not a list", [](SignallingFixture &f) {
             // "roles" given as a string rather than an array counts as no client.
             f.signal({{"type", "system"}, {"event", "ready"}, {"roles", "client"}});
         }, 0},
        {"ready with client", [](SignallingFixture &f) { f.ready(); }, 1},
        {"ready then peer_joined", [](SignallingFixture &f) {
             f.ready();
             // peer_joined arriving inside the delay after ready still gives exactly one offer.
             f.signal({{"type", "system"}, {"event", "peer_joined"}, {"role", "client"}});
         }, 1},
        {"peer_joined host", [](SignallingFixture &f) {
             f.signal({{"type", "system"}, {"event", "peer_joined"}, {"role", "host"}});
         }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SignallingFixture f;
        c.events(f);
        // 599 ms is one short of the delay, so no case may have offered yet. The following 10 s
        // leaves room for any late or second offer.
        f.advance(599ms);
        EXPECT_EQ(f.offers(), 0);
        f.advance(10s);
        EXPECT_EQ(f.offers(), c.offers);
    }
}

// The offer is asked with no receiving of audio or video. Its profile-level-id ends in 33, the hex
// the log gives for level 5.1, instead of 1f. The same text is set locally and sent, so the level
// is pinned before setLocalDescription.
TEST(SessionSignalling, TheOfferAsksForNothingBackAndCarriesLevelFiveOne)
{
    SignallingFixture f;
    f.ready();
    f.advance(600ms);
    ASSERT_EQ(f.offers(), 1);
    const QString sent = f.signalsOfType(QStringLiteral("offer"))[0].value(QStringLiteral("sdp")).toString();
    EXPECT_TRUE(sent.contains(QStringLiteral("profile-level-id=42e033")));
    EXPECT_FALSE(sent.contains(QStringLiteral("42e01f")));
    ASSERT_EQ(f.peer().localDescriptionsSet().size(), 1u);
    EXPECT_EQ(f.peer().localDescriptionsSet()[0].sdp, sent);
    // offerConstraints records one entry per createOffer call.
    const auto &constraints = f.peer().offerConstraints().at(0);
    EXPECT_EQ(constraints.mandatory.value(QStringLiteral("OfferToReceiveAudio")), QStringLiteral("false"));
    EXPECT_EQ(constraints.mandatory.value(QStringLiteral("OfferToReceiveVideo")), QStringLiteral("false"));
    EXPECT_TRUE(constraints.optional.isEmpty());
    EXPECT_TRUE(f.lines().contains(QStringLiteral("SDP H.264 level pinned to 5.1 (hex=33)")));
    // Each of these lines is logged exactly once per offer.
    EXPECT_TRUE(f.lines().filter(QStringLiteral("Local offer video=m=video 9")).size() == 1);
    EXPECT_TRUE(f.lines().filter(QStringLiteral("Video transceiver after local offer direction=sendonly")).size() == 1);
}

// The real engine's offer already carries level 5.1 (x264 runs at it): that is no error.
TEST(SessionSignalling, TheLogSaysWhatBecameOfTheOffersH264Level)
{
    // Exactly one of these three lines is logged for each offer.
    const QString pinned = QStringLiteral("SDP H.264 level pinned to 5.1 (hex=33)");
    const QString already = QStringLiteral("SDP H.264 level already 5.1 (hex=33)");
    const QString missing = QStringLiteral("SDP H.264 profile-level-id not found; level=5.1 pin skipped");
    struct Case {
        QString fmtp;
        QString line;
    };
    // 42c033 already ends in 33, so only "already" is logged; apt=96 has no profile-level-id, so
    // the pin is skipped.
    const Case cases[] = {
        {QStringLiteral("profile-level-id=42e01f"), pinned},
        {QStringLiteral("profile-level-id=42c033"), already},
        {QStringLiteral("apt=96"), missing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fmtp.toStdString());
        SessionFixture f;
        f.start();
        // The fixture SDP is reused with only its fmtp parameter swapped.
        f.peer().setOfferSdp(QString(OfferSdp).replace(QStringLiteral("profile-level-id=42e01f"), c.fmtp));
        f.ready();
        f.advance(600ms);
        ASSERT_EQ(f.signalsOfType(QStringLiteral("offer")).size(), 1u);
        // Each line must appear once for the matching case and not at all for the other two.
        for (const QString &line : {pinned, already, missing})
            EXPECT_EQ(f.lines().count(line), line == c.line ? 1 : 0) << line.toStdString();
    }
}

// Covers a failing createOffer and a failing setLocalDescription. Both set the error state with
// the engine's text, send no offer, and keep the connection.
TEST(SessionSignalling, AFailedOfferIsAnErrorAndNoSecondOfferFollows)
{
    for (const bool failCreate : {true, false}) {
        SignallingFixture f;
        const Error error{"RTCError", 3, QStringLiteral("no codecs")};
        if (failCreate) {
            // The queued result is consumed by the next createOffer call.
            f.peer().queueOfferResult(platform::Unexpected{error});
        } else {
            f.peer().queueSetLocalResult(platform::Unexpected{error});
        }
        f.ready();
        f.advance(600ms);
        EXPECT_EQ(f.coordinator->state(), State::error(QStringLiteral("offer failed: no codecs")));
        EXPECT_EQ(f.offers(), 0);
        // A client joining after the failure, given 1 s (longer than the 600 ms delay), must not
        // bring another createOffer.
        f.signal({{"type", "system"}, {"event", "peer_joined"}, {"role", "client"}});
        f.advance(1s);
        EXPECT_EQ(f.peer().offerConstraints().size(), 1u);
        EXPECT_TRUE(f.coordinator->peer()); // not torn down
    }
}

TEST(SessionSignalling, CandidatesWaitForTheAnswerInArrivalOrder)
{
    SignallingFixture f;
    f.ready();
    f.advance(600ms);
    const auto candidate = [](int n) {
        // n is used as both foundation and port, so each candidate can be told apart by its
        // prefix.
        return QJsonObject{{"type", "ice"}, {"candidate", QStringLiteral("candidate:%1 1 udp 1 127.0.0.1 %1 typ host").arg(n)},
                           {"sdpMid", "video0"}, {"sdpMLineIndex", 0}};
    };
    f.signal(candidate(1));
    f.signal(candidate(2));
    EXPECT_TRUE(f.peer().addedCandidates().empty());
    // Before an answer, candidates go to the pending queue, not to the connection.
    EXPECT_EQ(f.coordinator->pendingRemoteCandidates().size(), 2);
    f.answer();
    // The flush lets the answer's setRemoteDescription finish, which then drains the queue in
    // arrival order.
    platform::FakeClock::flush();
    // A candidate after the answer is added directly.
    f.signal(candidate(3));
    const auto &added = f.peer().addedCandidates();
    ASSERT_EQ(added.size(), 3u);
    for (int n = 0; n < 3; ++n) {
        EXPECT_TRUE(added[n].sdp.startsWith(QStringLiteral("candidate:%1 ").arg(n + 1)));
    }
    EXPECT_EQ(added[0].sdpMid, QStringLiteral("video0"));
    EXPECT_TRUE(f.coordinator->pendingRemoteCandidates().isEmpty());
    // The answer reconfigured the sender and was logged.
    EXPECT_GE(f.videoSender().appliedParameters().size(), 2u);
    EXPECT_EQ(f.lines().filter(QStringLiteral("Remote answer video=")).size(), 1);
    EXPECT_EQ(f.lines().filter(QStringLiteral("Video transceiver after remote answer")).size(), 1);
}

// Every message is invalid in its own way. sdpMLineIndex must be an integer that fits in 32 bits
// (4294967296 is one past that range), and sdpMid is required. peer_left ends a session only with
// role "client", and type matching is case sensitive, so "Bye" is not "bye".
TEST(SessionSignalling, MalformedMessagesAreIgnored)
{
    const QString messages[] = {
        QStringLiteral("not json"),
        QStringLiteral("[1,2]"),
        QStringLiteral(R"({"type":5})"),
        QStringLiteral(R"({"sdp":"x"})"),
        QStringLiteral(R"({"type":"answer"})"),
        QStringLiteral(R"({"type":"answer","sdp":7})"),
        QStringLiteral(R"({"type":"ice","candidate":"c","sdpMLineIndex":0})"),
        QStringLiteral(R"({"type":"ice","candidate":"c","sdpMid":"0","sdpMLineIndex":"0"})"),
        QStringLiteral(R"({"type":"ice","candidate":"c","sdpMid":"0","sdpMLineIndex":1.5})"),
        QStringLiteral(R"({"type":"ice","candidate":"c","sdpMid":"0","sdpMLineIndex":4294967296})"),
        QStringLiteral(R"({"type":"ice","candidate":null,"sdpMid":"0","sdpMLineIndex":0})"),
        QStringLiteral(R"({"type":"system","event":7})"),
        QStringLiteral(R"({"type":"system","event":"peer_left","role":"host"})"),
        QStringLiteral(R"({"type":"system","event":"peer_left"})"),
        QStringLiteral(R"({"type":"system","event":"unknown"})"),
        QStringLiteral(R"({"type":"Bye"})"),
    };
    SignallingFixture f;
    for (const QString &message : messages) {
        // No ready precedes these, so the state stays as start left it.
        f.socket().deliverText(message);
    }
    platform::FakeClock::flush();
    EXPECT_EQ(f.coordinator->state(), State::negotiating());
    EXPECT_TRUE(f.coordinator->pendingRemoteCandidates().isEmpty());
    EXPECT_TRUE(f.peer().remoteDescriptionsSet().empty());
    // No malformed message closes the socket.
    EXPECT_TRUE(f.socket().isReceiving());
}

// Unknown events and types pass silently, while malformed messages are logged with escaping and
// truncation, at most 5 per window. The next window opens with the count left out.
TEST(SessionSignalling, MalformedMessagesAreLoggedAtALimitedRateUnknownOnesNot)
{
    SignallingFixture f;
    const auto ignoredLines = [&f] { return f.lines().filter(QStringLiteral("Ignored malformed signalling message")); };
    f.socket().deliverText(QStringLiteral(R"({"type":"system","event":"unknown"})"));
    f.socket().deliverText(QStringLiteral(R"({"type":"from-a-newer-viewer"})"));
    EXPECT_TRUE(ignoredLines().isEmpty());

    // The embedded newline is logged as the two characters \n, so the forged text cannot appear as
    // a log line of its own.
    f.socket().deliverText(QStringLiteral("not json\n2026-01-01 [host] forged"));
    EXPECT_EQ(ignoredLines(), QStringList{QStringLiteral(
                                  "Ignored malformed signalling message: not json\\n2026-01-01 [host] forged")});
    // 1000 more malformed messages, each over 1000 characters. With the earlier one that makes
    // 1001 in this window; 5 are logged, so 1001 − 5 = 996 are suppressed.
    for (int i = 0; i < 1000; ++i)
        f.socket().deliverText(QStringLiteral(R"({"type":"ice","candidate":7})") + QString(1000, u' '));
    platform::FakeClock::flush();
    ASSERT_EQ(ignoredLines().size(), 5);
    // The logged text is cut short, well under the message's length.
    EXPECT_LT(ignoredLines().last().size(), 200);

    // The next window starts with the count of what was left out.
    f.advance(10s);
    // "[]" parses as JSON but not as an object, so it is malformed; as the first message of a new
    // window, it brings out the suppressed count.
    f.socket().deliverText(QStringLiteral("[]"));
    EXPECT_EQ(f.lines().mid(f.lines().size() - 2),
              (QStringList{QStringLiteral("Suppressed 996 similar signalling lines"),
                           QStringLiteral("Ignored malformed signalling message: []")}));
    EXPECT_EQ(f.coordinator->state(), State::negotiating());
}

// Pushes cap + 50 candidates before the answer. The first cap are kept and the last 50 are
// dropped, with a single log line, and the kept ones are added in order once the answer arrives.
TEST(SessionSignalling, CandidatesWaitingForTheAnswerAreCappedWithOneLine)
{
    SignallingFixture f;
    f.ready();
    f.advance(600ms);
    const qsizetype cap = vono::SessionCoordinator::MaxPendingRemoteCandidates;
    for (qsizetype n = 1; n <= cap + 50; ++n) {
        f.signal({{"type", "ice"}, {"candidate", QStringLiteral("candidate:%1 1 udp 1 127.0.0.1 %1 typ host").arg(n)},
                  {"sdpMid", "video0"}, {"sdpMLineIndex", 0}});
    }
    EXPECT_EQ(f.coordinator->pendingRemoteCandidates().size(), cap);
    // One line for the whole run of drops, not one per candidate.
    EXPECT_EQ(f.lines().filter(QStringLiteral("Dropping remote ICE candidates")).size(), 1);

    f.answer();
    platform::FakeClock::flush();
    const auto &added = f.peer().addedCandidates();
    ASSERT_EQ(added.size(), std::size_t(cap));
    EXPECT_TRUE(added.front().sdp.startsWith(QStringLiteral("candidate:1 ")));
    EXPECT_TRUE(added.back().sdp.startsWith(QStringLiteral("candidate:%1 ").arg(cap)));
}

// Carriage returns, line feeds and escape characters from the viewer are written as escapes in
// both the error state and the log. The answer's log line is also cut short despite a
// 5000-character mid.
TEST(SessionSignalling, TheViewersTextInTheLogAndInErrorsCannotBreakALine)
{
    SignallingFixture f;
    f.ready();
    f.advance(600ms);
    f.peer().queueSetRemoteResult(platform::Unexpected{Error{"RTCError", 1, QStringLiteral("bad line: a=x\r\nforged")}});
    f.answer(QStringLiteral("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\x1b[2J\r\na=mid:")
             + QString(5000, u'm') + QStringLiteral("\r\n"));
    platform::FakeClock::flush();
    // The engine's error text keeps its CR LF only as the escaped \r\n.
    EXPECT_EQ(f.coordinator->state(), State::error(QStringLiteral("setRemoteDescription failed: bad line: a=x\\r\\nforged")));
    const QStringList answerLines = f.lines().filter(QStringLiteral("Remote answer video="));
    ASSERT_EQ(answerLines.size(), 1);
    // The escape byte appears in the log as the text \x1b.
    EXPECT_TRUE(answerLines[0].contains(QStringLiteral("a=rtpmap:96 H264/90000\\x1b[2J")));
    EXPECT_LT(answerLines[0].size(), 1000);
    for (const QString &line : f.lines())
        EXPECT_FALSE(line.contains(u'\n') || line.contains(u'\r') || line.contains(u'\x1b')) << qPrintable(line);
}

// A binary frame that is not valid UTF-8 is skipped, and one that is valid is handled like a text
// frame.
TEST(SessionSignalling, BinaryFramesAreReadAsUtf8AndBadOnesSkipped)
{
    SignallingFixture f;
    f.ready();
    f.advance(600ms);
    // \xff\xfe is not valid UTF-8, so this frame is dropped without changing any state.
    f.socket().deliverBinary(QByteArray("\xff\xfe{", 3));
    f.socket().deliverBinary(json({{"type", "answer"}, {"sdp", "v=0 binary"}}).toUtf8());
    platform::FakeClock::flush();
    ASSERT_EQ(f.peer().remoteDescriptionsSet().size(), 1u);
    EXPECT_EQ(f.peer().remoteDescriptionsSet()[0].sdp, QStringLiteral("v=0 binary"));
    EXPECT_EQ(f.peer().remoteDescriptionsSet()[0].type, platform::RTCSdpType::Answer);
}

// A rejected answer sets the error state but keeps the queued candidate and the connection.
TEST(SessionSignalling, ARefusedAnswerIsAnErrorAndKeepsTheQueue)
{
    SignallingFixture f;
    f.ready();
    f.advance(600ms);
    // Sent before the answer, so it waits in the queue.
    f.signal({{"type", "ice"}, {"candidate", "candidate:1"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}});
    f.peer().queueSetRemoteResult(platform::Unexpected{Error{"RTCError", 1, QStringLiteral("bad answer")}});
    f.answer();
    platform::FakeClock::flush();
    EXPECT_EQ(f.coordinator->state(), State::error(QStringLiteral("setRemoteDescription failed: bad answer")));
    EXPECT_EQ(f.coordinator->pendingRemoteCandidates().size(), 1);
    EXPECT_TRUE(f.coordinator->peer());
}

TEST(SessionSignalling, AViewerDecliningTheMicrophoneDropsItAndTheSessionGoesOn)
{
    for (const bool declined : {false, true}) {
        SessionFixture f;
        // With the setting on and audio permission granted, start creates an audio sender, as the
        // ASSERT below checks.
        f.defaults.set(QStringLiteral("vono.host.microphoneEnabled"), true);
        f.permissions.audio = true;
        f.start();
        f.peer().setOfferSdp(OfferSdp);
        ASSERT_TRUE(f.coordinator->audioSender());
        f.ready();
        f.advance(600ms);
        // The engine stops a transceiver whose section the answer rejected.
        f.peer().fakeTransceivers().back()->setStopped(declined);
        f.answer();
        platform::FakeClock::flush();
        // A stopped transceiver after the answer drops the audio sender, logs one line, and leaves
        // the session negotiating.
        EXPECT_EQ(bool(f.coordinator->audioSender()), !declined);
        EXPECT_EQ(f.lines().count(QStringLiteral("Host microphone declined by the viewer; sharing it is off for this session")),
                  declined ? 1 : 0);
        EXPECT_EQ(f.coordinator->state(), State::negotiating());
    }
}

// Each ending sets the state to ended, drops the connection, and cancels the socket with 1001, the
// WebSocket "going away" close code.
TEST(SessionSignalling, ByeAndTheViewerLeavingEndTheSession)
{
    const QJsonObject endings[] = {
        {{"type", "bye"}},
        {{"type", "system"}, {"event", "peer_left"}, {"role", "client"}},
    };
    for (const QJsonObject &ending : endings) {
        SignallingFixture f;
        // The ended session's socket is kept so it can be checked, and fed, after the session
        // ends.
        auto socket = f.net.webSockets().back();
        f.signal(ending);
        platform::FakeClock::flush();
        EXPECT_EQ(f.coordinator->state(), State::ended());
        EXPECT_FALSE(f.coordinator->peer());
        EXPECT_EQ(socket->cancelCode(), 1001);
        // A message still in flight on the old socket is not handled.
        socket->deliverText(json({{"type", "system"}, {"event", "ready"}, {"roles", QJsonArray{"client"}}}));
        f.advance(1s);
        EXPECT_EQ(f.coordinator->state(), State::ended());
    }
}

// A socket closed with 1006 after ICE connects sets an error state whose message starts with
// "signal closed: ", but the connection and the signalling task both remain.
TEST(SessionSignalling, ALostSocketIsAnErrorButTheSessionKeepsRunning)
{
    SignallingFixture f;
    f.ice(platform::RTCIceConnectionState::Connected);
    f.socket().fail(platform::webSocketClosedError(1006, {}));
    platform::FakeClock::flush();
    EXPECT_EQ(f.coordinator->state().kind, State::Kind::error);
    EXPECT_TRUE(f.coordinator->state().message.startsWith(QStringLiteral("signal closed: ")));
    EXPECT_TRUE(f.coordinator->peer());
    EXPECT_TRUE(f.coordinator->signalTask());
}

// After a second start, a candidate from the first connection is not sent. A candidate with no
// sdpMid is sent with an empty sdpMid and its own line index.
TEST(SessionSignalling, LocalCandidatesAreSentOnlyForTheCurrentConnection)
{
    SessionFixture f;
    f.start(QStringLiteral("a"));
    auto oldPeer = f.factory().peerConnections().back();
    f.start(QStringLiteral("b"));
    oldPeer->fireLocalCandidate(RTCIceCandidate{QStringLiteral("candidate:old"), QStringLiteral("0"), 0});
    // nullopt sdpMid is sent as "".
    f.peer().fireLocalCandidate(RTCIceCandidate{QStringLiteral("candidate:new"), std::nullopt, 1});
    const auto sent = f.signalsOfType(QStringLiteral("ice"));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0], (QJsonObject{{"type", "ice"}, {"candidate", "candidate:new"}, {"sdpMid", ""}, {"sdpMLineIndex", 1}}));
}

// A stream_settings_request from the relay sets the fps, stores it in defaults and applies it as
// the encoder's maxFramerate, with no acknowledgement on the channel.
TEST(SessionSignalling, SettingsFromTheRelayApplyWithoutAcknowledgement)
{
    SignallingFixture f;
    // The channel is opened so that an acknowledgement, had one been sent, would show up on it.
    f.openChannel();
    f.signal({{"type", "system"}, {"event", "stream_settings_request"}, {"settings", QJsonObject{{"fps", 15}}}});
    platform::FakeClock::flush();
    EXPECT_EQ(f.coordinator->streamSettings().fps, 15);
    EXPECT_EQ(f.defaults.object(QStringLiteral("vono.host.streamQuality.fps")).value_or(QVariant()).toLongLong(), 15);
    EXPECT_TRUE(f.eventsNamed(QStringLiteral("stream_settings_ack")).isEmpty());
    EXPECT_EQ(f.videoSender().appliedParameters().back().encodings.at(0).maxFramerate, 15);
}
