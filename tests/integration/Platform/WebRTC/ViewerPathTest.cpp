// The engine's path to each browser as the viewer: what goes on the wire, liveness, recovery.
#include "ViewerLoopback.h"

using namespace viewer_loopback;

TEST_P(ViewerLoopback, EveryOfferNamesTheSsrcsAndMidsThatGoOnTheWire)
{
    // A viewer that routes RTP by the SSRCs the offer names (or by the MID extension) must find
    // every packet in them, retransmissions included, from the first offer on.
    if (!canShapeTraffic()) {
        GTEST_SKIP() << "needs a private network namespace (root) and nft";
    }
    RtpSniffer sniffer;
    ASSERT_TRUE(sniffer.start());
    ASSERT_TRUE(addVideo());
    ASSERT_TRUE(peer->addTransceiver(factory->audioTrack(factory->audioSource(RTCMediaConstraints{}), QStringLiteral("vono-audio")),
                                     RTCRtpTransceiverInit{RTCRtpTransceiverDirection::SendOnly, {QStringLiteral("vono-stream")}}));
    negotiate(RTCPixelFormat::BGRA, 320, 180);
    ASSERT_FALSE(HasFatalFailure());
    decodedVideo();
    for (const quint16 port : hostUdpPorts) {
        sniffer.watchSourcePort(port);
    }

    const QString offer = peer->localDescription()->sdp;
    const QString video = QStringLiteral("video0");
    const QString audio = QStringLiteral("audio1");
    const QStringList fid = sectionLines(offer, video, QStringLiteral("a=ssrc-group:FID "));
    ASSERT_EQ(fid.size(), 1) << offer.toStdString();
    const QStringList videoSsrcs = fid.first().mid(17).split(u' ');
    ASSERT_EQ(videoSsrcs.size(), 2);
    const QStringList audioSsrcLines = sectionLines(offer, audio, QStringLiteral("a=ssrc:"));
    ASSERT_FALSE(audioSsrcLines.isEmpty()) << offer.toStdString();
    const QString audioSsrc = audioSsrcLines.first().mid(7).section(u' ', 0, 0);
    for (const auto &[mid, ssrc] : {std::pair{video, videoSsrcs[0]}, std::pair{video, videoSsrcs[1]}, std::pair{audio, audioSsrc}}) {
        EXPECT_EQ(sectionLines(offer, mid, QStringLiteral("a=ssrc:") + ssrc + QStringLiteral(" cname:")).size(), 1);
    }
    int midId = 0;
    for (const QString &mid : {video, audio}) {
        const QStringList extmap = sectionLines(offer, mid, QStringLiteral("a=extmap:"));
        const auto found = std::find_if(extmap.begin(), extmap.end(), [](const QString &line) {
            return line.endsWith(QLatin1String(" urn:ietf:params:rtp-hdrext:sdes:mid"));
        });
        ASSERT_NE(found, extmap.end()) << mid.toStdString();
        midId = found->mid(9).section(u' ', 0, 0).toInt();
    }

    // Retransmissions go out only for lost packets: one in ten of the host's is dropped until
    // the retransmission stream has been seen.
    {
        const UdpOutage loss = UdpOutage::matching({QStringLiteral("udp"), QStringLiteral("sport"), QString::number(*hostUdpPorts.begin()),
                      QStringLiteral("numgen"), QStringLiteral("random"), QStringLiteral("mod"), QStringLiteral("10"),
                                                      QStringLiteral("=="), QStringLiteral("0")});
        ASSERT_TRUE(loss.isActive());
        EXPECT_TRUE(waitUntil([&] {
            const auto &streams = sniffer.streams();
            return streams.count(videoSsrcs[1].toUInt()) && streams.count(audioSsrc.toUInt()) &&
                   streams.count(videoSsrcs[0].toUInt());
        })) << sniffer.streams().size() << " streams seen";
    }
    for (const auto &[ssrc, stream] : sniffer.streams()) {
        const QString text = QString::number(ssrc);
        const QString mid = text == audioSsrc ? audio : video;
        EXPECT_TRUE(videoSsrcs.contains(text) || text == audioSsrc)
            << "unannounced SSRC " << ssrc << " with payload type " << *stream.payloadTypes.begin();
        EXPECT_EQ(stream.extensions.value(midId).toStdString(), mid.toStdString()) << "SSRC " << ssrc;
    }

    // An ICE restart offers the same: SSRCs, codecs, no parameter twice.
    peer->restartIce();
    const auto restart = awaitFor(peer->offer(RTCMediaConstraints{}));
    ASSERT_TRUE(restart && restart->hasValue());
    const QString again = restart->value().sdp;
    EXPECT_EQ(sectionLines(again, video, QStringLiteral("a=ssrc-group:")), fid);
    EXPECT_EQ(sectionLines(again, audio, QStringLiteral("a=ssrc:")), audioSsrcLines);
    for (const QString &mid : {video, audio}) {
        for (const QString &prefix : {QStringLiteral("m="), QStringLiteral("a=rtpmap:"), QStringLiteral("a=fmtp:")}) {
            const QStringList first = sectionLines(offer, mid, prefix);
            const QStringList later = sectionLines(again, mid, prefix);
            EXPECT_EQ(later.size(), first.size()) << prefix.toStdString() << " " << again.toStdString();
            for (qsizetype i = 0; prefix != QLatin1String("m=") && i < std::min(first.size(), later.size()); ++i) {
                EXPECT_EQ(later[i].toStdString(), first[i].toStdString());
            }
        }
    }
    for (const QString &fmtp : sectionLines(again, video, QStringLiteral("a=fmtp:"))) {
        EXPECT_LE(fmtp.count(QStringLiteral("level-asymmetry-allowed")), 1) << fmtp.toStdString();
    }
}

TEST_P(ViewerLoopback, AQuietViewerStaysConnectedWhileItsPathAnswers)
{
    // A receive-only viewer may have nothing to report: with its RTCP dropped, only ICE (its
    // consent checks, its answers to ours) comes back. That is a live path.
    if (!canShapeTraffic()) {
        GTEST_SKIP() << "needs a private network namespace (root) and nft";
    }
    ASSERT_TRUE(addVideo());
    negotiate(RTCPixelFormat::BGRA, 320, 180);
    ASSERT_FALSE(HasFatalFailure());
    decodedVideo();
    QSignalSpy hostStates(peer.get(), &RTCPeerConnection::iceConnectionStateChanged);
    {
        // RTP and RTCP start with 0b10; STUN with 0b00 and DTLS with 20..63.
        const UdpOutage noRtcp = UdpOutage::matching({QStringLiteral("udp"), QStringLiteral("dport"), QString::number(*hostUdpPorts.begin()),
                        QStringLiteral("@th,64,8"), QStringLiteral(">="), QStringLiteral("128")});
        ASSERT_TRUE(noRtcp.isActive());
        // Three hundred frames (about ten seconds) go out meanwhile: twice the silence after which
        // the host used to call the path lost.
        const int framesBefore = viewerState().value(QStringLiteral("framesDecoded")).toInt();
        EXPECT_TRUE(waitUntil([&] { return viewerState().value(QStringLiteral("framesDecoded")).toInt() > framesBefore + 300; }))
            << json(viewerState()).toStdString();
        EXPECT_TRUE(peer->iceConnectionState() == RTCIceConnectionState::Connected ||
                    peer->iceConnectionState() == RTCIceConnectionState::Completed)
            << rtcIceConnectionStateName(peer->iceConnectionState()).toStdString();
    }
    for (const QList<QVariant> &arguments : hostStates) {
        const auto state = arguments.at(0).value<RTCIceConnectionState>();
        EXPECT_NE(state, RTCIceConnectionState::Disconnected);
        EXPECT_NE(state, RTCIceConnectionState::Failed);
    }
}

TEST_P(ViewerLoopback, IceRestartBringsVideoBackAfterAnOutage)
{
    if (!canShapeTraffic()) {
        GTEST_SKIP() << "needs a private network namespace (root) and nft";
    }
    ASSERT_TRUE(addVideo());
    negotiate(RTCPixelFormat::BGRA, 320, 180);
    ASSERT_FALSE(HasFatalFailure());
    decodedVideo();
    const QString firstUfrag = ufragOf(peer->localDescription()->sdp);
    QSignalSpy hostStates(peer.get(), &RTCPeerConnection::iceConnectionStateChanged);

    UdpOutage outage;
    ASSERT_TRUE(outage.isActive());
    // The host reports the path lost after about 7 s without anything from the viewer (webrtcbin
    // alone would stay "completed"), and restarts then. The browser notices after several seconds
    // too, but the restart does not wait for its report: on a loaded machine that came after the
    // host's 15 s to Failed, which this test rules out.
    ASSERT_TRUE(waitUntil([&] { return peer->iceConnectionState() == RTCIceConnectionState::Disconnected; }))
        << json(viewerState()).toStdString() << " host: " << rtcIceConnectionStateName(peer->iceConnectionState()).toStdString();
    outage.end();
    const int framesAtFailure = viewerState().value(QStringLiteral("framesDecoded")).toInt();

    peer->restartIce();
    const auto offer = awaitFor(peer->offer(RTCMediaConstraints{}));
    ASSERT_TRUE(offer && offer->hasValue());
    const QString restartUfrag = ufragOf(offer->value().sdp);
    EXPECT_NE(restartUfrag, firstUfrag);
    EXPECT_FALSE(restartUfrag.isEmpty());
    answerResult.clear();
    const auto local = awaitFor(peer->setLocalDescription(offer->value()));
    ASSERT_TRUE(local && local->hasValue());
    ASSERT_TRUE(relay.sendSignal(Session, QStringLiteral("client"),
                                 json({{QStringLiteral("type"), QStringLiteral("offer")},
                                       {QStringLiteral("sdp"), offer->value().sdp}})));
    ASSERT_TRUE(waitUntil([&] { return !answerResult.isEmpty(); }));
    ASSERT_EQ(answerResult, QStringLiteral("ok"));

    // Back on a fresh pair: connected, media on a pair with the new credentials, decoding again.
    EXPECT_TRUE(waitUntil([&] {
        const QJsonObject state = viewerState();
        const QString ice = state.value(QStringLiteral("iceState")).toString();
        return (ice == QLatin1String("connected") || ice == QLatin1String("completed")) &&
               state.value(QStringLiteral("ufrag")).toString() == restartUfrag &&
               // Firefox does not say which credentials its pair uses.
               (state.value(QStringLiteral("pairUfrag")).isNull() ||
                state.value(QStringLiteral("pairUfrag")).toString() == restartUfrag) &&
               state.value(QStringLiteral("framesDecoded")).toInt() > framesAtFailure + 15;
    })) << json(viewerState()).toStdString();
    EXPECT_TRUE(waitUntil([&] {
        return peer->iceConnectionState() == RTCIceConnectionState::Connected ||
               peer->iceConnectionState() == RTCIceConnectionState::Completed;
    })) << rtcIceConnectionStateName(peer->iceConnectionState()).toStdString();
    // Reported as it happened: lost during the outage, back after it, nothing worse in between.
    QList<RTCIceConnectionState> reported;
    for (const QList<QVariant> &arguments : hostStates) {
        reported.append(arguments.at(0).value<RTCIceConnectionState>());
    }
    const qsizetype lost = reported.indexOf(RTCIceConnectionState::Disconnected);
    ASSERT_GE(lost, 0);
    EXPECT_TRUE(std::any_of(reported.begin() + lost, reported.end(), [](RTCIceConnectionState s) {
        return s == RTCIceConnectionState::Connected || s == RTCIceConnectionState::Completed;
    }));
    EXPECT_FALSE(reported.contains(RTCIceConnectionState::Failed));

}
