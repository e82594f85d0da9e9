/*
 * Tests the media policy's functions on plain values: codec scoring and the order it gives,
 * pinning the H.264 level in SDP text, and the minimum bitrate rule. It also covers the encoding
 * and sender parameters built from StreamQualitySettings, the degradation choice per preset, and
 * the log line describing a configured sender. Most tests run tables of inputs and compare exact
 * outputs, so each row is a worked example of one rule. The helpers build a codec with an optional
 * profile-level-id, and balanced settings that differ only in codec preference.
 */
#include "Vono_Host/Session/SessionMediaPolicy.h"

#include "Platform/WebRTC/FakeRTCMedia.h"

#include <gtest/gtest.h>

#include <limits>

using namespace vono;
using namespace vono::media_policy;
using platform::RTCDegradationPreference;
using platform::RTCRtpCodecCapability;
using platform::RTCRtpEncodingParameters;
using platform::RTCRtpParameters;
using S = StreamQualitySettings;

namespace {

// A null profileLevelId leaves the parameter absent, which scores as an H.264 codec without a
// profile.
RTCRtpCodecCapability codec(const char *name, const char *profileLevelId = nullptr)
{
    RTCRtpCodecCapability c;
    c.name = QString::fromLatin1(name);
    if (profileLevelId) {
        c.parameters.insert(QStringLiteral("profile-level-id"), QString::fromLatin1(profileLevelId));
    }
    return c;
}

// Only the codec preference differs from the balanced defaults, so score differences come from the
// wish alone.
S withCodec(S::CodecPreference preference)
{
    S s = S::defaults(S::Preset::balanced);
    s.codec = preference;
    return s;
}

} // namespace

// H.264 scores by profile: 240 for 64, 230 for 4D, 200 for 42 and 190 otherwise. It gains 10 when
// the constraint byte is 40 or e0, but not 0c, 00 or a non-hex value. H.265 and HEVC score 80; AV1
// scores 60, or 70 when wished for; VP9 50 and VP8 40. rtx, RED and the FEC formats score -100,
// and anything else 30. Names match in any letter case.
TEST(SessionMediaPolicy, CodecScores)
{
    struct Row { RTCRtpCodecCapability codec; S::CodecPreference wish; int score; };
    const Row rows[] = {
        {codec("H264", "64401f"), S::CodecPreference::h264, 250},
        {codec("H264", "640c1f"), S::CodecPreference::h264, 240},
        {codec("H264", "64001f"), S::CodecPreference::h264, 240},
        {codec("h264", "64zz1f"), S::CodecPreference::h264, 240}, // iop not hex: flag clear
        {codec("H264", "64"), S::CodecPreference::h264, 240},     // no iop at all
        {codec("H264", "4D001F"), S::CodecPreference::h264, 230},
        {codec("H264", "42e01f"), S::CodecPreference::h264, 210},
        {codec("H264", "42E01F"), S::CodecPreference::h264, 210},
        {codec("H264", "42001f"), S::CodecPreference::h264, 200},
        {codec("H264", "42-1"), S::CodecPreference::h264, 200},   // a sign is not a hex digit
        {codec("H264", "4"), S::CodecPreference::h264, 190},
        {codec("H264", "f4001f"), S::CodecPreference::h264, 190},
        {codec("H264"), S::CodecPreference::h264, 190},
        {codec("H265"), S::CodecPreference::h264, 80},
        {codec("HEVC"), S::CodecPreference::h264, 80},
        {codec("AV1"), S::CodecPreference::h264, 60},
        {codec("AV1"), S::CodecPreference::av1, 70},
        {codec("av1"), S::CodecPreference::automatic, 60},
        {codec("VP9"), S::CodecPreference::h264, 50},
        {codec("VP8"), S::CodecPreference::h264, 40},
        {codec("rtx"), S::CodecPreference::h264, -100},
        {codec("RED"), S::CodecPreference::h264, -100},
        {codec("ulpfec"), S::CodecPreference::h264, -100},
        {codec("flexfec-03"), S::CodecPreference::h264, -100},
        {codec("opus"), S::CodecPreference::h264, 30},
        {codec(""), S::CodecPreference::h264, 30},
    };
    for (const Row &row : rows) {
        // The trace names the codec, its profile and the wish, so a failing row can be found.
        SCOPED_TRACE(codecPreferenceLabel(row.codec).toStdString() + " wish " + S::rawValue(row.wish).toStdString());
        EXPECT_EQ(codecScore(row.codec, withCodec(row.wish)), row.score);
    }
}

// Codecs are sorted by score, highest first, and equal scores keep input order. The VP9 entry gets
// a profile-id, so its label shows [0].
TEST(SessionMediaPolicy, OrdersCodecsByScoreKeepingInputOrderOnTies)
{
    QList<RTCRtpCodecCapability> codecs = {codec("VP8"), codec("H264", "42e01f"), codec("H264", "640c1f"),
                                           codec("VP9"), codec("rtx"), codec("AV1")};
    codecs[3].parameters.insert(QStringLiteral("profile-id"), QStringLiteral("0"));

    const auto ordered = preferredCodecOrder(codecs, withCodec(S::CodecPreference::h264));
    // Each label is the name followed by profile-level-id, else profile-id, else -, and labels are
    // joined by " > ". The scores run 240, 210, 60, 50, 40, -100.
    EXPECT_EQ(codecPreferenceLabels(ordered), "H264[640c1f] > H264[42e01f] > AV1[-] > VP9[0] > VP8[-] > rtx[-]");

    // Equal scores: distinguishable only by their parameters, which must come out in input order.
    QList<RTCRtpCodecCapability> ties = {codec("rtx"), codec("H264", "42e01f"), codec("rtx"), codec("H264", "42f01f")};
    ties[0].parameters.insert(QStringLiteral("apt"), QStringLiteral("96"));
    ties[2].parameters.insert(QStringLiteral("apt"), QStringLiteral("98"));
    // Both H.264 entries score 210 and both rtx entries score -100, so a stable order yields input
    // positions 1, 3, 0, 2.
    const auto tied = preferredCodecOrder(ties, withCodec(S::CodecPreference::h264));
    ASSERT_EQ(tied.size(), 4);
    EXPECT_EQ(tied[0], ties[1]);
    EXPECT_EQ(tied[1], ties[3]);
    EXPECT_EQ(tied[2], ties[0]);
    EXPECT_EQ(tied[3], ties[2]);

    // Empty input gives an empty order and an empty label string.
    EXPECT_TRUE(preferredCodecOrder({}, S{}).isEmpty());
    EXPECT_EQ(codecPreferenceLabels({}), "");
}

// Only the lowercase key followed by six hex digits is found. Found means a match; pinned means
// its last two digits were changed to 33, the hex form of 51. A value already at 33 is found but
// not pinned, and every match in the text is handled.
TEST(SessionMediaPolicy, PinsEveryH264LevelTo51)
{
    struct Row { const char *in; const char *out; bool pinned; bool found; };
    const Row rows[] = {
        {"a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n"
         "a=fmtp:98 level-asymmetry-allowed=1;profile-level-id=640c1f\r\n",
         "a=fmtp:96 packetization-mode=1;profile-level-id=42e033\r\n"
         "a=fmtp:98 level-asymmetry-allowed=1;profile-level-id=640c33\r\n",
         true, true},
        {"a=fmtp:96 profile-level-id=42E01F", "a=fmtp:96 profile-level-id=42E033", true, true},
        {"a=fmtp:96 profile-level-id=42e0", "a=fmtp:96 profile-level-id=42e0", false, false},
        {"a=fmtp:96 profile-level-id=42e0zz", "a=fmtp:96 profile-level-id=42e0zz", false, false},
        {"a=fmtp:96 PROFILE-LEVEL-ID=42e01f", "a=fmtp:96 PROFILE-LEVEL-ID=42e01f", false, false},
        {"a=fmtp:96 profile-level-id=42e033", "a=fmtp:96 profile-level-id=42e033", false, true},
        // Only the two hex digits after the profile change; what follows stays.
        {"profile-level-id=42e01f0a;x=1", "profile-level-id=42e0330a;x=1", true, true},
        {"", "", false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        // The SDP comes back whole, changed only in those two digits of each match.
        const LevelPin pin = pinH264Level(QString::fromLatin1(row.in));
        EXPECT_EQ(pin.sdp, QString::fromLatin1(row.out));
        EXPECT_EQ(pin.pinned, row.pinned);
        EXPECT_EQ(pin.found, row.found);
    }
}

// The minimum is the larger of the configured minimum and a quarter of the maximum, with the
// quarter capped at 1.5 Mbit/s and rounded down. For example, 1'000'007 / 4 gives 250'001, which
// beats a minimum of 0.
TEST(SessionMediaPolicy, MinimumBitrate)
{
    struct Row { qint64 minBps, maxBps, expected; };
    const Row rows[] = {
        {500'000, 8'000'000, 1'500'000},  // quarter of the maximum capped at 1.5 Mbit/s
        {800'000, 2'000'000, 800'000},    // configured minimum above the quarter
        {100'000, 3'000'000, 750'000},    // quarter wins below the cap
        {2'000'000, 50'000'000, 2'000'000},
        {250'000, 1'000'003, 250'000},    // 1'000'003 / 4 rounds down to 250'000
        {0, 1'000'007, 250'001},
    };
    for (const Row &row : rows) {
        S s;
        s.minBitrateBps = row.minBps;
        s.maxBitrateBps = row.maxBps;
        EXPECT_EQ(minimumBitrate(s), row.expected) << row.minBps << " " << row.maxBps;
    }
}

// Sharp preset at 60 fps with 500 k to 20 Mbit/s: the quarter, 5 Mbit/s, is capped at 1.5 Mbit/s,
// which beats 500 k, so minBitrate is 1'500'000.
TEST(SessionMediaPolicy, SenderParametersReplaceEveryEncodingAndKeepCodecs)
{
    S s = S::defaults(S::Preset::sharp);
    s.fps = 60;
    s.minBitrateBps = 500'000;
    s.maxBitrateBps = 20'000'000;

    RTCRtpEncodingParameters expected;
    expected.isActive = true;
    expected.maxFramerate = 60;
    expected.maxBitrateBps = 20'000'000;
    expected.minBitrateBps = 1'500'000;
    expected.scaleResolutionDownBy = 1.0;
    expected.bitratePriority = 1.0;
    expected.networkPriority = platform::RTCPriority::High;
    EXPECT_EQ(senderEncoding(s), expected);

    // With no encodings, one is created, and degradation follows the preset.
    const RTCRtpParameters empty = configuredSenderParameters({}, s);
    ASSERT_EQ(empty.encodings.size(), 1);
    EXPECT_EQ(empty.encodings[0], expected);
    EXPECT_EQ(empty.degradationPreference, RTCDegradationPreference::MaintainResolution);

    RTCRtpParameters current;
    RTCRtpEncodingParameters stale;
    stale.isActive = false;
    stale.maxBitrateBps = 1;
    stale.scaleResolutionDownBy = 4.0;
    // Two encodings in, two identical ones out: every stale field is overwritten and none is kept.
    current.encodings = {stale, RTCRtpEncodingParameters{}};
    current.codecs = {{QStringLiteral("H264"), 96, 90000, {}}, {QStringLiteral("rtx"), 97, 90000, {}}};
    current.degradationPreference = RTCDegradationPreference::Balanced;
    const RTCRtpParameters applied = configuredSenderParameters(current, s);
    ASSERT_EQ(applied.encodings.size(), 2);
    EXPECT_EQ(applied.encodings[0], expected);
    EXPECT_EQ(applied.encodings[1], expected);
    // The negotiated codecs pass through untouched.
    EXPECT_EQ(applied.codecs, current.codecs);
    EXPECT_EQ(applied.degradationPreference, RTCDegradationPreference::MaintainResolution);
}

// 2^40 and 2^36 both exceed int. The minimum stays 2^36 because it beats the 1.5 Mbit/s cap, and
// both values clamp to int's maximum.
TEST(SessionMediaPolicy, EncodingClampsValuesBeyondInt)
{
    S s;
    s.fps = 30;
    s.maxBitrateBps = qint64{1} << 40;
    s.minBitrateBps = qint64{1} << 36;
    const RTCRtpEncodingParameters encoding = senderEncoding(s);
    EXPECT_EQ(encoding.maxBitrateBps, std::numeric_limits<int>::max());
    EXPECT_EQ(encoding.minBitrateBps, std::numeric_limits<int>::max());
    EXPECT_EQ(encoding.maxFramerate, 30);
}

// Only the fast preset keeps frame rate; every other preset keeps resolution.
TEST(SessionMediaPolicy, DegradationFollowsPreset)
{
    for (S::Preset preset : S::allPresets) {
        const auto expected = preset == S::Preset::fast ? RTCDegradationPreference::MaintainFramerate
                                                        : RTCDegradationPreference::MaintainResolution;
        EXPECT_EQ(degradationPreference(S::defaults(preset)), expected) << S::rawValue(preset).toStdString();
    }
    // The names used in the log are lowercase and hyphenated.
    EXPECT_EQ(degradationName(RTCDegradationPreference::MaintainFramerate), "maintain-framerate");
    EXPECT_EQ(degradationName(RTCDegradationPreference::MaintainResolution), "maintain-resolution");
    EXPECT_EQ(degradationName(RTCDegradationPreference::Balanced), "balanced");
    EXPECT_EQ(degradationName(RTCDegradationPreference::Disabled), "disabled");
}

// Fast settings give minBitrate 750000, since 3'000'000 / 4 is under the cap and above 100'000.
// The disabled track prints trackEnabled=false.
TEST(SessionMediaPolicy, ConfiguredSenderLine)
{
    S s = S::defaults(S::Preset::fast);
    s.fps = 30;
    s.minBitrateBps = 100'000;
    s.maxBitrateBps = 3'000'000;
    RTCRtpParameters applied = configuredSenderParameters({}, s);
    applied.codecs = {{QStringLiteral("H264"), 96, 90000, {}}, {QStringLiteral("rtx"), 97, 90000, {}}};

    platform::FakeRTCVideoTrack track(nullptr, QStringLiteral("video0"));
    track.setEnabled(false);
    EXPECT_EQ(configuredSenderLine(applied, s, &track),
              "Configured video sender encodings=1 active=true minBitrate=750000 maxBitrate=3000000 maxFps=30 "
              "degradation=maintain-framerate trackId=video0 trackKind=video trackEnabled=false "
              "negotiatedCodecs=H264/96,rtx/97");

    // A null track prints nil for each track field, and no codecs leaves negotiatedCodecs empty.
    // Balanced defaults show 1.5 and 8 Mbit/s at 30 fps.
    applied.codecs.clear();
    EXPECT_EQ(configuredSenderLine(applied, S::defaults(S::Preset::balanced), nullptr),
              "Configured video sender encodings=1 active=true minBitrate=1500000 maxBitrate=8000000 maxFps=30 "
              "degradation=maintain-resolution trackId=nil trackKind=nil trackEnabled=nil negotiatedCodecs=");
}
