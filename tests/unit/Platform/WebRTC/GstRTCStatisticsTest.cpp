// A sender's statistics: cut out of webrtcbin's whole report, completed with what the send
// chain measured, in W3C names.
#include "Platform/WebRTC/GstHandles.h"
#include "Platform/WebRTC/GstRTCStatistics.h"

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::gst_rtc;

namespace {

RTCStatistics entry(const char *id, const char *type, QVariantMap values)
{
    return RTCStatistics{QString::fromLatin1(id), QString::fromLatin1(type), 1000.0, std::move(values)};
}

QStringList idsOf(const RTCStatisticsReport &report)
{
    QStringList ids;
    for (const RTCStatistics &s : report.statistics) {
        ids.append(s.id);
    }
    return ids;
}

// What webrtcbin reports for a video and an audio sender bundled on one transport, with the
// viewer's receiver-only stream (ssrc 1) that names the video codec.
RTCStatisticsReport bundledAudioAndVideo()
{
    RTCStatisticsReport report;
    report.statistics = {
        entry("peer-connection-stats", "peer-connection", {}),
        entry("codec-video", "codec", {{"clockRate", 90000u}, {"mimeType", "video/H264"}}),
        entry("codec-audio", "codec", {{"clockRate", 48000u}, {"mimeType", "audio/OPUS"}}),
        entry("local", "local-candidate", {{"transportId", "transport"}}),
        entry("remote", "remote-candidate", {{"transportId", "transport"}}),
        entry("pair", "candidate-pair", {{"localCandidateId", "local"}, {"remoteCandidateId", "remote"}}),
        entry("transport", "transport", {{"selectedCandidatePairId", "pair"}}),
        entry("remote-in-111", "remote-inbound-rtp",
              {{"ssrc", 111u}, {"localId", "out-111"}, {"codecId", "codec-video"}, {"transportId", "transport"},
               {"roundTripTime", 0.031}}),
        entry("out-111", "outbound-rtp",
              {{"ssrc", 111u}, {"kind", "video"}, {"codecId", "codec-video"}, {"transportId", "transport"},
               {"remoteId", "remote-in-111"}}),
        entry("in-1", "inbound-rtp", {{"ssrc", 1u}, {"codecId", "codec-video"}, {"transportId", "transport"}}),
        entry("out-222", "outbound-rtp",
              {{"ssrc", 222u}, {"kind", "audio"}, {"codecId", "codec-audio"}, {"transportId", "transport"}}),
        entry("remote-in-222", "remote-inbound-rtp",
              {{"ssrc", 222u}, {"localId", "out-222"}, {"codecId", "codec-audio"}, {"transportId", "transport"}}),
    };
    return report;
}

VideoSenderStatistics measured()
{
    VideoSenderStatistics s;
    s.framesEncoded = 300;
    s.keyFramesEncoded = 2;
    s.framesSent = 298;
    s.frameWidth = 1280;
    s.frameHeight = 720;
    s.framesPerSecond = 29.5;
    s.totalEncodeTimeS = 1.25;
    s.targetBitrateBps = 2'500'000;
    s.bandwidthLimited = true;
    s.encoderImplementation = QStringLiteral("x264enc");
    s.retransmittedBytesSent = 4096;
    return s;
}

} // namespace

TEST(GstRTCStatistics, EachSenderGetsItsOwnStreamsAndWhatTheyLinkTo)
{
    const RTCStatisticsReport all = bundledAudioAndVideo();
    // In the report's order: callers take "the first entry of a type".
    EXPECT_EQ(idsOf(senderReport(all, 111u)),
              (QStringList{"codec-video", "local", "remote", "pair", "transport", "remote-in-111", "out-111"}));
    EXPECT_EQ(idsOf(senderReport(all, 222u)),
              (QStringList{"codec-audio", "local", "remote", "pair", "transport", "out-222", "remote-in-222"}));
    // Nothing sent yet, or a stream the report does not know: nothing of anyone else's.
    EXPECT_TRUE(senderReport(all, std::nullopt).statistics.isEmpty());
    EXPECT_TRUE(senderReport(all, 333u).statistics.isEmpty());
    // A link to an entry that is not there is no reason to fail.
    RTCStatisticsReport dangling;
    dangling.statistics = {entry("out-5", "outbound-rtp", {{"ssrc", 5u}, {"codecId", "gone"}})};
    EXPECT_EQ(idsOf(senderReport(dangling, 5u)), QStringList{"out-5"});
}

TEST(GstRTCStatistics, TheChainsNumbersGoOnTheVideoStreamAndItsPair)
{
    RTCStatisticsReport report = senderReport(bundledAudioAndVideo(), 111u);
    addVideoSenderStatistics(report, measured());
    addRoundTripTimes(report);

    const QVariantMap &out = report.find(QStringLiteral("out-111"))->values;
    EXPECT_EQ(out.value("framesEncoded").toULongLong(), 300u);
    EXPECT_EQ(out.value("keyFramesEncoded").toULongLong(), 2u);
    EXPECT_EQ(out.value("framesSent").toULongLong(), 298u);
    EXPECT_EQ(out.value("frameWidth").toInt(), 1280);
    EXPECT_EQ(out.value("frameHeight").toInt(), 720);
    EXPECT_DOUBLE_EQ(out.value("framesPerSecond").toDouble(), 29.5);
    EXPECT_DOUBLE_EQ(out.value("totalEncodeTime").toDouble(), 1.25);
    EXPECT_DOUBLE_EQ(out.value("targetBitrate").toDouble(), 2'500'000.0);
    EXPECT_EQ(out.value("qualityLimitationReason").toString(), QStringLiteral("bandwidth"));
    EXPECT_EQ(out.value("encoderImplementation").toString(), QStringLiteral("x264enc"));
    EXPECT_EQ(out.value("retransmittedBytesSent").toULongLong(), 4096u);
    EXPECT_EQ(out.value("kind").toString(), QStringLiteral("video")) << "webrtcbin's own values stay";

    const QVariantMap &pair = report.find(QStringLiteral("pair"))->values;
    EXPECT_DOUBLE_EQ(pair.value("availableOutgoingBitrate").toDouble(), 2'500'000.0);
    EXPECT_DOUBLE_EQ(pair.value("currentRoundTripTime").toDouble(), 0.031);
}

TEST(GstRTCStatistics, WhatIsNotKnownIsLeftOutRatherThanZero)
{
    RTCStatisticsReport report = senderReport(bundledAudioAndVideo(), 111u);
    for (RTCStatistics &s : report.statistics) {
        if (s.type == QLatin1String("remote-inbound-rtp")) {
            s.values.insert(QStringLiteral("roundTripTime"), 0.0); // none computed yet
        }
    }
    VideoSenderStatistics early; // before caps, before a second sample, before the encoder
    early.targetBitrateBps = 1'000'000;
    addVideoSenderStatistics(report, early);
    addRoundTripTimes(report);

    const QVariantMap &out = report.find(QStringLiteral("out-111"))->values;
    for (const char *absent : {"frameWidth", "frameHeight", "framesPerSecond", "encoderImplementation",
                               "retransmittedBytesSent"}) {
        EXPECT_FALSE(out.contains(QString::fromLatin1(absent))) << absent;
    }
    // Counters are known to be zero.
    EXPECT_EQ(out.value("framesEncoded"), QVariant(0ULL));
    EXPECT_EQ(out.value("qualityLimitationReason").toString(), QStringLiteral("none"));
    EXPECT_FALSE(report.find(QStringLiteral("pair"))->values.contains(QStringLiteral("currentRoundTripTime")));

    // The audio sender's report has no video stream to put them on.
    RTCStatisticsReport audio = senderReport(bundledAudioAndVideo(), 222u);
    const RTCStatisticsReport before = audio;
    addVideoSenderStatistics(audio, measured());
    EXPECT_EQ(audio.find(QStringLiteral("out-222"))->values, before.find(QStringLiteral("out-222"))->values);
    EXPECT_EQ(audio.find(QStringLiteral("pair"))->values, before.find(QStringLiteral("pair"))->values);
}

TEST(GstRTCStatistics, RemoteJitterComesFromTheReceiverReportInClockSeconds)
{
    ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
    const auto remoteInbound = [](const char *id, const char *codecId, guint rbJitter) {
        StructurePtr source(gst_structure_new("application/x-rtp-source-stats", "have-rb", G_TYPE_BOOLEAN, TRUE,
                                              "rb-jitter", G_TYPE_UINT, rbJitter, nullptr));
        StructurePtr remote(gst_structure_new("application/x-webrtc-stats", "type", GST_TYPE_WEBRTC_STATS_TYPE,
                                              GST_WEBRTC_STATS_REMOTE_INBOUND_RTP, "id", G_TYPE_STRING, id, "codec-id",
                                              G_TYPE_STRING, codecId, nullptr));
        gst_structure_set(remote.get(), "gst-rtpsource-stats", GST_TYPE_STRUCTURE, source.get(), nullptr);
        return remote;
    };
    StructurePtr codec(gst_structure_new("application/x-webrtc-stats", "type", GST_TYPE_WEBRTC_STATS_TYPE,
                                         GST_WEBRTC_STATS_CODEC, "id", G_TYPE_STRING, "codec-1", "clock-rate",
                                         G_TYPE_UINT, 90000u, nullptr));
    StructurePtr withClock = remoteInbound("remote-1", "codec-1", 900);
    StructurePtr withoutClock = remoteInbound("remote-2", "codec-missing", 900);
    StructurePtr ownJitter = remoteInbound("remote-3", "codec-1", 900);
    gst_structure_set(ownJitter.get(), "jitter", G_TYPE_DOUBLE, 0.5, nullptr);
    // The remote-inbound entry first: the codec it needs comes later in the reply.
    StructurePtr reply(gst_structure_new("application/x-webrtc-stats", "remote-1", GST_TYPE_STRUCTURE, withClock.get(),
                                         "remote-2", GST_TYPE_STRUCTURE, withoutClock.get(), "remote-3",
                                         GST_TYPE_STRUCTURE, ownJitter.get(), "codec-1", GST_TYPE_STRUCTURE,
                                         codec.get(), nullptr));

    const RTCStatisticsReport report = statisticsReport(reply.get());
    ASSERT_TRUE(report.find(QStringLiteral("remote-1")));
    EXPECT_DOUBLE_EQ(report.find(QStringLiteral("remote-1"))->values.value("jitter").toDouble(), 0.01);
    EXPECT_FALSE(report.find(QStringLiteral("remote-2"))->values.contains(QStringLiteral("jitter")));
    EXPECT_DOUBLE_EQ(report.find(QStringLiteral("remote-3"))->values.value("jitter").toDouble(), 0.5);
}

TEST(GstRTCStatistics, AStreamIsOfItsCodecsKind)
{
    // webrtcbin 1.22 labelled the screen's stream "audio" beside a microphone.
    ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
    const auto codec = [](const char *id, const char *mimeType, guint ssrc) {
        return StructurePtr(gst_structure_new("application/x-webrtc-stats", "type", GST_TYPE_WEBRTC_STATS_TYPE,
                                              GST_WEBRTC_STATS_CODEC, "id", G_TYPE_STRING, id, "mime-type",
                                              G_TYPE_STRING, mimeType, "ssrc", G_TYPE_UINT, ssrc, nullptr));
    };
    const auto outbound = [](const char *id, guint ssrc) {
        // Every stream with the microphone's codec, as webrtcbin wrote them.
        return StructurePtr(gst_structure_new("application/x-webrtc-stats", "type", GST_TYPE_WEBRTC_STATS_TYPE,
                                              GST_WEBRTC_STATS_OUTBOUND_RTP, "id", G_TYPE_STRING, id, "kind",
                                              G_TYPE_STRING, "audio", "ssrc", G_TYPE_UINT, ssrc, "codec-id",
                                              G_TYPE_STRING, "codec-audio", nullptr));
    };
    StructurePtr h264 = codec("codec-video", "video/H264", 111u);
    StructurePtr opus = codec("codec-audio", "audio/OPUS", 222u);
    StructurePtr screen = outbound("out-screen", 111u);
    StructurePtr microphone = outbound("out-microphone", 222u);
    StructurePtr unknown = outbound("out-unknown", 333u);
    StructurePtr reply(gst_structure_new("application/x-webrtc-stats", "out-screen", GST_TYPE_STRUCTURE, screen.get(),
                                         "out-microphone", GST_TYPE_STRUCTURE, microphone.get(), "out-unknown",
                                         GST_TYPE_STRUCTURE, unknown.get(), "codec-video", GST_TYPE_STRUCTURE, h264.get(),
                                         "codec-audio", GST_TYPE_STRUCTURE, opus.get(), nullptr));

    const RTCStatisticsReport report = statisticsReport(reply.get());
    for (const auto &[id, kind] : {std::pair{"out-screen", "video"}, std::pair{"out-microphone", "audio"},
                                   std::pair{"out-unknown", "audio"}}) {
        ASSERT_TRUE(report.find(QString::fromLatin1(id))) << id;
        EXPECT_EQ(report.find(QString::fromLatin1(id))->values.value("kind").toString().toStdString(), kind) << id;
    }
    EXPECT_EQ(report.find(QStringLiteral("out-screen"))->values.value("codecId").toString(), QStringLiteral("codec-video"));
}
