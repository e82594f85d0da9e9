// The GStreamer engine on its own: real webrtcbin, loopback candidates, no remote peer.
#include "Teardown.h"
#include "Waiting.h"

#include "Platform/Log/CapturingLog.h"
#include "Platform/WebRTC/GstRTCPeerConnectionFactory.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace platform;
using test_wait::awaitFor;
using test_wait::waitUntil;

namespace {

// Each test starts with its own library, factory and an open connection. SSL initialisation and
// the factory are asserted before open(), so a missing GStreamer element stops the test and prints
// the missing names.
class GstRTCPeerConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(library.initializeSSL()) << "missing: " << GstRTCLibrary::missingElements().join(u' ').toStdString();
        factory = library.makeFactory();
        ASSERT_TRUE(factory);
        // open() asserts on its own; a fatal failure there still keeps gtest from running the test
        // body.
        open();
    }

    // A connection with a video sender and a data channel, as a session starts one.
    void open()
    {
        peer = factory->peerConnection(RTCConfiguration{}, RTCMediaConstraints{});
        ASSERT_TRUE(peer);
        // A track named "vono-screen", sent one way under the stream id "vono-stream".
        track = factory->videoTrack(factory->videoSource(true), QStringLiteral("vono-screen"));
        transceiver = peer->addTransceiver(track, RTCRtpTransceiverInit{RTCRtpTransceiverDirection::SendOnly,
                                                                        {QStringLiteral("vono-stream")}});
        ASSERT_TRUE(transceiver);
        // The data channel gives the offer its m=application line, which answerTo answers as mid
        // application1.
        channel = peer->dataChannel(QStringLiteral("vono-input"), RTCDataChannelConfiguration{});
        ASSERT_TRUE(channel);
    }

    // Creates the offer and applies it as the local description.
    QString applyOffer()
    {
        // The offer asks to receive neither audio nor video, so the only media line is the
        // send-only video.
        const auto offer = awaitFor(peer->offer(RTCMediaConstraints{
            {{QStringLiteral("OfferToReceiveAudio"), QStringLiteral("false")},
             {QStringLiteral("OfferToReceiveVideo"), QStringLiteral("false")}},
            {}}));
        // EXPECT rather than ASSERT because the function returns a value; on failure the empty
        // string makes the callers' contains checks fail.
        EXPECT_TRUE(offer && offer->hasValue());
        if (!offer || !offer->hasValue()) {
            return {};
        }
        const auto applied = awaitFor(peer->setLocalDescription(offer->value()));
        EXPECT_TRUE(applied && applied->hasValue());
        // The SDP text of the offer that was applied as the local description.
        return offer->value().sdp;
    }

    // The members are built in declaration order and destroyed in reverse: the connection's parts
    // and the factory go before the library, and the library before the logger and the log it
    // writes to.
    CapturingLog log;
    Logger logger{log, QStringLiteral("test"), QStringLiteral("webrtc-engine")};
    GstRTCLibrary library{GstRTCOptions{true, &logger}};
    std::shared_ptr<RTCPeerConnectionFactory> factory;
    std::shared_ptr<RTCPeerConnection> peer;
    std::shared_ptr<RTCVideoTrack> track;
    std::shared_ptr<RTCRtpTransceiver> transceiver;
    std::shared_ptr<RTCDataChannel> channel;
};

// An answer as a browser gives it to webrtcbin's offer (mids video0, application1), with `videoPort` on the video line
// and `bundle` as its BUNDLE group.
QString answerTo(int videoPort, const QString &bundle = QStringLiteral("video0 application1"))
{
    // The session part: a fixed origin and the BUNDLE group passed in, which the tests vary to
    // check what is refused.
    QString answer = QStringLiteral("v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                                    "a=group:BUNDLE %1\r\n").arg(bundle);
    // In SDP, port 0 marks a rejected m-line; the "rejected BUNDLE video line" case passes 0.
    answer += QStringLiteral("m=video %1 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 127.0.0.1\r\n").arg(videoPort);
    // recvonly answers the send-only offer, and setup:active makes the answerer the one that
    // starts DTLS.
    answer += QStringLiteral("a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
                             "a=fingerprint:sha-256 "
                             "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
                             "a=setup:active\r\na=mid:video0\r\na=recvonly\r\na=rtcp-mux\r\n"
                             "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n");
    // The data channel line is the same in every answer; only the video line and the group vary.
    answer += QStringLiteral("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 127.0.0.1\r\n"
                             "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
                             "a=fingerprint:sha-256 "
                             "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
                             "a=setup:active\r\na=mid:application1\r\na=sctp-port:5000\r\n");
    return answer;
}

// The engine loading on its preparation thread while a session starts on the main thread.
class PreparingEngine : public GstRTCPeerConnectionTest {
protected:
    void SetUp() override
    {
        // Preparation starts before the base SetUp, so initializeSSL, the factory and the first
        // offer run while it is still going.
        library.prepare();
        library.prepare(); // once is enough
        GstRTCPeerConnectionTest::SetUp();
    }
};

// Reports whether a plugin is both registered and loaded in the default registry. The lookup
// returns a reference of its own, which is released before returning.
bool pluginLoaded(const char *name)
{
    GstPlugin *plugin = gst_registry_find_plugin(gst_registry_get(), name);
    const bool loaded = plugin && gst_plugin_is_loaded(plugin);
    if (plugin) {
        gst_object_unref(plugin);
    }
    return loaded;
}

} // namespace

// The offer must succeed during preparation. Preparation then has to load plugins the offer itself
// never needs, polled until each is in.
TEST_F(PreparingEngine, ASessionStartingMeanwhileGetsItsOfferAndWhatItMakesLaterIsLoadedAhead)
{
    EXPECT_TRUE(applyOffer().contains(QStringLiteral("m=video ")));
    // An offer makes none of these: the encoders come with the answer, the audio chain with a
    // microphone.
    for (const char *plugin : {"x264", "vpx", "opus", "pulseaudio"}) {
        EXPECT_TRUE(waitUntil([&] { return pluginLoaded(plugin); })) << plugin;
    }
}

TEST_F(GstRTCPeerConnectionTest, OffersSendOnlyH264AndTheDataChannelAndTricklesLoopbackCandidates)
{
    QSignalSpy candidates(peer.get(), &RTCPeerConnection::iceCandidateGenerated);
    const QString offer = applyOffer();
    EXPECT_TRUE(offer.contains(QStringLiteral("m=video "))) << offer.toStdString();
    EXPECT_TRUE(offer.contains(QStringLiteral("a=sendonly")));
    EXPECT_TRUE(offer.contains(QStringLiteral("H264/90000")));
    // The offer carries this exact profile-level-id; the answers here use a different one in their
    // fmtp line.
    EXPECT_TRUE(offer.contains(QStringLiteral("profile-level-id=42c033")));
    EXPECT_TRUE(offer.contains(QStringLiteral("m=application ")));
    EXPECT_FALSE(offer.contains(QStringLiteral("a=sendrecv")));
    ASSERT_TRUE(peer->localDescription());
    // video0 is the mid that answerTo and the candidates below refer to.
    EXPECT_EQ(transceiver->mid(), QStringLiteral("video0"));

    // Candidates are emitted asynchronously after the local description is set, so they are waited
    // for.
    ASSERT_TRUE(waitUntil([&] { return !candidates.isEmpty(); }));
    // The first emission's first argument; only this first candidate is checked.
    const auto candidate = candidates.first().first().value<RTCIceCandidate>();
    EXPECT_TRUE(candidate.sdp.startsWith(QStringLiteral("candidate:"))) << candidate.sdp.toStdString();
    EXPECT_TRUE(candidate.sdp.contains(QStringLiteral(" 127.0.0.1 "))) << candidate.sdp.toStdString();
    EXPECT_EQ(candidate.sdpMid, QStringLiteral("video0"));
    EXPECT_EQ(candidate.sdpMLineIndex, 0);
}

// Before any offer, an answer fails with InvalidState rather than reaching webrtcbin.
TEST_F(GstRTCPeerConnectionTest, BadAnswersFailAndLeaveTheConnectionUsable)
{
    // No offer yet.
    auto early = awaitFor(peer->setRemoteDescription({RTCSdpType::Answer, answerTo(9)}));
    ASSERT_TRUE(early);
    EXPECT_EQ(early->error().code, int(RTCErrorCode::InvalidState));

    applyOffer();
    struct Case {
        const char *name;
        RTCSessionDescription description;
        RTCErrorCode code;
    };
    const Case cases[] = {
        // Handed to webrtcbin, this one aborts the process (_connect_rtpfunnel assertion).
        {"rejected BUNDLE video line", {RTCSdpType::Answer, answerTo(0)}, RTCErrorCode::InvalidDescription},
        // The same assertion, from a BUNDLE group that is not the offer's.
        {"BUNDLE mids in another order", {RTCSdpType::Answer, answerTo(9, QStringLiteral("application1 video0"))}, RTCErrorCode::InvalidDescription},
        {"BUNDLE naming only the data channel", {RTCSdpType::Answer, answerTo(9, QStringLiteral("application1"))}, RTCErrorCode::InvalidDescription},
        {"BUNDLE naming only the video", {RTCSdpType::Answer, answerTo(9, QStringLiteral("video0"))}, RTCErrorCode::InvalidDescription},
        {"not SDP", {RTCSdpType::Answer, QStringLiteral("hello")}, RTCErrorCode::InvalidDescription},
        {"empty", {RTCSdpType::Answer, QString()}, RTCErrorCode::InvalidDescription},
        {"an offer", {RTCSdpType::Offer, answerTo(9)}, RTCErrorCode::Unsupported},
    };
    // Every bad description goes to the same connection in turn. Each must fail with its own code,
    // and none may become the remote description.
    for (const Case &c : cases) {
        const auto result = awaitFor(peer->setRemoteDescription(c.description));
        ASSERT_TRUE(result) << c.name;
        ASSERT_FALSE(result->hasValue()) << c.name;
        EXPECT_EQ(result->error().code, int(c.code)) << c.name;
    }
    EXPECT_FALSE(peer->remoteDescription());

    // A candidate before any remote description is refused, not queued behind our back.
    const auto candidate = awaitFor(peer->addIceCandidate({QStringLiteral("candidate:1 1 UDP 1 127.0.0.1 9 typ host"),
                                                           QStringLiteral("video0"), 0}));
    ASSERT_TRUE(candidate);
    EXPECT_FALSE(candidate->hasValue());

    // After every failure, a good answer still succeeds, showing the connection is still usable.
    const auto good = awaitFor(peer->setRemoteDescription({RTCSdpType::Answer, answerTo(9)}));
    ASSERT_TRUE(good);
    EXPECT_TRUE(good->hasValue()) << (good->hasValue() ? std::string() : good->error().description.toStdString());
    // The answer's recvonly settles the video as send-only.
    EXPECT_EQ(transceiver->currentDirection(), RTCRtpTransceiverDirection::SendOnly);
    const auto codecs = transceiver->sender()->parameters().codecs;
    ASSERT_FALSE(codecs.isEmpty());
    EXPECT_EQ(codecs.first().name, QStringLiteral("H264"));

    // Candidates: garbage and an m-line that does not exist are errors; a good one is taken.
    const auto bad = awaitFor(peer->addIceCandidate({QStringLiteral("nonsense"), std::nullopt, 0}));
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->hasValue());
    const auto outOfRange = awaitFor(peer->addIceCandidate({QStringLiteral("candidate:1 1 UDP 1 127.0.0.1 9 typ host"),
                                                            std::nullopt, 7}));
    ASSERT_TRUE(outOfRange);
    EXPECT_FALSE(outOfRange->hasValue());
    const auto fine = awaitFor(peer->addIceCandidate({QStringLiteral("candidate:1 1 UDP 2130706431 127.0.0.1 9 typ host"),
                                                      QStringLiteral("video0"), 0}));
    ASSERT_TRUE(fine);
    EXPECT_TRUE(fine->hasValue());
}

TEST_F(GstRTCPeerConnectionTest, CloseFailsWhatIsPendingAndReportsClosedOnce)
{
    QSignalSpy states(peer.get(), &RTCPeerConnection::iceConnectionStateChanged);
    // Started, then closed before webrtcbin's reply reaches the main thread.
    auto offer = peer->offer(RTCMediaConstraints{});
    peer->close();
    // The second close must not report again: exactly one state change is expected.
    peer->close();
    EXPECT_EQ(peer->iceConnectionState(), RTCIceConnectionState::Closed);
    const auto result = awaitFor(std::move(offer));
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->hasValue());
    EXPECT_EQ(result->error().code, int(RTCErrorCode::InvalidState));

    // The state reads Closed at once, but the signal is waited for rather than checked
    // immediately.
    ASSERT_TRUE(waitUntil([&] { return !states.isEmpty(); }));
    EXPECT_EQ(states.size(), 1);
    EXPECT_EQ(states.first().first().value<RTCIceConnectionState>(), RTCIceConnectionState::Closed);
    // A closed connection makes no channels or transceivers, and its offers fail.
    EXPECT_FALSE(peer->dataChannel(QStringLiteral("late"), RTCDataChannelConfiguration{}));
    EXPECT_FALSE(peer->addTransceiver(track, RTCRtpTransceiverInit{}));
    const auto after = awaitFor(peer->offer(RTCMediaConstraints{}));
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->hasValue());
}

TEST_F(GstRTCPeerConnectionTest, DestroyingTheConnectionCompletesItsPendingOperations)
{
    // Every handle the fixture holds on the connection and its parts is dropped, except the track,
    // while the offer is pending. The offer must still finish, with an error.
    auto offer = peer->offer(RTCMediaConstraints{});
    transceiver.reset();
    channel.reset();
    peer.reset();
    const auto result = awaitFor(std::move(offer));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->hasValue());
}

TEST_F(GstRTCPeerConnectionTest, DestroyingTheConnectionFreesItsPipelineAndClosesItsSockets)
{
    struct Case {
        const char *name;
        bool negotiate;
        bool close;
    };
    const Case cases[] = {
        {"negotiated, closed, destroyed", true, true},
        {"negotiated, destroyed without close", true, false},
        {"never negotiated, destroyed", false, false},
    };
    // Each case builds a fresh connection with open(); the first case replaces the one SetUp made.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before the connection exists, so teardown can require the count to come back to
        // this.
        const int socketsBefore = rtc_test::openUdpSockets();
        open();
        // ASSERTs inside open() return only from open(), so their failure is checked here.
        ASSERT_FALSE(HasFatalFailure());
        auto *engine = dynamic_cast<GstRTCPeerConnection *>(peer.get());
        ASSERT_TRUE(engine);
        // Weak references that tell when the pipeline and webrtcbin are freed; webrtcbin must
        // exist first for "gone" to mean freed.
        rtc_test::WeakObject pipeline(engine->pipeline());
        rtc_test::WeakObject webrtcbin(rtc_test::childMadeBy(engine->pipeline(), "webrtcbin"));
        ASSERT_FALSE(webrtcbin.isGone());

        if (c.negotiate) {
            QSignalSpy candidates(peer.get(), &RTCPeerConnection::iceCandidateGenerated);
            applyOffer();
            const auto answered = awaitFor(peer->setRemoteDescription({RTCSdpType::Answer, answerTo(9)}));
            ASSERT_TRUE(answered && answered->hasValue());
            const auto remote = awaitFor(peer->addIceCandidate(
                {QStringLiteral("candidate:1 1 UDP 2130706431 127.0.0.1 9 typ host"), QStringLiteral("video0"), 0}));
            ASSERT_TRUE(remote && remote->hasValue());
            // Gathering has opened the ICE sockets by the time a candidate comes out.
            ASSERT_TRUE(waitUntil([&] { return !candidates.isEmpty(); }));
            // There are sockets to close only when this holds, which makes the later socket check
            // meaningful.
            EXPECT_GT(rtc_test::openUdpSockets(), socketsBefore);
        }
        // Taken before the connection goes, so every element of the pipeline can be checked as
        // freed.
        rtc_test::WeakElements elements(engine->pipeline());
        if (c.close) {
            peer->close();
        }
        // The caller may keep the connection's parts a while longer: they must not keep the
        // pipeline.
        peer.reset();
        // Checked while the transceiver, channel and track are still held, which are released only
        // after it.
        rtc_test::expectTornDown(pipeline, webrtcbin, elements, socketsBefore);
        // The remaining parts are released so the next case starts from nothing held.
        transceiver.reset();
        channel.reset();
        track.reset();
    }
}
