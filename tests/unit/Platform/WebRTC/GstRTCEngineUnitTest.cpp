// The GStreamer-facing translations that need GStreamer's own types but no pipeline, and how
// webrtcbin's ICE agent is built.
#include "Platform/WebRTC/GstHandles.h"
#include "Platform/WebRTC/GstIceAgent.h"
#include "Platform/WebRTC/GstRTCMapping.h"
#include "Platform/WebRTC/GstRTCStatistics.h"

#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>
#include <nice/agent.h>

using namespace platform;
using namespace platform::gst_rtc;

namespace {

class GstRTCEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr)); }
};

} // namespace

TEST_F(GstRTCEngine, CodecPreferenceCapsAreCapsWebrtcbinReads)
{
    const QStringList texts = codecPreferenceCaps(sendableVideoCodecs());
    ASSERT_EQ(texts.size(), 4);
    struct Expected {
        const char *name;
        int payload;
        const char *profileLevelId;
    };
    const Expected expected[] = {{"H264", 100, "640033"}, {"H264", 98, "4d4033"}, {"H264", H264PayloadType, "42c033"},
                                 {"VP8", Vp8PayloadType, nullptr}};
    for (qsizetype i = 0; i < texts.size(); ++i) {
        CapsPtr caps(gst_caps_from_string(texts[i].toUtf8().constData()));
        ASSERT_TRUE(caps) << texts[i].toStdString();
        const GstStructure *structure = gst_caps_get_structure(caps.get(), 0);
        EXPECT_STREQ(gst_structure_get_name(structure), "application/x-rtp");
        EXPECT_STREQ(gst_structure_get_string(structure, "encoding-name"), expected[i].name);
        int payload = 0;
        EXPECT_TRUE(gst_structure_get_int(structure, "payload", &payload));
        EXPECT_EQ(payload, expected[i].payload);
        EXPECT_STREQ(gst_structure_get_string(structure, "profile-level-id"), expected[i].profileLevelId);
    }
}

TEST_F(GstRTCEngine, WebrtcbinsIceAgentChecksConsentAndNominatesEveryPairItChecks)
{
    ASSERT_TRUE(configureNewIceAgents());
    ElementPtr webrtcbin = makeElement("webrtcbin");
    ASSERT_TRUE(webrtcbin) << "webrtcbin is not installed";
    GstWebRTCICE *ice = nullptr;
    g_object_get(webrtcbin.get(), "ice-agent", &ice, nullptr);
    std::unique_ptr<GstWebRTCICE, ObjectUnref> ownedIce(ice);
    ASSERT_TRUE(ice);
    NiceAgent *agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    std::unique_ptr<NiceAgent, ObjectUnref> ownedAgent(agent);
    ASSERT_TRUE(agent);
    gboolean consent = FALSE;
    NiceNominationMode mode = NICE_NOMINATION_MODE_REGULAR;
    g_object_get(agent, "consent-freshness", &consent, "nomination-mode", &mode, nullptr);
    EXPECT_TRUE(consent);
    EXPECT_EQ(mode, NICE_NOMINATION_MODE_AGGRESSIVE);
}

TEST_F(GstRTCEngine, StatisticsBecomeW3cEntries)
{
    StructurePtr outbound(gst_structure_new("application/x-webrtc-stats", "type", GST_TYPE_WEBRTC_STATS_TYPE,
                                            GST_WEBRTC_STATS_OUTBOUND_RTP, "id", G_TYPE_STRING, "rtp-out-1",
                                            "timestamp", G_TYPE_DOUBLE, 1500.0, "bytes-sent", G_TYPE_UINT64,
                                            guint64(123456), "kind", G_TYPE_STRING, "video", "codec-id",
                                            G_TYPE_STRING, "codec-1", "fir-count", G_TYPE_UINT, 2u, nullptr));
    StructurePtr nested(gst_structure_new_empty("gst-rtpsource-stats"));
    gst_structure_set(outbound.get(), "gst-rtpsource-stats", GST_TYPE_STRUCTURE, nested.get(), nullptr);
    StructurePtr codec(gst_structure_new("application/x-webrtc-stats", "type", GST_TYPE_WEBRTC_STATS_TYPE,
                                         GST_WEBRTC_STATS_CODEC, "id", G_TYPE_STRING, "codec-1", "mime-type",
                                         G_TYPE_STRING, "video/H264", nullptr));
    StructurePtr reply(gst_structure_new("application/x-webrtc-stats", "rtp-out-1", GST_TYPE_STRUCTURE, outbound.get(),
                                         "codec-1", GST_TYPE_STRUCTURE, codec.get(), "unrelated", G_TYPE_INT, 1, nullptr));

    const RTCStatisticsReport report = statisticsReport(reply.get());
    ASSERT_EQ(report.statistics.size(), 2);
    const RTCStatistics *rtp = report.find(QStringLiteral("rtp-out-1"));
    ASSERT_TRUE(rtp);
    EXPECT_EQ(rtp->type, QStringLiteral("outbound-rtp"));
    EXPECT_DOUBLE_EQ(rtp->timestampUs, 1'500'000.0);
    EXPECT_EQ(rtp->values.value(QStringLiteral("bytesSent")).toULongLong(), 123456u);
    EXPECT_EQ(rtp->values.value(QStringLiteral("kind")).toString(), QStringLiteral("video"));
    EXPECT_EQ(rtp->values.value(QStringLiteral("codecId")).toString(), QStringLiteral("codec-1"));
    EXPECT_EQ(rtp->values.value(QStringLiteral("firCount")).toInt(), 2);
    EXPECT_FALSE(rtp->values.contains(QStringLiteral("gstRtpsourceStats")));
    EXPECT_FALSE(rtp->values.contains(QStringLiteral("type")));
    const RTCStatistics *codecEntry = report.find(QStringLiteral("codec-1"));
    ASSERT_TRUE(codecEntry);
    EXPECT_EQ(codecEntry->type, QStringLiteral("codec"));
    EXPECT_EQ(codecEntry->values.value(QStringLiteral("mimeType")).toString(), QStringLiteral("video/H264"));
    EXPECT_TRUE(statisticsReport(nullptr).statistics.isEmpty());
}
