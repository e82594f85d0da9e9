// The text translations between our WebRTC values and webrtcbin's.
#include "Platform/WebRTC/GstRTCMapping.h"
#include "Platform/WebRTC/RTCVideoFrame.h"

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::gst_rtc;

namespace {

RTCIceServer server(QStringList urls, std::optional<QString> user = {}, std::optional<QString> credential = {})
{
    return RTCIceServer{std::move(urls), std::move(user), std::move(credential)};
}

} // namespace

TEST(GstRTCMapping, IceServersBecomeWebrtcbinUris)
{
    const auto uris = iceServerUris({
        server({QStringLiteral("stun:stun.example.org:19302"), QStringLiteral("stun:second.example.org")}),
        server({QStringLiteral("turn:turn.example.org:3478?transport=udp"), QStringLiteral("turns:turn.example.org"),
                QStringLiteral("turn:[2001:db8::1]")},
               QStringLiteral("user@x"), QStringLiteral("p:a/ss")),
        server({QStringLiteral("turn:no-credentials.example.org")}),
        server({QStringLiteral("turn:bad.example.org?transport=sctp"), QStringLiteral("http://web.example.org"),
                QStringLiteral("stun:"), QStringLiteral("stun:host:99999"), QStringLiteral("nonsense")},
               QStringLiteral("u"), QStringLiteral("p")),
    });
    // The first usable STUN URL only: webrtcbin takes one.
    EXPECT_EQ(uris.stunServer, QStringLiteral("stun://stun.example.org:19302"));
    EXPECT_EQ(uris.turnServers,
              (QStringList{QStringLiteral("turn://user%40x:p%3Aa%2Fss@turn.example.org:3478?transport=udp"),
                           QStringLiteral("turns://user%40x:p%3Aa%2Fss@turn.example.org:5349"),
                           QStringLiteral("turn://user%40x:p%3Aa%2Fss@[2001:db8::1]:3478")}));
}

TEST(GstRTCMapping, StunDefaultsItsPortAndNoServersGiveNothing)
{
    EXPECT_EQ(iceServerUris({server({QStringLiteral("stun:1.2.3.4")})}).stunServer, QStringLiteral("stun://1.2.3.4:3478"));
    const auto none = iceServerUris({});
    EXPECT_FALSE(none.stunServer);
    EXPECT_TRUE(none.turnServers.isEmpty());
}

TEST(GstRTCMapping, CodecPreferencesKeepTheOrderOfWhatCanBeSent)
{
    const auto h264 = [](QString profile, QString mode) {
        return RTCRtpCodecCapability{QStringLiteral("h264"), RTCRtpMediaType::Video, 90000,
                                     {{QStringLiteral("profile-level-id"), profile},
                                      {QStringLiteral("packetization-mode"), mode}}};
    };
    const RTCRtpCodecCapability vp8{QStringLiteral("VP8"), RTCRtpMediaType::Video, 90000, {}};
    const RTCRtpCodecCapability vp9{QStringLiteral("VP9"), RTCRtpMediaType::Video, 90000, {}};
    const RTCRtpCodecCapability rtx{QStringLiteral("rtx"), RTCRtpMediaType::Video, 90000, {}};

    // Packetization mode 0 cannot come out of x264, nor High 4:4:4; VP9 and rtx are not ours to
    // choose. Each H.264 profile x264 makes goes once, under its own payload type, with the
    // encoder's own profile and constraint bytes at level 5.1.
    const QStringList caps = codecPreferenceCaps({vp9, vp8, h264(QStringLiteral("640c1f"), QStringLiteral("1")),
                                                  h264(QStringLiteral("42e01f"), QStringLiteral("0")), rtx,
                                                  h264(QStringLiteral("f4001f"), QStringLiteral("1")),
                                                  h264(QStringLiteral("42e01f"), QStringLiteral("1")),
                                                  h264(QStringLiteral("4D001F"), QStringLiteral("1")),
                                                  h264(QStringLiteral("42001f"), QStringLiteral("1")), vp8});
    ASSERT_EQ(caps.size(), 4);
    EXPECT_TRUE(caps[0].contains(QStringLiteral("encoding-name=(string)VP8")));
    EXPECT_TRUE(caps[0].contains(QStringLiteral("payload=(int)97")));
    const char *expected[][2] = {{"640033", "100"}, {"42c033", "96"}, {"4d4033", "98"}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(caps[i + 1].contains(QStringLiteral("encoding-name=(string)H264"))) << caps[i + 1].toStdString();
        EXPECT_TRUE(caps[i + 1].contains(QStringLiteral("profile-level-id=(string)") + QLatin1String(expected[i][0])))
            << caps[i + 1].toStdString();
        EXPECT_TRUE(caps[i + 1].contains(QStringLiteral("payload=(int)") + QLatin1String(expected[i][1])))
            << caps[i + 1].toStdString();
    }

    EXPECT_TRUE(codecPreferenceCaps({vp9, rtx, h264(QStringLiteral("f4001f"), QStringLiteral("1"))}).isEmpty());
    EXPECT_TRUE(codecPreferenceCaps({}).isEmpty());
    // What the factory reports is what the chain sends.
    EXPECT_EQ(codecPreferenceCaps(sendableVideoCodecs()).size(), sendableVideoCodecs().size());
}

TEST(GstRTCMapping, OutputSizeFitsTheBoundKeepsAspectAndStaysEven)
{
    struct Case {
        QSize input;
        std::optional<QSize> bound;
        std::optional<double> scaleDownBy;
        QSize expected;
    };
    const Case cases[] = {
        {{1920, 1080}, std::nullopt, std::nullopt, {1920, 1080}},
        {{1920, 1080}, QSize(1280, 1280), std::nullopt, {1280, 720}},
        {{1080, 1920}, QSize(1280, 1280), std::nullopt, {720, 1280}},
        {{1280, 720}, QSize(3840, 2160), std::nullopt, {1280, 720}}, // never scaled up
        {{1920, 1080}, std::nullopt, 2.0, {960, 540}},
        {{1920, 1080}, QSize(1280, 720), 2.0, {640, 360}},
        {{1920, 1080}, std::nullopt, 0.5, {1920, 1080}}, // below 1 means no scaling
        {{1365, 767}, std::nullopt, std::nullopt, {1364, 766}},
        {{3, 3}, std::nullopt, 100.0, {2, 2}},
        {{0, 1080}, std::nullopt, std::nullopt, {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(scaledOutputSize(c.input, c.bound, c.scaleDownBy), c.expected)
            << c.input.width() << "x" << c.input.height();
    }
}

TEST(GstRTCMapping, CandidatesAndMids)
{
    EXPECT_EQ(candidateLine(QStringLiteral("a=candidate:1 1 UDP 1 127.0.0.1 5000 typ host")),
              QStringLiteral("candidate:1 1 UDP 1 127.0.0.1 5000 typ host"));
    EXPECT_EQ(candidateLine(QStringLiteral(" candidate:1 1 UDP 1 127.0.0.1 5000 typ host\r\n")),
              QStringLiteral("candidate:1 1 UDP 1 127.0.0.1 5000 typ host"));
    EXPECT_EQ(candidateLine(QStringLiteral("m=video 9")), QString());

    const QString sdp = QStringLiteral("v=0\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video0\r\n"
                                       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:data1\r\n");
    EXPECT_EQ(midAt(sdp, 1), QStringLiteral("data1"));
    EXPECT_FALSE(midAt(sdp, 2));
    EXPECT_FALSE(midAt(sdp, -1));
    EXPECT_EQ(indexOfMid(sdp, QStringLiteral("video0")), 0);
    EXPECT_FALSE(indexOfMid(sdp, QStringLiteral("audio")));
    EXPECT_FALSE(midAt(QStringLiteral("garbage"), 0));
}

TEST(GstRTCMapping, RestartCredentialsReplaceEveryIceLine)
{
    const QString offer = QStringLiteral("v=0\r\nm=video 9 RTP 96\r\na=ice-ufrag:old\r\na=ice-pwd:oldpwd\r\n"
                                         "m=application 9 DTLS webrtc-datachannel\r\na=ice-ufrag:old\r\n"
                                         "a=ice-pwd:oldpwd\r\na=ice-options:trickle\r\n");
    const QString restarted = withIceCredentials(offer, QStringLiteral("fresh"), QStringLiteral("freshpwd"));
    EXPECT_EQ(restarted.count(QStringLiteral("a=ice-ufrag:fresh\r\n")), 2);
    EXPECT_EQ(restarted.count(QStringLiteral("a=ice-pwd:freshpwd\r\n")), 2);
    EXPECT_FALSE(restarted.contains(QStringLiteral("old")));
    EXPECT_TRUE(restarted.contains(QStringLiteral("a=ice-options:trickle\r\n")));
}

TEST(GstRTCMapping, StatNamesInW3cSpelling)
{
    EXPECT_EQ(w3cStatName(QStringLiteral("bytes-sent")), QStringLiteral("bytesSent"));
    EXPECT_EQ(w3cStatName(QStringLiteral("round-trip-time")), QStringLiteral("roundTripTime"));
    EXPECT_EQ(w3cStatName(QStringLiteral("ssrc")), QStringLiteral("ssrc"));
}

TEST(RTCVideoFrame, ValidOnlyWithPlanesAndStridesItsFormatNeeds)
{
    static const std::uint8_t pixels[64] = {};
    const auto frame = [](RTCPixelFormat format, int width, int height, bool second, std::array<int, 2> strides) {
        RTCVideoFrame f;
        f.format = format;
        f.width = width;
        f.height = height;
        f.planes = {pixels, second ? pixels : nullptr};
        f.strides = strides;
        return f;
    };
    EXPECT_TRUE(frame(RTCPixelFormat::BGRA, 4, 2, false, {16, 0}).isValid());
    EXPECT_FALSE(frame(RTCPixelFormat::BGRA, 4, 2, false, {15, 0}).isValid());
    EXPECT_FALSE(frame(RTCPixelFormat::BGRA, 0, 2, false, {16, 0}).isValid());
    EXPECT_TRUE(frame(RTCPixelFormat::NV12, 3, 3, true, {3, 4}).isValid());
    EXPECT_FALSE(frame(RTCPixelFormat::NV12, 3, 3, true, {3, 3}).isValid());
    EXPECT_FALSE(frame(RTCPixelFormat::NV12, 4, 2, false, {4, 4}).isValid());
    RTCVideoFrame rotated = frame(RTCPixelFormat::BGRA, 4, 2, false, {16, 0});
    rotated.rotation = 90;
    EXPECT_FALSE(rotated.isValid());
}

TEST(GstRTCMapping, TheStreamNamesTheLowestH264LevelThatHoldsItsPicture)
{
    struct Case {
        QSize size;
        int fps;
        qint64 bitrateBps;
        H264Profile profile;
        const char *level;
    };
    const Case cases[] = {
        // 2040 macroblocks: more than 3.0's 1620 a picture.
        {QSize(960, 540), 30, 3'000'000, H264Profile::ConstrainedBaseline, "3.1"},
        {QSize(1280, 720), 30, 4'000'000, H264Profile::ConstrainedBaseline, "3.1"},
        // 3600 a picture at 60: 3.2's 216000 a second.
        {QSize(1280, 720), 60, 4'000'000, H264Profile::Main, "3.2"},
        {QSize(1920, 1080), 30, 14'000'000, H264Profile::High, "4"},
        // 8160 a picture at 60 needs 4.2's rate.
        {QSize(1920, 1080), 60, 14'000'000, H264Profile::Main, "4.2"},
        // The bitrate counts too: 24 Mbit/s is beyond 4.0's 20 (25 for High).
        {QSize(1920, 1080), 30, 24'000'000, H264Profile::Main, "4.1"},
        {QSize(1920, 1080), 30, 24'000'000, H264Profile::High, "4"},
        {QSize(2560, 1440), 30, 24'000'000, H264Profile::High, "5"},
        {QSize(3840, 2160), 30, 40'000'000, H264Profile::High, "5.1"},
        // Beyond 5.1 the stream stays at what the offer announced.
        {QSize(3840, 2160), 60, 40'000'000, H264Profile::High, "5.1"},
        {QSize(4096, 4096), 30, 40'000'000, H264Profile::High, "5.1"},
    };
    for (const Case &c : cases) {
        const H264LevelLimits level = h264LevelFor(c.size, c.fps, c.bitrateBps, c.profile);
        EXPECT_EQ(level.name().toStdString(), c.level) << c.size.width() << "x" << c.size.height() << "@" << c.fps;
    }
    EXPECT_EQ(h264LevelLimits(QStringLiteral("42e01f"))->name(), QStringLiteral("3.1"));
    EXPECT_FALSE(h264LevelLimits(QStringLiteral("42e0zz")));
    EXPECT_EQ(h264ProfileOf(QStringLiteral("64001f")).profile, H264Profile::High);
    EXPECT_EQ(h264ProfileOf(QStringLiteral("4D001F")).profile, H264Profile::Main);
    EXPECT_EQ(h264ProfileOf(QStringLiteral("42e01f")).profile, H264Profile::ConstrainedBaseline);
    EXPECT_EQ(h264ProfileOf(QString()).profile, H264Profile::ConstrainedBaseline);
}
