// Stream ids written into the offer text, on the transceiver's own media section.
#include "Platform/WebRTC/GstRTCRtpTransceiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

using namespace platform;
using namespace platform::gst_rtc;

namespace {

// What webrtcbin 1.22 offers for a video and an audio transceiver and a data channel.
const QString Offer = QStringLiteral(
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 audio1 application2\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=sendonly\r\na=rtpmap:96 H264/90000\r\n"
    "a=ssrc:11 msid:user1@host-2 webrtctransceiver0\r\na=ssrc:11 cname:user1@host-2\r\na=mid:video0\r\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application2\r\n"
    "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=sendonly\r\na=rtpmap:111 OPUS/48000/2\r\n"
    "a=ssrc:22 msid:user1@host-2 webrtctransceiver1\r\na=ssrc:22 cname:user1@host-2\r\na=mid:audio1\r\n");

// The lines of the section with `mid`.
QStringList sectionOf(const QString &sdp, const QString &mid)
{
    // Splitting on "\r\nm=" makes every piece after the first start just after an "m=". The first
    // piece that contains "a=mid:<mid>" followed by CRLF is returned as lines. If no piece
    // matches, the result is an empty list.
    for (const QString &section : sdp.split(QStringLiteral("\r\nm="))) {
        if (section.contains(QStringLiteral("a=mid:") + mid + QStringLiteral("\r\n"))) {
            return section.split(QStringLiteral("\r\n"));
        }
    }
    return {};
}

// Keeps the lines that start with prefix, in their original order.
QStringList matching(const QStringList &lines, const QString &prefix)
{
    QStringList found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found), [&](const QString &l) { return l.startsWith(prefix); });
    return found;
}

} // namespace

// The ordinal counts RTP sections only, so ordinal 1 is the audio section even though it is the
// third m-line. Each stream id gets its own a=msid line with the track id. The ssrc msid line is
// rewritten to carry only the first stream id, or "-" when there is none, replacing webrtcbin's
// own msid value.
TEST(StreamIdsInOffer, NameTheTrackAndItsStreamsOnItsOwnSection)
{
    struct Case {
        const char *name;
        int ordinal;
        QStringList streamIds;
        QString mid;
        QStringList msid;
        QString ssrcMsid;
    };
    const Case cases[] = {
        {"first transceiver, one stream", 0, {QStringLiteral("vono-stream")}, QStringLiteral("video0"),
         {QStringLiteral("a=msid:vono-stream track-1")}, QStringLiteral("a=ssrc:11 msid:vono-stream track-1")},
        {"the application section is not counted; the last section", 1, {QStringLiteral("s1"), QStringLiteral("s2")},
         QStringLiteral("audio1"), {QStringLiteral("a=msid:s1 track-1"), QStringLiteral("a=msid:s2 track-1")},
         QStringLiteral("a=ssrc:22 msid:s1 track-1")},
        {"no stream", 0, {}, QStringLiteral("video0"), {QStringLiteral("a=msid:- track-1")},
         QStringLiteral("a=ssrc:11 msid:- track-1")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString edited = withMediaStreamIds(Offer, c.ordinal, c.streamIds, QStringLiteral("track-1"));
        const QStringList section = sectionOf(edited, c.mid);
        EXPECT_EQ(matching(section, QStringLiteral("a=msid:")), c.msid);
        // Exactly one ssrc line with msid must remain, so the old webrtcbin value was replaced
        // rather than kept next to the new one.
        EXPECT_EQ(matching(section, QStringLiteral("a=ssrc:")).filter(QStringLiteral(" msid:")), QStringList{c.ssrcMsid});
        // Only that section changed, and the text is still line-terminated SDP.
        const QString other = c.mid == QLatin1String("video0") ? QStringLiteral("audio1") : QStringLiteral("video0");
        EXPECT_EQ(sectionOf(edited, other), sectionOf(Offer, other));
        EXPECT_TRUE(edited.endsWith(QStringLiteral("\r\n")));
        EXPECT_FALSE(edited.contains(QStringLiteral("\r\n\r\n")));
        // A second pass (an offer edited twice) changes nothing more.
        EXPECT_EQ(withMediaStreamIds(edited, c.ordinal, c.streamIds, QStringLiteral("track-1")), edited);
    }
}

// Each input is refused as a whole and the offer is returned unchanged. The refused inputs are a
// stream id with a space, one that would inject a new SDP line, an empty or 65-character track id,
// and ordinal 2, since Offer has only two RTP sections. An empty offer comes back empty.
TEST(StreamIdsInOffer, IdsThatAreNotSdpTokensOrAMissingSectionLeaveTheOfferAlone)
{
    EXPECT_EQ(withMediaStreamIds(Offer, 0, {QStringLiteral("my stream")}, QStringLiteral("t")), Offer);
    EXPECT_EQ(withMediaStreamIds(Offer, 0, {QStringLiteral("s\r\na=evil")}, QStringLiteral("t")), Offer);
    EXPECT_EQ(withMediaStreamIds(Offer, 0, {QStringLiteral("s")}, QString()), Offer);
    EXPECT_EQ(withMediaStreamIds(Offer, 0, {QStringLiteral("s")}, QString(65, u'x')), Offer);
    EXPECT_EQ(withMediaStreamIds(Offer, 2, {QStringLiteral("s")}, QStringLiteral("t")), Offer);
    EXPECT_EQ(withMediaStreamIds(QString(), 0, {QStringLiteral("s")}, QStringLiteral("t")), QString());
}
