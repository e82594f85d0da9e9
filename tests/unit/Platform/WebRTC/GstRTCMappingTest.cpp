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

    // High profile and packetization mode 0 cannot come out of x264, VP9 and rtx are not ours
    // to choose; the first sendable H.264 entry goes with the encoder's own profile-level-id,
    // and duplicates are dropped.
    const QStringList caps = codecPreferenceCaps({vp9, vp8, h264(QStringLiteral("640c1f"), QStringLiteral("1")),
                                                  h264(QStringLiteral("42e01f"), QStringLiteral("0")), rtx,
                                                  h264(QStringLiteral("42e01f"), QStringLiteral("1")),
                                                  h264(QStringLiteral("42001f"), QStringLiteral("1")), vp8});
    ASSERT_EQ(caps.size(), 2);
    EXPECT_TRUE(caps[0].contains(QStringLiteral("encoding-name=(string)VP8")));
    EXPECT_TRUE(caps[0].contains(QStringLiteral("payload=(int)97")));
    EXPECT_TRUE(caps[1].contains(QStringLiteral("encoding-name=(string)H264")));
    EXPECT_TRUE(caps[1].contains(QStringLiteral("profile-level-id=(string)42c033")));
    EXPECT_TRUE(caps[1].contains(QStringLiteral("payload=(int)96")));

    EXPECT_TRUE(codecPreferenceCaps({vp9, rtx, h264(QStringLiteral("640c1f"), QStringLiteral("1"))}).isEmpty());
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

TEST(GstRTCMapping, TheAnsweredH264LevelBoundsEncoderLevelAndPictureSize)
{
    struct Case {
        const char *answered;
        const char *encoderLevel;
        QSize input;
        int fps;
        QSize expected;
    };
    const Case cases[] = {
        // Level 3.1: 3600 macroblocks, 108000 a second.
        {"42e01f", "3.1", QSize(1920, 1080), 30, QSize(1248, 702)},
        {"42e01f", "3.1", QSize(1280, 720), 30, QSize(1280, 720)},
        // At 60 fps the rate limit (1800 a picture) is the tighter one.
        {"42e01f", "3.1", QSize(1280, 720), 60, QSize(896, 504)},
        {"42e028", "4.0", QSize(2560, 1440), 30, QSize(1920, 1080)},
        // A shape without small terms is kept as closely as even sides allow.
        {"42e01f", "3.1", QSize(1366, 768), 30, QSize(1274, 716)},
        // Above 5.1 the encoder stays at 5.1; no level or a malformed one reads as 5.1.
        {"640034", "5.1", QSize(3840, 2160), 30, QSize(3840, 2160)},
        {"", "5.1", QSize(3840, 2160), 30, QSize(3840, 2160)},
        {"42e0zz", "5.1", QSize(3840, 2160), 30, QSize(3840, 2160)},
    };
    for (const Case &c : cases) {
        const H264LevelLimits level = h264EncoderLevel(QString::fromLatin1(c.answered));
        EXPECT_EQ(level.name().toStdString(), c.encoderLevel) << c.answered;
        const QSize fitted = fittedToH264Level(c.input, c.fps, level);
        EXPECT_EQ(fitted, c.expected) << c.answered << " " << fitted.width() << "x" << fitted.height();
        const qint64 macroblocks = qint64((fitted.width() + 15) / 16) * ((fitted.height() + 15) / 16);
        EXPECT_LE(macroblocks, level.maxFrameMacroblocks) << c.answered;
        EXPECT_LE(macroblocks * c.fps, level.maxMacroblocksPerSecond) << c.answered;
    }
}
