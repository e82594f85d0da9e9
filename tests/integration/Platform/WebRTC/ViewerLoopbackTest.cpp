// The engine's media, data channel and teardown against each browser as the viewer.
#include "ViewerLoopback.h"

using namespace viewer_loopback;

// Runs the whole host path once with video and a data channel. It checks the text exchange both
// ways, the decoded size and codec, and the sender's statistics and the links between them.
TEST_P(ViewerLoopback, ViewerDecodesVideoAtTheSentSizeAndTextFlowsBothWays)
{
    auto transceiver = addVideo();
    ASSERT_TRUE(transceiver);
    // Created before negotiate, so the offer already carries the section the data channel needs.
    auto channel = peer->dataChannel(QStringLiteral("vono-input"), RTCDataChannelConfiguration{});
    ASSERT_TRUE(channel);
    std::vector<RTCDataBuffer> received;
    QObject::connect(channel.get(), &RTCDataChannel::messageReceived,
                     [&](const RTCDataBuffer &buffer) { received.push_back(buffer); });
    // True if any text message, not a binary one, equals `text` exactly.
    const auto receivedText = [&](const QByteArray &text) {
        return std::any_of(received.begin(), received.end(),
                           [&](const RTCDataBuffer &b) { return !b.isBinary && b.data == text; });
    };

    negotiate(RTCPixelFormat::BGRA, 640, 360);
    // negotiate's ASSERTs only return from negotiate, so a fatal failure there has to be stopped
    // here.
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return channel->readyState() == RTCDataChannelState::Open; }));
    EXPECT_TRUE(channel->sendData({QByteArrayLiteral("hello from host"), false}));
    // The viewer sends its own greeting and echoes the host's with an "echo:" prefix; both must
    // arrive.
    EXPECT_TRUE(waitUntil([&] { return receivedText("hello from viewer") && receivedText("echo:hello from host"); }));

    const QJsonObject video = decodedVideo();
    EXPECT_EQ(video.value(QStringLiteral("width")).toInt(), 640);
    EXPECT_EQ(video.value(QStringLiteral("height")).toInt(), 360);
    EXPECT_EQ(video.value(QStringLiteral("codec")).toString(), QStringLiteral("video/") + answeredCodec());
    // After the answer the transceiver is still send-only, as it was added.
    EXPECT_EQ(transceiver->currentDirection(), RTCRtpTransceiverDirection::SendOnly);

    // Retransmission is what kept the picture alive under loss: it must be negotiated.
    const QList<RTCRtpCodecParameters> codecs = transceiver->sender()->parameters().codecs;
    EXPECT_TRUE(std::any_of(codecs.begin(), codecs.end(), [](const RTCRtpCodecParameters &c) {
        return c.name.compare(QLatin1String("rtx"), Qt::CaseInsensitive) == 0;
    }));

    // webrtcbin's counters and the chain's own, in W3C names, with the links the session's log
    // follows. The viewer's receiver reports and the frame rate take a second or two to appear.
    RTCStatisticsReport report;
    // The first entry of the given type, or null.
    const auto entry = [&](const QString &type) -> const RTCStatistics * {
        const auto found = std::find_if(report.statistics.begin(), report.statistics.end(),
                                        [&](const RTCStatistics &s) { return s.type == type; });
        return found == report.statistics.end() ? nullptr : &*found;
    };
    // Follows an id stored under `key` to the entry with that id. A null start or an unknown id
    // gives null, so a chain of links simply ends in null.
    const auto linked = [&](const RTCStatistics *from, const char *key) {
        return from ? report.find(from->values.value(QString::fromLatin1(key)).toString()) : nullptr;
    };
    // From the outbound stream to its transport, then to the transport's selected candidate pair.
    const auto pairOf = [&](const RTCStatistics *stream) {
        return linked(linked(stream, "transportId"), "selectedCandidatePairId");
    };
    // Polls until the frame rate, the pair's round-trip time and the viewer's receiver report have
    // all appeared. `report` keeps the last snapshot fetched, and every check below reads that one
    // snapshot.
    ASSERT_TRUE(waitUntil([&] {
        const auto statistics = awaitFor(peer->statistics(transceiver->sender()));
        if (!statistics || !statistics->hasValue()) {
            return false;
        }
        report = statistics->value();
        const RTCStatistics *outbound = entry(QStringLiteral("outbound-rtp"));
        const RTCStatistics *pair = pairOf(outbound);
        return outbound && outbound->values.contains(QStringLiteral("framesPerSecond")) && pair &&
               pair->values.contains(QStringLiteral("currentRoundTripTime")) && entry(QStringLiteral("remote-inbound-rtp"));
    }));
    const RTCStatistics *outbound = entry(QStringLiteral("outbound-rtp"));
    ASSERT_TRUE(outbound);
    const QVariantMap &values = outbound->values;
    EXPECT_EQ(values.value(QStringLiteral("kind")).toString(), QStringLiteral("video"));
    EXPECT_GT(values.value(QStringLiteral("bytesSent")).toLongLong(), 0);
    EXPECT_GT(values.value(QStringLiteral("packetsSent")).toLongLong(), 0);
    const RTCStatistics *codec = linked(outbound, "codecId");
    ASSERT_TRUE(codec);
    EXPECT_EQ(codec->values.value(QStringLiteral("mimeType")).toString(), QStringLiteral("video/") + answeredCodec());

    // Encoded frames bound the others: at least one key frame, and neither key frames nor sent
    // frames can outnumber encoded frames.
    const qulonglong framesEncoded = values.value(QStringLiteral("framesEncoded")).toULongLong();
    EXPECT_GT(framesEncoded, 0u);
    EXPECT_GE(values.value(QStringLiteral("keyFramesEncoded")).toULongLong(), 1u);
    EXPECT_LE(values.value(QStringLiteral("keyFramesEncoded")).toULongLong(), framesEncoded);
    EXPECT_GT(values.value(QStringLiteral("framesSent")).toULongLong(), 0u);
    EXPECT_LE(values.value(QStringLiteral("framesSent")).toULongLong(), framesEncoded);
    EXPECT_EQ(values.value(QStringLiteral("frameWidth")).toInt(), 640);
    EXPECT_EQ(values.value(QStringLiteral("frameHeight")).toInt(), 360);
    EXPECT_GT(values.value(QStringLiteral("framesPerSecond")).toDouble(), 0.0);
    EXPECT_GT(values.value(QStringLiteral("totalEncodeTime")).toDouble(), 0.0);
    EXPECT_GT(values.value(QStringLiteral("targetBitrate")).toDouble(), 0.0);
    // The encoder follows the answered codec: vp8enc for Firefox's VP8, x264enc for Chromium's
    // H.264.
    EXPECT_EQ(values.value(QStringLiteral("encoderImplementation")).toString(),
              GetParam() == Browser::Firefox ? QStringLiteral("vp8enc") : QStringLiteral("x264enc"));
    const QString limitation = values.value(QStringLiteral("qualityLimitationReason")).toString();
    // Any limitation reason other than "none" or "bandwidth" fails the test.
    EXPECT_TRUE(limitation == QLatin1String("none") || limitation == QLatin1String("bandwidth")) << limitation.toStdString();
    EXPECT_TRUE(values.contains(QStringLiteral("retransmittedBytesSent")));

    const RTCStatistics *pair = pairOf(outbound);
    ASSERT_TRUE(pair);
    EXPECT_GT(pair->values.value(QStringLiteral("currentRoundTripTime")).toDouble(), 0.0);
    // The pair's available outgoing bitrate must equal the encoder's target bitrate exactly.
    EXPECT_EQ(pair->values.value(QStringLiteral("availableOutgoingBitrate")).toDouble(),
              values.value(QStringLiteral("targetBitrate")).toDouble());
    const RTCStatistics *remote = entry(QStringLiteral("remote-inbound-rtp"));
    ASSERT_TRUE(remote);
    // The viewer's receiver report is tied to this stream by its SSRC.
    EXPECT_EQ(remote->values.value(QStringLiteral("ssrc")), values.value(QStringLiteral("ssrc")));
    EXPECT_TRUE(remote->values.contains(QStringLiteral("jitter")));
    EXPECT_GE(remote->values.value(QStringLiteral("jitter")).toDouble(), 0.0);
    // The sender's entries only: nothing about streams the viewer sends.
    EXPECT_FALSE(entry(QStringLiteral("inbound-rtp")));
}

TEST_P(ViewerLoopback, Nv12FramesArriveScaledByTheSourceFormatAndTheSenderEncoding)
{
    auto transceiver = addVideo();
    ASSERT_TRUE(transceiver);
    // 640x360 fitted into 480x480 is 480x270; the sender scales that down by 1.5: 320x180.
    source->adaptOutputFormat(480, 480, 30);
    RTCRtpParameters parameters = transceiver->sender()->parameters();
    // Exactly one encoding must exist, which also keeps encodings[0] in range.
    ASSERT_EQ(parameters.encodings.size(), 1);
    parameters.encodings[0].scaleResolutionDownBy = 1.5;
    parameters.encodings[0].maxBitrateBps = 500'000;
    // setParameters must succeed before any negotiation, so both limits are in place when the
    // first frame is sent.
    ASSERT_TRUE(transceiver->sender()->setParameters(parameters).hasValue());

    negotiate(RTCPixelFormat::NV12, 640, 360);
    ASSERT_FALSE(HasFatalFailure());
    const QJsonObject video = decodedVideo();
    EXPECT_EQ(video.value(QStringLiteral("width")).toInt(), 320);
    EXPECT_EQ(video.value(QStringLiteral("height")).toInt(), 180);
}

// Video and audio transceivers share stream "vono-stream". The viewer must count more than 20
// audio packets, and the first negotiated audio codec must be Opus.
TEST_P(ViewerLoopback, TheMicrophoneTrackArrivesBesideTheScreen)
{
    auto video = addVideo();
    ASSERT_TRUE(video);
    auto audio = peer->addTransceiver(factory->audioTrack(factory->audioSource(RTCMediaConstraints{}), QStringLiteral("vono-audio")),
                                      RTCRtpTransceiverInit{RTCRtpTransceiverDirection::SendOnly, {QStringLiteral("vono-stream")}});
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->mediaType(), RTCRtpMediaType::Audio);
    negotiate(RTCPixelFormat::BGRA, 320, 180);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(decodedVideo().value(QStringLiteral("width")).toInt(), 320);
    // audioPackets comes from the viewer's latest state report; more than 20 means audio keeps
    // flowing, not just that one packet arrived.
    EXPECT_TRUE(waitUntil([&] { return viewerState().value(QStringLiteral("audioPackets")).toInt() > 20; }))
        << json(viewerState()).toStdString();
    const auto codecs = audio->sender()->parameters().codecs;
    ASSERT_FALSE(codecs.isEmpty());
    EXPECT_EQ(codecs.first().name.toLower(), QStringLiteral("opus"));
    // The screen's statistics describe a video stream beside the microphone's.
    std::optional<QString> screenKind;
    // Polls only the video sender's statistics, so the outbound-rtp entry found there must
    // describe video, not the microphone.
    EXPECT_TRUE(waitUntil([&] {
        const auto statistics = awaitFor(peer->statistics(video->sender()));
        if (!statistics || !statistics->hasValue()) {
            return false;
        }
        for (const RTCStatistics &entry : statistics->value().statistics) {
            if (entry.type == QLatin1String("outbound-rtp")) {
                screenKind = entry.values.value(QStringLiteral("kind")).toString();
            }
        }
        return screenKind.has_value();
    }));
    EXPECT_EQ(screenKind.value_or(QString()).toStdString(), "video");
    EXPECT_EQ(audio->currentDirection(), RTCRtpTransceiverDirection::SendOnly);

    // Both tracks in the one stream the transceivers named, under their own ids.
    const auto trackReport = [&](const QString &kind) {
        // The first "track" report of that kind that the viewer sent.
        const auto found = std::find_if(reports.begin(), reports.end(), [&](const QJsonObject &r) {
            return r.value(QStringLiteral("event")).toString() == QLatin1String("track") &&
                   r.value(QStringLiteral("kind")).toString() == kind;
        });
        return found == reports.end() ? QJsonObject() : *found;
    };
    ASSERT_TRUE(waitUntil([&] {
        return !trackReport(QStringLiteral("video")).isEmpty() && !trackReport(QStringLiteral("audio")).isEmpty();
    }));
    // Each kind, paired with the track id the host gave it.
    for (const auto &[kind, trackId] : {std::pair{"video", "vono-screen"}, std::pair{"audio", "vono-audio"}}) {
        const QJsonObject track = trackReport(QString::fromLatin1(kind));
        // Firefox names received tracks itself, as receivers may; Chromium takes the offer's ids.
        if (GetParam() == Browser::Chromium) {
            EXPECT_EQ(track.value(QStringLiteral("trackId")).toString().toStdString(), trackId);
        }
        EXPECT_EQ(track.value(QStringLiteral("streamIds")).toVariant().toStringList().join(u',').toStdString(), "vono-stream")
            << json(track).toStdString();
    }
}

// declineAudio=1 in the page's query makes the viewer decline audio. The audio transceiver must
// end up stopped, while video stays send-only and the data channel still opens.
TEST_P(ViewerLoopback, AViewerThatDeclinesTheMicrophoneGetsTheScreenAndText)
{
    auto video = addVideo();
    ASSERT_TRUE(video);
    auto audio = peer->addTransceiver(factory->audioTrack(factory->audioSource(RTCMediaConstraints{}), QStringLiteral("vono-audio")),
                                      RTCRtpTransceiverInit{RTCRtpTransceiverDirection::SendOnly, {QStringLiteral("vono-stream")}});
    ASSERT_TRUE(audio);
    auto channel = peer->dataChannel(QStringLiteral("vono-input"), RTCDataChannelConfiguration{});
    ASSERT_TRUE(channel);
    pageOptions.addQueryItem(QStringLiteral("declineAudio"), QStringLiteral("1"));
    negotiate(RTCPixelFormat::BGRA, 320, 180);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(decodedVideo().value(QStringLiteral("width")).toInt(), 320);
    EXPECT_TRUE(waitUntil([&] { return channel->readyState() == RTCDataChannelState::Open; }));
    EXPECT_TRUE(audio->isStopped());
    EXPECT_EQ(audio->currentDirection(), RTCRtpTransceiverDirection::Stopped);
    EXPECT_EQ(video->currentDirection(), RTCRtpTransceiverDirection::SendOnly);
}

TEST_P(ViewerLoopback, PicturesKeepTheirSizeAndTheStreamNamesTheLevelThatHoldsThem)
{
    // Chromium answers profile-level-id 42e01f (level 3.1) and decodes larger pictures all the
    // same: each picture goes at its own size, and the SPS names the lowest level that holds it
    // at its rate, at most the 5.1 the offer announced. The size changes within one session, so
    // the level goes up and down while the stream runs. Firefox answers VP8, which has no levels.
    auto transceiver = addVideo();
    ASSERT_TRUE(transceiver);
    RTCRtpParameters parameters = transceiver->sender()->parameters();
    // Raises the sender's bitrate cap to 8 Mb/s before negotiation.
    parameters.encodings[0].maxBitrateBps = 8'000'000;
    ASSERT_TRUE(transceiver->sender()->setParameters(parameters).hasValue());
    struct Case {
        int width;
        int height;
        int fps;
        const char *level; // the SPS's level byte, in hex
    };
    // Worked example: 1920x1080 is 120x68 = 8160 macroblocks, and at 60 a second that is 489,600,
    // which needs level 4.2 (byte 0x2a). 3840x2160 at 30 is 32,400 x 30 = 972,000, which needs
    // level 5.1 (0x33). 960x540 and 1280x720 at 30 both fit level 3.1 (0x1f), so the last case
    // steps the level back down.
    const Case cases[] = {{960, 540, 30, "1f"}, {1920, 1080, 60, "2a"}, {3840, 2160, 30, "33"}, {1280, 720, 30, "1f"}};
    // The payloader lookup needs the GStreamer pipeline behind the generic peer, which this cast
    // reaches.
    auto *engine = dynamic_cast<GstRTCPeerConnection *>(peer.get());
    ASSERT_TRUE(engine);
    // Reads profile-level-id from the H.264 payloader's current output caps. If any step is
    // missing (no payloader, pad or caps yet), it returns an empty string.
    const auto streamProfileLevelId = [&]() -> QString {
        GstElement *pay = rtc_test::childMadeBy(engine->pipeline(), "rtph264pay");
        gst_rtc::PadPtr src(pay ? gst_element_get_static_pad(pay, "src") : nullptr);
        gst_rtc::CapsPtr caps(src ? gst_pad_get_current_caps(src.get()) : nullptr);
        const char *value = caps ? gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "profile-level-id") : nullptr;
        return QString::fromLatin1(value);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1x%2@%3").arg(c.width).arg(c.height).arg(c.fps).toStdString());
        // The source adapts to each case's size and rate while the session is running.
        source->adaptOutputFormat(c.width, c.height, c.fps);
        // Only the first case negotiates. Later cases swap the pump for one that paints the new
        // size, destroying the old pump and its timer.
        if (&c == &cases[0]) {
            negotiate(RTCPixelFormat::NV12, c.width, c.height);
            ASSERT_FALSE(HasFatalFailure());
        } else {
            pump = std::make_unique<FramePump>(source, RTCPixelFormat::NV12, c.width, c.height);
        }
        QJsonObject state;
        // Waits until the viewer's state shows the new size, so the level is read only after the
        // change has reached the stream.
        EXPECT_TRUE(waitUntil([&] {
            state = viewerState();
            return state.value(QStringLiteral("frameWidth")).toInt() == c.width &&
                   state.value(QStringLiteral("frameHeight")).toInt() == c.height;
        })) << json(state).toStdString();
        // Firefox's VP8 has no level to check, so for it only the size is tested.
        if (answeredCodec() != QLatin1String("H264")) {
            continue;
        }
        const QString profileLevelId = streamProfileLevelId();
        // Main: the best profile of those offered that this Chromium decodes (it has no High).
        EXPECT_EQ(profileLevelId.left(4), QStringLiteral("4d40")) << profileLevelId.toStdString();
        // The last two hex digits must match the case's level byte.
        EXPECT_EQ(profileLevelId.right(2), QLatin1String(c.level)) << profileLevelId.toStdString();
    }
    if (answeredCodec() == QLatin1String("H264")) {
        const QString answered = peer->remoteDescription()->sdp;
        // The answer's own profile-level-id stays as answered, whatever level the stream moves to.
        EXPECT_TRUE(answered.contains(QStringLiteral("profile-level-id=4d001f"))) << answered.toStdString();
    }
}

TEST_P(ViewerLoopback, AViewerThatDecodesOnlyBaselineGetsBaselineAtTheLevelOfThePicture)
{
    // Firefox decodes no H.264 here and answers VP8, which the picture's size does not change.
    ASSERT_TRUE(addVideo());
    source->adaptOutputFormat(1920, 1080, 30);
    // profile=42 in the page's query limits the viewer to Baseline. answeredCodec is also passed
    // as the viewer's codec, so Firefox still gets VP8.
    pageOptions.addQueryItem(QStringLiteral("profile"), QStringLiteral("42"));
    negotiate(RTCPixelFormat::NV12, 1920, 1080, answeredCodec());
    ASSERT_FALSE(HasFatalFailure());
    const QJsonObject video = decodedVideo();
    EXPECT_EQ(video.value(QStringLiteral("width")).toInt(), 1920);
    EXPECT_EQ(video.value(QStringLiteral("height")).toInt(), 1080);
    EXPECT_EQ(video.value(QStringLiteral("codec")).toString(), QStringLiteral("video/") + answeredCodec());
    if (answeredCodec() != QLatin1String("H264")) {
        return;
    }
    auto *engine = dynamic_cast<GstRTCPeerConnection *>(peer.get());
    ASSERT_TRUE(engine);
    // Here each step of the caps lookup is asserted, so a missing payloader, pad or caps fails the
    // test rather than giving an empty string.
    GstElement *pay = rtc_test::childMadeBy(engine->pipeline(), "rtph264pay");
    ASSERT_TRUE(pay);
    gst_rtc::PadPtr src(gst_element_get_static_pad(pay, "src"));
    gst_rtc::CapsPtr caps(gst_pad_get_current_caps(src.get()));
    ASSERT_TRUE(caps);
    // Constrained baseline at 4.0: 8160 macroblocks at 30 a second.
    EXPECT_STREQ(gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "profile-level-id"), "42c028");
}

TEST_P(ViewerLoopback, AViewerThatOnlyTakesVp8GetsVp8)
{
    auto transceiver = addVideo();
    ASSERT_TRUE(transceiver);
    // The viewer page is told to take only VP8. On either browser, the sender's first negotiated
    // codec must then be VP8.
    negotiate(RTCPixelFormat::BGRA, 640, 360, QStringLiteral("VP8"));
    ASSERT_FALSE(HasFatalFailure());
    const QJsonObject video = decodedVideo();
    EXPECT_EQ(video.value(QStringLiteral("codec")).toString(), QStringLiteral("video/VP8"));
    EXPECT_EQ(video.value(QStringLiteral("width")).toInt(), 640);
    EXPECT_EQ(video.value(QStringLiteral("height")).toInt(), 360);
    const auto codecs = transceiver->sender()->parameters().codecs;
    ASSERT_FALSE(codecs.isEmpty());
    EXPECT_EQ(codecs.first().name, QStringLiteral("VP8"));
}

TEST_P(ViewerLoopback, AClosedSessionLeavesNoPipelineAndNoSocketBehind)
{
    // Counted before the session opens any transport; the peer itself already exists from SetUp.
    const int socketsBefore = rtc_test::openUdpSockets();
    auto video = addVideo();
    ASSERT_TRUE(video);
    auto audio = peer->addTransceiver(factory->audioTrack(factory->audioSource(RTCMediaConstraints{}), QStringLiteral("vono-audio")),
                                      RTCRtpTransceiverInit{RTCRtpTransceiverDirection::SendOnly, {QStringLiteral("vono-stream")}});
    ASSERT_TRUE(audio);
    auto channel = peer->dataChannel(QStringLiteral("vono-input"), RTCDataChannelConfiguration{});
    ASSERT_TRUE(channel);
    auto *engine = dynamic_cast<GstRTCPeerConnection *>(peer.get());
    ASSERT_TRUE(engine);
    // Weak references, so the test's own checks keep nothing alive. webrtcbin is looked up now,
    // before negotiation, and must already exist.
    rtc_test::WeakObject pipeline(engine->pipeline());
    rtc_test::WeakObject webrtcbin(rtc_test::childMadeBy(engine->pipeline(), "webrtcbin"));
    ASSERT_FALSE(webrtcbin.isGone());

    // Everything a session runs: ICE, DTLS, SCTP with an open channel, both encoders.
    negotiate(RTCPixelFormat::BGRA, 320, 180);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return channel->readyState() == RTCDataChannelState::Open; }));
    EXPECT_TRUE(channel->sendData({QByteArrayLiteral("hello from host"), false}));
    EXPECT_EQ(decodedVideo().value(QStringLiteral("width")).toInt(), 320);
    EXPECT_TRUE(waitUntil([&] { return viewerState().value(QStringLiteral("audioPackets")).toInt() > 0; }));
    // The session must have opened UDP sockets of its own, so teardown has something to prove.
    EXPECT_GT(rtc_test::openUdpSockets(), socketsBefore);
    // The spy is attached before closing, so the channel's last state change is caught.
    QSignalSpy channelStates(channel.get(), &RTCDataChannel::stateChanged);
    // Elements are listed after negotiation, so the transports, ICE and encoder chains built
    // during it are included; more than 20 shows they are.
    rtc_test::WeakElements elements(engine->pipeline());
    ASSERT_GT(elements.size(), 20u);

    // Capture goes on while the session ends, and the caller still holds the session's parts.
    peer->close();
    // Dropping the test's reference leaves the caller's transceivers and channel as the only
    // handles, while the pump keeps feeding the source.
    peer.reset();
    rtc_test::expectTornDown(pipeline, webrtcbin, elements, socketsBefore);

    // What the caller kept is closed and harmless.
    EXPECT_EQ(channel->readyState(), RTCDataChannelState::Closed);
    // Sending on the closed channel returns false.
    EXPECT_FALSE(channel->sendData({QByteArrayLiteral("late"), false}));
    channel->close();
    EXPECT_TRUE(audio->isStopped());
    // The channel's last reported state change must be to Closed.
    EXPECT_TRUE(waitUntil([&] { return !channelStates.isEmpty(); }));
    EXPECT_EQ(channelStates.last().first().value<RTCDataChannelState>(), RTCDataChannelState::Closed);
    EXPECT_TRUE(video->isStopped());
    // The video transceiver keeps its mid, and its sender still accepts new parameters after the
    // peer is gone.
    EXPECT_EQ(video->mid(), QStringLiteral("video0"));
    RTCRtpParameters parameters = video->sender()->parameters();
    parameters.encodings[0].maxBitrateBps = 300'000;
    EXPECT_TRUE(video->sender()->setParameters(parameters).hasValue());
}

// One run per browser, each test named by RemoteViewer::name for its browser.
INSTANTIATE_TEST_SUITE_P(Browsers, ViewerLoopback, ::testing::Values(Browser::Chromium, Browser::Firefox),
                         [](const ::testing::TestParamInfo<Browser> &param) {
                             return RemoteViewer::name(param.param).toStdString();
                         });

