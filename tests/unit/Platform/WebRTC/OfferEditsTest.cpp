// What the engine writes into webrtcbin's offers: SSRC lines, the MID extension, retransmission
// for every codec, and later offers that offer what the first did.
#include "Platform/WebRTC/GstRTCOfferEdits.h"
#include "Platform/WebRTC/PlayoutDelayExtension.h"

#include <gtest/gtest.h>

using namespace platform::gst_rtc;

namespace {

// webrtcbin's first offer: H.264 with RTX, VP8 without, audio, the data channel.
const QString First = QStringLiteral(
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 audio1 application2\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\na=sendonly\r\na=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=42c033;level-asymmetry-allowed=1\r\n"
    "a=rtpmap:97 VP8/90000\r\na=rtpmap:98 rtx/90000\r\na=fmtp:98 apt=96\r\n"
    "a=ssrc-group:FID 11 22\r\na=ssrc:11 cname:c\r\na=ssrc:22 cname:c\r\na=mid:video0\r\n"
    "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=sendonly\r\na=rtpmap:111 OPUS/48000/2\r\na=mid:audio1\r\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application2\r\n");

// Collects, in order, every CRLF-separated line of sdp that begins with prefix. The tests end
// prefixes with a space or colon, so "a=fmtp:99 " cannot also match a longer payload type.
QStringList linesOf(const QString &sdp, const QString &prefix)
{
    QStringList found;
    for (const QString &line : sdp.split(QStringLiteral("\r\n"))) {
        if (line.startsWith(prefix)) {
            found.append(line);
        }
    }
    return found;
}

} // namespace

// The video section offers 96, 97 and 98, and 98 is already rtx with apt=96 for H.264. So VP8 (97)
// is the only codec without retransmission, and it gets the next unused payload type, 99, appended
// to the m-line with its own rtpmap and fmtp.
TEST(OfferEdits, EveryCodecGetsRetransmissionUnderAFreePayloadType)
{
    const QString edited = withRetransmissionForEveryCodec(First);
    EXPECT_TRUE(edited.contains(QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99\r\n")));
    EXPECT_EQ(linesOf(edited, QStringLiteral("a=fmtp:99 ")), QStringList{QStringLiteral("a=fmtp:99 apt=97")});
    EXPECT_EQ(linesOf(edited, QStringLiteral("a=rtpmap:99 ")), QStringList{QStringLiteral("a=rtpmap:99 rtx/90000")});
    // H.264 had one already; audio retransmits nothing, so gets none.
    EXPECT_EQ(linesOf(edited, QStringLiteral("a=fmtp:")).filter(QStringLiteral("apt=96")).size(), 1);
    EXPECT_TRUE(edited.contains(QStringLiteral("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n")));
    // Applying the edit to its own output must change nothing, so editing the same offer twice
    // cannot add a second rtx payload.
    EXPECT_EQ(withRetransmissionForEveryCodec(edited), edited);
    // Section 0 has the group "FID 11 22", so its primary SSRC 11 maps to 22. Section 1 (audio)
    // has no ssrc-group, so the result is empty.
    EXPECT_EQ(retransmissionSsrc(First, 0, 11), 22u);
    EXPECT_FALSE(retransmissionSsrc(First, 1, 11));
}

// Section 0 gets primary 11 with retransmission 22, and section 1 gets 33 with no retransmission.
// The FID group therefore survives only for video. Every SSRC gets an msid line followed by a
// cname line carrying the given cname, which replaces webrtcbin's "c".
TEST(OfferEdits, EachSenderNamesItsOwnSsrcsOnly)
{
    const QString edited = withSenderSsrcs(First, {SenderSsrcs{0, 11, 22, QStringLiteral("s v")}, SenderSsrcs{1, 33, {}, QStringLiteral("s a")}},
                                           QStringLiteral("name"));
    EXPECT_EQ(linesOf(edited, QStringLiteral("a=ssrc-group:")), QStringList{QStringLiteral("a=ssrc-group:FID 11 22")});
    EXPECT_EQ(linesOf(edited, QStringLiteral("a=ssrc:")),
              (QStringList{QStringLiteral("a=ssrc:11 msid:s v"), QStringLiteral("a=ssrc:11 cname:name"),
                           QStringLiteral("a=ssrc:22 msid:s v"), QStringLiteral("a=ssrc:22 cname:name"),
                           QStringLiteral("a=ssrc:33 msid:s a"), QStringLiteral("a=ssrc:33 cname:name")}));
}

TEST(OfferEdits, TheMidExtensionGoesIntoEveryRtpSectionOnce)
{
    QString withOther = First;
    // Gives the video section an extension that already holds id 1, so the MID extension has to
    // take another id.
    withOther.replace(QStringLiteral("a=mid:video0"), QStringLiteral("a=extmap:1 urn:other\r\na=mid:video0"));
    const QString edited = withMidExtension(withOther);
    const QStringList lines = linesOf(edited, QStringLiteral("a=extmap:"));
    // Both RTP sections get the same id, 2, even though only video had id 1 taken. The two
    // identical lines show that one id is chosen across the whole offer.
    EXPECT_EQ(lines.filter(QStringLiteral("sdes:mid")),
              (QStringList{QStringLiteral("a=extmap:2 urn:ietf:params:rtp-hdrext:sdes:mid"),
                           QStringLiteral("a=extmap:2 urn:ietf:params:rtp-hdrext:sdes:mid")}));
    EXPECT_EQ(withMidExtension(edited), edited);
    EXPECT_EQ(midExtensionId(edited, QStringLiteral("audio1")), 2);
    // The data channel section is not RTP, so it gets no MID extension and no id.
    EXPECT_FALSE(midExtensionId(edited, QStringLiteral("application2")));
}

TEST(OfferEdits, AVideoOnlyExtensionGoesIntoVideoSectionsUnderItsOwnId)
{
    const QString uri = QLatin1String(PlayoutDelayExtensionUri);
    // On First there is no other extmap, so the MID extension takes id 1 here.
    const QString withMid = withMidExtension(First);
    // The playout-delay extension is limited to "video" sections and takes the next free id, 2.
    // The audio section is left without it.
    const QString edited = withHeaderExtension(withMid, uri, QStringLiteral("video"));
    EXPECT_EQ(linesOf(edited, QStringLiteral("a=extmap:")).filter(QStringLiteral("playout-delay")),
              QStringList{QStringLiteral("a=extmap:2 ") + uri});
    EXPECT_EQ(headerExtensionId(edited, QStringLiteral("video0"), uri), 2);
    EXPECT_EQ(midExtensionId(edited, QStringLiteral("video0")), 1);
    EXPECT_FALSE(headerExtensionId(edited, QStringLiteral("audio1"), uri));
    EXPECT_EQ(withHeaderExtension(edited, uri, QStringLiteral("video")), edited);
    // An answer that leaves it out gives it no id.
    EXPECT_FALSE(headerExtensionId(withMid, QStringLiteral("video0"), uri));
}

// withCodecsOf(later, First) must give back First byte for byte. That means it restores the
// dropped payload type 97 on the m-line, its rtpmap line, and First's fmtp line for 96, dropping
// the repeated parameter and the sprop entry.
TEST(OfferEdits, ALaterOfferOffersTheFirstOffersCodecs)
{
    // webrtcbin's offer once H.264 flows: VP8 gone, a parameter repeated.
    QString later = First;
    later.replace(QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96 97 98"), QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96 98"));
    later.replace(QStringLiteral("a=rtpmap:97 VP8/90000\r\n"), QString());
    // Repeats level-asymmetry-allowed and adds sprop-parameter-sets in the same fmtp line, so the
    // H.264 parameters differ from First's.
    later.replace(QStringLiteral("level-asymmetry-allowed=1"), QStringLiteral("level-asymmetry-allowed=1;sprop-parameter-sets=Z0,aM;level-asymmetry-allowed=1"));
    const QString edited = withCodecsOf(later, First);
    EXPECT_EQ(edited, First);
}
