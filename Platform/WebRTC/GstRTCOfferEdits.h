#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What the engine writes into webrtcbin's offers itself, as pure text edits: webrtcbin 1.22 names
// no SSRC before its payloaders run, offers retransmission only for its first codec and, once
// media flows, offers only the codec it sends.
namespace platform::gst_rtc {

inline constexpr const char *MidExtensionUri = "urn:ietf:params:rtp-hdrext:sdes:mid";

// One sender's SSRCs; `ordinal` counts the offer's media sections, application ones left out.
struct SenderSsrcs {
    int ordinal = 0;
    quint32 ssrc = 0;
    std::optional<quint32> rtxSsrc;
    QString msid; // "stream track"
};
// The offer with each sender's section naming its SSRCs and nothing else: webrtcbin's a=ssrc and
// a=ssrc-group lines go; then the FID group (media, retransmission) where there is one, and cname
// and msid lines for each SSRC.
QString withSenderSsrcs(const QString &sdp, const QList<SenderSsrcs> &senders, const QString &cname);

// The retransmission SSRC the FID group of the `ordinal`-th media section (application ones left
// out) pairs with `ssrc`; none without such a group.
std::optional<quint32> retransmissionSsrc(const QString &sdp, int ordinal, quint32 ssrc);

// The offer with the header extension `uri` in every RTP section of `media` ("video", "audio";
// empty: every RTP section) that lacks it, under one id free in the whole offer (the id an
// existing line already uses, else the lowest free one).
QString withHeaderExtension(const QString &sdp, const QString &uri, const QString &media = {});
// The id an SDP section with `mid` gives the header extension `uri`; none when it has none.
std::optional<int> headerExtensionId(const QString &sdp, const QString &mid, const QString &uri);
// The MID header extension in every RTP section, and its id in one.
QString withMidExtension(const QString &sdp);
std::optional<int> midExtensionId(const QString &sdp, const QString &mid);

// The offer without a=bundle-only: every section in the BUNDLE group is offered with a port, as
// browsers offer them, since a viewer without bundle-only support declines such a section.
QString withoutBundleOnly(const QString &sdp);

// The offer with a retransmission format (rtx, apt=) for every codec of a section that
// retransmits at all, each under a payload type free in the whole offer.
QString withRetransmissionForEveryCodec(const QString &sdp);

// The offer with each RTP section's codecs (the m= format list, rtpmap, fmtp and rtcp-fb lines)
// as the section with the same mid in `earlier` had them: a later offer offers what the first did.
QString withCodecsOf(const QString &sdp, const QString &earlier);

} // namespace platform::gst_rtc
