/*
 * Tests the helpers that turn WebRTC statistics reports, codec capabilities, SDP text, transceiver
 * state and stream settings into one-line log messages. Reports come from `entry` and
 * `fullReport`. A test then edits single entries through `byId`, breaking one link at a time. The
 * outbound video entry reaches a codec entry by `codecId`, and a transport by `transportId`. That
 * transport's `selectedCandidatePairId` names a candidate pair. A remote-inbound-rtp entry of the
 * same kind supplies loss and jitter. Expected strings are compared whole or by fragment, so they
 * pin field order, spacing and number formatting.
 */
#include "Vono_Host/Session/SessionDiagnostics.h"

#include "Platform/WebRTC/FakeRTCMedia.h"

#include <gtest/gtest.h>

#include <QVariantList>

#include <limits>
#include <stdexcept>

using namespace vono;
using namespace vono::session_diagnostics;
using platform::RTCStatistics;
using platform::RTCStatisticsReport;

namespace {

// Builds one statistics entry from Latin-1 id and type, with the third field fixed at 0 and the
// value map moved in.
RTCStatistics entry(const char *id, const char *type, QVariantMap values)
{
    return RTCStatistics{QString::fromLatin1(id), QString::fromLatin1(type), 0, std::move(values)};
}

// A report shaped like a live one: an audio sender first, then the video sender with its
// codec, transport and candidate pair, and remote views of both.
RTCStatisticsReport fullReport()
{
    RTCStatisticsReport report;
    // The audio remote entry carries different loss and jitter (0.5, 99, 0.2) from the video one,
    // so any of those numbers in the video line would show the audio entry was picked.
    report.statistics = {
        entry("OA", "outbound-rtp", {{"kind", "audio"}, {"bytesSent", 1}, {"codecId", "CA"}}),
        entry("RA", "remote-inbound-rtp", {{"kind", "audio"}, {"fractionLost", 0.5}, {"packetsLost", 99}, {"jitter", 0.2}}),
        entry("CA", "codec", {{"mimeType", "audio/opus"}}),
        entry("OV", "outbound-rtp",
              {{"kind", "video"}, {"codecId", "CV"}, {"transportId", "T"}, {"bytesSent", 123456},
               {"packetsSent", 321}, {"retransmittedBytesSent", 0}, {"nackCount", 2}, {"pliCount", 1},
               {"keyFramesEncoded", 3}, {"framesEncoded", 90}, {"framesSent", 89}, {"frameWidth", 1920},
               {"frameHeight", 1080}, {"framesPerSecond", 30.0}, {"targetBitrate", 8000000.0},
               {"totalEncodeTime", 1.25}, {"qualityLimitationReason", "none"},
               {"encoderImplementation", "x264"}}),
        entry("CV", "codec", {{"mimeType", "video/H264"}}),
        entry("T", "transport", {{"selectedCandidatePairId", "P"}}),
        entry("P", "candidate-pair", {{"currentRoundTripTime", 0.012}, {"availableOutgoingBitrate", 25000000}}),
        entry("RV", "remote-inbound-rtp", {{"kind", "video"}, {"fractionLost", 0.25}, {"packetsLost", 4}, {"jitter", 0.003}}),
    };
    return report;
}

// Returns a reference so a test can edit the entry inside the report in place. It throws when the
// id is absent, so a mistyped id fails the test instead of editing nothing.
RTCStatistics &byId(RTCStatisticsReport &report, const char *id)
{
    for (RTCStatistics &e : report.statistics) {
        if (e.id == QLatin1String(id)) {
            return e;
        }
    }
    throw std::logic_error("no such entry");
}

// The line expected from the unmodified `fullReport`. fps 30.0 and targetBitrate 8000000.0 print
// without a fraction. rtt and availOut come from pair P, reached through transport T.
// fractionLost=0.25 comes from RV, not the audio RA.
const QString fullLine = QStringLiteral(
    "Outbound video bytesSent=123456 packetsSent=321 retransmittedBytesSent=0 nackCount=2 pliCount=1 "
    "keyFrames=3 framesEncoded=90 framesSent=89 frameWidth=1920 frameHeight=1080 fps=30 "
    "targetBitrate=8000000 totalEncodeTime=1.25 qualityLimit=none encoder=x264 codec=video/H264 "
    "rtt=0.012 availOut=25000000 fractionLost=0.25 packetsLost=4 jitter=0.003");

} // namespace

TEST(SessionDiagnostics, StatsValueRendersTextAndNumbersOnly)
{
    struct Row { const char *name; QVariant value; const char *expected; };
    // Doubles print in shortest round-trip form, so a whole value loses its ".0" and 0.1+0.2
    // prints all seventeen digits. The largest quint64 prints exactly. Booleans, lists, maps, NaN
    // and an invalid QVariant all give "n/a".
    const Row rows[] = {
        {"text", QStringLiteral("video/VP8"), "video/VP8"},
        {"empty text", QString(), ""},
        {"int", 30, "30"},
        {"negative int", -7, "-7"},
        {"uint64", QVariant::fromValue(quint64{18'446'744'073'709'551'615ULL}), "18446744073709551615"},
        {"int64", QVariant::fromValue(qint64{9'000'000'000}), "9000000000"},
        {"whole double", 30.0, "30"},
        {"large whole double", 8'000'000.0, "8000000"},
        {"fraction", 0.25, "0.25"},
        {"shortest round trip", 0.1 + 0.2, "0.30000000000000004"},
        {"small fraction", 0.003, "0.003"},
        {"float", QVariant::fromValue(0.5f), "0.5"},
        {"nan", std::numeric_limits<double>::quiet_NaN(), "n/a"},
        {"bool", true, "n/a"},
        {"list", QVariantList{1, 2}, "n/a"},
        {"map", QVariantMap{{"a", 1}}, "n/a"},
        {"null", QVariant(), "n/a"},
    };
    for (const Row &row : rows) {
        // Each value sits under key "k" in its own entry, and the row name is streamed into any
        // failure message.
        const RTCStatistics e = entry("X", "outbound-rtp", {{"k", row.value}});
        EXPECT_EQ(statsValue(QStringLiteral("k"), e), QString::fromLatin1(row.expected)) << row.name;
    }
    // A key that is absent gives "n/a", even in an entry with no values at all.
    EXPECT_EQ(statsValue(QStringLiteral("missing"), entry("X", "codec", {})), "n/a");
}

TEST(SessionDiagnostics, OutboundLineFollowsLinksAndSkipsAudio)
{
    EXPECT_EQ(outboundVideoStatsLine(fullReport()), fullLine);

    {
        // mediaType stands in for a missing or non-text kind.
        RTCStatisticsReport report = fullReport();
        byId(report, "OV").values.remove(QStringLiteral("kind"));
        byId(report, "OV").values.insert(QStringLiteral("mediaType"), QStringLiteral("video"));
        // RV gets an integer kind rather than losing it, so the non-text branch is covered here
        // while OV covers the missing-kind branch.
        byId(report, "RV").values.insert(QStringLiteral("kind"), 1);
        byId(report, "RV").values.insert(QStringLiteral("mediaType"), QStringLiteral("video"));
        EXPECT_EQ(outboundVideoStatsLine(report), fullLine);
    }
    {
        // A text kind decides, even with a contradicting mediaType.
        RTCStatisticsReport report = fullReport();
        // With the only video sender now marked audio, no outbound video entry remains and the
        // whole line collapses to the unavailable message.
        byId(report, "OV").values.insert(QStringLiteral("kind"), QStringLiteral("audio"));
        byId(report, "OV").values.insert(QStringLiteral("mediaType"), QStringLiteral("video"));
        EXPECT_EQ(outboundVideoStatsLine(report), "Outbound video stats unavailable for current report");
    }
    {
        RTCStatisticsReport report = fullReport();
        // Only the codec field turns to "n/a"; the fields on either side keep their values.
        byId(report, "OV").values.remove(QStringLiteral("codecId"));
        const QString line = outboundVideoStatsLine(report);
        EXPECT_TRUE(line.contains(u" codec=n/a rtt=0.012 ")) << line.toStdString();
    }
    {
        // A codec id naming nothing, and a mime type that is not text.
        RTCStatisticsReport report = fullReport();
        // A codecId that names no entry, and below a mimeType stored as a number, both give "n/a"
        // for the codec.
        byId(report, "OV").values.insert(QStringLiteral("codecId"), QStringLiteral("nowhere"));
        EXPECT_TRUE(outboundVideoStatsLine(report).contains(u" codec=n/a "));
        report = fullReport();
        byId(report, "CV").values.insert(QStringLiteral("mimeType"), 5);
        EXPECT_TRUE(outboundVideoStatsLine(report).contains(u" codec=n/a "));
    }
}

TEST(SessionDiagnostics, OutboundLineBrokenCandidatePairChain)
{
    struct Row { const char *name; const char *entryId; const char *key; QVariant value; };
    // Each row breaks the OV → transport → candidate pair chain at a different link. An invalid
    // QVariant in a row means remove the key instead of overwriting it.
    const Row rows[] = {
        {"no transportId", "OV", "transportId", QVariant()},
        {"transportId not text", "OV", "transportId", 7},
        {"transport missing", "OV", "transportId", QStringLiteral("T2")},
        {"no selected pair", "T", "selectedCandidatePairId", QVariant()},
        {"pair missing", "T", "selectedCandidatePairId", QStringLiteral("P2")},
    };
    for (const Row &row : rows) {
        RTCStatisticsReport report = fullReport();
        QVariantMap &values = byId(report, row.entryId).values;
        if (row.value.isValid()) {
            values.insert(QString::fromLatin1(row.key), row.value);
        } else {
            values.remove(QString::fromLatin1(row.key));
        }
        const QString line = outboundVideoStatsLine(report);
        // A broken chain blanks only rtt and availOut; the codec and the remote loss fields,
        // looked up separately, are untouched.
        EXPECT_TRUE(line.contains(u" codec=video/H264 rtt=n/a availOut=n/a fractionLost=0.25 "))
            << row.name << ": " << line.toStdString();
    }
}

TEST(SessionDiagnostics, OutboundLineWithoutVideoEntries)
{
    RTCStatisticsReport report = fullReport();
    // Removing only the video remote entry leaves RA in the report.
    report.statistics.removeIf([](const RTCStatistics &e) { return e.id == u"RV"; });
    // The audio remote entry stays: it must not stand in for the video one.
    EXPECT_TRUE(outboundVideoStatsLine(report).endsWith(u" fractionLost=n/a packetsLost=n/a jitter=n/a"));

    // With OV gone no outbound video entry is left, and an empty report gives the same message.
    report.statistics.removeIf([](const RTCStatistics &e) { return e.id == u"OV"; });
    EXPECT_EQ(outboundVideoStatsLine(report), "Outbound video stats unavailable for current report");
    EXPECT_EQ(outboundVideoStatsLine({}), "Outbound video stats unavailable for current report");
}

TEST(SessionDiagnostics, FactoryCapabilitiesLine)
{
    platform::RTCRtpCapabilities caps;
    // VP8 has no parameters and prints its bare name. VP9 prints its profile-id as "/2". H264 has
    // both keys, and its output shows the profile-level-id "42e01f".
    caps.codecs = {{QStringLiteral("VP8"), platform::RTCRtpMediaType::Video, 90000, {}},
                   {QStringLiteral("H264"), platform::RTCRtpMediaType::Video, 90000,
                    {{QStringLiteral("profile-level-id"), QStringLiteral("42e01f")},
                     {QStringLiteral("profile-id"), QStringLiteral("9")}}},
                   {QStringLiteral("VP9"), platform::RTCRtpMediaType::Video, 90000,
                    {{QStringLiteral("profile-id"), QStringLiteral("2")}}}};
    EXPECT_EQ(factoryCapabilitiesLine(caps), "Factory video receiver capabilities: VP8,H264/42e01f,VP9/2");
    // An empty capability list keeps the prefix and its trailing space, with nothing after it.
    EXPECT_EQ(factoryCapabilitiesLine({}), "Factory video receiver capabilities: ");
}

TEST(SessionDiagnostics, SdpMediaSummaryPicksTheMediaSection)
{
    // Three sections follow the session header: audio, video, and a data channel. The video
    // section includes lines the summary leaves out (c=, ice-ufrag, rtcp-fb).
    const QString audioThenVideo = QStringLiteral(
        "v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\na=group:BUNDLE 0 1\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=mid:0\na=sendonly\na=rtpmap:111 opus/48000/2\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96 97\nc=IN IP4 0.0.0.0\na=mid:1\na=ice-ufrag:x\na=sendonly\n"
        "a=rtpmap:96 H264/90000\na=rtcp-fb:96 nack\na=fmtp:96 profile-level-id=42e01f\n"
        "a=rtpmap:97 rtx/90000\na=fmtp:97 apt=96\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=mid:2\na=sendrecv\n");
    // Only the m= line, mid, direction, rtpmap and fmtp lines of the matching section are kept, in
    // order, joined with " | ".
    const QString expected = QStringLiteral(
        "m=video 9 UDP/TLS/RTP/SAVPF 96 97 | a=mid:1 | a=sendonly | a=rtpmap:96 H264/90000 | "
        "a=fmtp:96 profile-level-id=42e01f | a=rtpmap:97 rtx/90000 | a=fmtp:97 apt=96");

    EXPECT_EQ(sdpMediaSummary(audioThenVideo, QStringLiteral("video")), expected);
    // The same SDP with CRLF endings must give an identical summary, so no trailing "\r" may
    // survive in a kept line.
    QString crlf = audioThenVideo;
    crlf.replace(u'\n', QStringLiteral("\r\n"));
    EXPECT_EQ(sdpMediaSummary(crlf, QStringLiteral("video")), expected);
    EXPECT_EQ(sdpMediaSummary(audioThenVideo, QStringLiteral("audio")),
              "m=audio 9 UDP/TLS/RTP/SAVPF 111 | a=mid:0 | a=sendonly | a=rtpmap:111 opus/48000/2");
    // `sessionDescriptionLine` always summarises the video section and prefixes the label and
    // "video=".
    EXPECT_EQ(sessionDescriptionLine(QStringLiteral("Local offer"), crlf), u"Local offer video=" + expected);

    const QString audioOnly = QStringLiteral("v=0\r\nm=audio 9 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n");
    // No m=video section, or an empty SDP below, yields the word "missing".
    EXPECT_EQ(sdpMediaSummary(audioOnly, QStringLiteral("video")), "missing");
    EXPECT_EQ(sessionDescriptionLine(QStringLiteral("Remote answer"), QString()), "Remote answer video=missing");
    // "m=" must start the line: a mention inside another line opens no section.
    EXPECT_EQ(sdpMediaSummary(QStringLiteral("a=x m=video\na=rtpmap:96 VP8/90000"), QStringLiteral("video")),
              "missing");
}

TEST(SessionDiagnostics, SdpMediaSummaryKeepsTenPayloadLines)
{
    // Seven payload types each contribute rtpmap, rtcp-fb and fmtp lines, followed by a late a=mid
    // line.
    QString sdp = QStringLiteral("m=video 9 RTP/AVP 96 97 98 99 100 101 102\na=inactive\n");
    for (int pt = 96; pt < 103; ++pt) {
        sdp += QStringLiteral("a=rtpmap:%1 VP8/90000\na=rtcp-fb:%1 nack\na=fmtp:%1 x=%1\n").arg(pt);
    }
    sdp += QStringLiteral("a=mid:late\n");

    // The m= line and a=inactive are kept, then rtpmap and fmtp for 96 to 100 only: 5 × 2 = 10
    // payload lines. Types 101 and 102 and the late a=mid are not in the summary.
    QStringList expected = {QStringLiteral("m=video 9 RTP/AVP 96 97 98 99 100 101 102"), QStringLiteral("a=inactive")};
    for (int pt = 96; pt < 101; ++pt) {
        expected << QStringLiteral("a=rtpmap:%1 VP8/90000").arg(pt) << QStringLiteral("a=fmtp:%1 x=%1").arg(pt);
    }
    EXPECT_EQ(sdpMediaSummary(sdp, QStringLiteral("video")), expected.join(QStringLiteral(" | ")));
}

TEST(SessionDiagnostics, TransceiverAndSettingsLines)
{
    using platform::RTCRtpTransceiverDirection;
    // A null transceiver prints the unavailable message with the caller's label.
    EXPECT_EQ(transceiverStateLine(nullptr, QStringLiteral("after answer")), "Video transceiver unavailable after answer");

    // Sendonly with no current direction yet, which prints as "current=nil".
    platform::FakeRTCRtpTransceiver transceiver(platform::RTCRtpMediaType::Video, nullptr,
                                                {RTCRtpTransceiverDirection::SendOnly, {}});
    EXPECT_EQ(transceiverStateLine(&transceiver, QStringLiteral("before offer")),
              "Video transceiver before offer direction=sendonly current=nil stopped=false");
    transceiver.setCurrentDirection(RTCRtpTransceiverDirection::Inactive);
    transceiver.setStopped(true);
    EXPECT_EQ(transceiverStateLine(&transceiver, QStringLiteral("after answer")),
              "Video transceiver after answer direction=sendonly current=inactive stopped=true");

    // The experimental preset's defaults supply the numbers in the expected line; only colorMode
    // is overridden, and accepted=false is printed as passed.
    StreamQualitySettings s = StreamQualitySettings::defaults(StreamQualitySettings::Preset::experimental);
    s.colorMode = StreamQualitySettings::ColorMode::highDepth;
    EXPECT_EQ(appliedSettingsLine(false, s),
              "Applied stream settings accepted=false preset=experimental maxDimension=3840 fps=60 "
              "minBitrate=2000000 maxBitrate=50000000 h264Level=5.1 codec=auto colorMode=highDepth");
}
