/*
 * Edits SDP offer text line by line without building a model of it. Each public edit cuts the
 * offer into a session part and one list of lines per m= line with SdpText, changes, adds or drops
 * attribute lines in the sections it picks, and joins everything back with the offer's own line
 * ending. Sections are picked either by their position among non-application sections
 * (withSenderSsrcs, retransmissionSsrc) or by their a=mid value (headerExtensionId, withCodecsOf).
 * New payload types and header extension ids are chosen against the whole offer, so an addition
 * never reuses a number another section already uses for something else.
 */
#include "Platform/WebRTC/GstRTCOfferEdits.h"

#include <QMap>
#include <QSet>

#include <algorithm>

namespace platform::gst_rtc {

namespace {

// The offer as lines, cut into the session part and its media sections; joined back with the
// line end it came with. Offers are webrtcbin's own text, so no line needs more care than this.
struct SdpText {
    // "\r\n" when the text holds any CRLF, else "\n". The same string splits and rejoins the text,
    // so a CRLF offer stays CRLF.
    QString eol;
    QStringList session;
    // One list per m= line, with the m= line first and then every line up to the next m=. Every
    // helper below relies on first() being the m= line.
    QList<QStringList> sections;
    // Set when the text ended with a line end. text() restores it, so an unedited non-empty offer
    // comes back exactly as it went in.
    bool finalEol = false;

    explicit SdpText(const QString &sdp)
    {
        eol = sdp.contains(QStringLiteral("\r\n")) ? QStringLiteral("\r\n") : QStringLiteral("\n");
        QStringList lines = sdp.split(eol);
        // For "v=0\r\nm=video ...\r\n", split gives "v=0", "m=video ...", "". The empty tail is
        // dropped here and stands for the final line end.
        if (!lines.isEmpty() && lines.last().isEmpty()) {
            lines.removeLast();
            finalEol = true;
        }
        for (const QString &line : lines) {
            if (line.startsWith(QLatin1String("m="))) {
                sections.append(QStringList{line});
            } else if (sections.isEmpty()) {
                session.append(line);
            } else {
                sections.last().append(line);
            }
        }
    }

    QString text() const
    {
        QStringList lines = session;
        for (const QStringList &section : sections) {
            lines += section;
        }
        return lines.join(eol) + (finalEol ? eol : QString());
    }
};

bool isRtp(const QStringList &section)
{
    // RTP is recognised from the m= line's protocol, as in "UDP/TLS/RTP/SAVPF". An "UDP/DTLS/SCTP"
    // data section does not match.
    return section.first().contains(QLatin1String("RTP/"));
}

std::optional<QString> midOf(const QStringList &section)
{
    for (const QString &line : section) {
        if (line.startsWith(QLatin1String("a=mid:"))) {
            return line.mid(6);
        }
    }
    return std::nullopt;
}

// The per-payload-type lines that describe a codec. withCodecsOf moves these, and the last of them
// marks where added rtx lines go.
bool isCodecLine(const QString &line)
{
    return line.startsWith(QLatin1String("a=rtpmap:")) || line.startsWith(QLatin1String("a=fmtp:")) ||
           line.startsWith(QLatin1String("a=rtcp-fb:"));
}

QStringList formatsOf(const QStringList &section)
{
    // For "m=video 9 UDP/TLS/RTP/SAVPF 96 97" this gives ["96", "97"]: every field after media,
    // port and protocol.
    return section.first().split(u' ', Qt::SkipEmptyParts).mid(3);
}

void setFormats(QStringList &section, const QStringList &formats)
{
    // Keeps media, port and protocol and replaces the format list. Runs of spaces in the m= line
    // collapse to single spaces.
    const QStringList head = section.first().split(u' ', Qt::SkipEmptyParts).mid(0, 3);
    section.first() = (head + formats).join(u' ');
}

// Every payload type any section uses.
QSet<int> usedPayloadTypes(const SdpText &sdp)
{
    QSet<int> used;
    for (const QStringList &section : sdp.sections) {
        for (const QString &format : formatsOf(section)) {
            // Non-numeric formats, such as a data section's "webrtc-datachannel", are skipped.
            bool ok = false;
            const int pt = format.toInt(&ok);
            if (ok) {
                used.insert(pt);
            }
        }
    }
    return used;
}

} // namespace

QString withSenderSsrcs(const QString &sdp, const QList<SenderSsrcs> &senders, const QString &cname)
{
    SdpText text(sdp);
    // The ordinal counts only non-application sections, matching SenderSsrcs::ordinal. It advances
    // for sections without a sender too, so it is the section's position, not a count of senders.
    int ordinal = 0;
    for (QStringList &section : text.sections) {
        if (section.first().startsWith(QLatin1String("m=application"))) {
            continue;
        }
        const int at = ordinal++;
        // The first sender with this ordinal is used. A section with no sender keeps whatever ssrc
        // lines it already had.
        const auto sender = std::find_if(senders.begin(), senders.end(), [&](const SenderSsrcs &s) { return s.ordinal == at; });
        if (sender == senders.end()) {
            continue;
        }
        // Every existing ssrc and ssrc-group line goes, so the section names only the SSRCs given
        // here.
        section.erase(std::remove_if(section.begin(), section.end(),
                                     [](const QString &line) {
                                         return line.startsWith(QLatin1String("a=ssrc:")) ||
                                                line.startsWith(QLatin1String("a=ssrc-group:"));
                                     }),
                      section.end());
        // Before the mid, where webrtcbin puts them.
        qsizetype insertAt = section.size();
        for (qsizetype i = 0; i < section.size(); ++i) {
            if (section[i].startsWith(QLatin1String("a=mid:"))) {
                insertAt = i;
                break;
            }
        }
        QStringList lines;
        QList<quint32> ssrcs{sender->ssrc};
        // With an rtx SSRC, the FID group names media then retransmission, and both SSRCs get msid
        // and cname lines. For 1111 and 2222 that is one ssrc-group line and four ssrc lines.
        if (sender->rtxSsrc) {
            ssrcs.append(*sender->rtxSsrc);
            lines.append(QStringLiteral("a=ssrc-group:FID %1 %2").arg(sender->ssrc).arg(*sender->rtxSsrc));
        }
        for (const quint32 ssrc : ssrcs) {
            lines.append(QStringLiteral("a=ssrc:%1 msid:%2").arg(ssrc).arg(sender->msid));
            lines.append(QStringLiteral("a=ssrc:%1 cname:%2").arg(ssrc).arg(cname));
        }
        for (qsizetype i = 0; i < lines.size(); ++i) {
            section.insert(insertAt + i, lines[i]);
        }
    }
    return text.text();
}

std::optional<quint32> retransmissionSsrc(const QString &sdp, int ordinal, quint32 ssrc)
{
    const SdpText text(sdp);
    int seen = 0;
    for (const QStringList &section : text.sections) {
        // `seen` counts only non-application sections, so only the ordinal-th media section is
        // searched.
        if (section.first().startsWith(QLatin1String("m=application")) || seen++ != ordinal) {
            continue;
        }
        for (const QString &line : section) {
            const QStringList parts = line.split(u' ', Qt::SkipEmptyParts);
            // Only a FID group of exactly two SSRCs whose first is `ssrc` counts:
            // "a=ssrc-group:FID 1111 2222" with ssrc 1111 yields 2222.
            if (line.startsWith(QLatin1String("a=ssrc-group:FID ")) && parts.size() == 3 &&
                parts[1] == QString::number(ssrc)) {
                bool ok = false;
                const quint32 rtx = parts[2].toUInt(&ok);
                // A zero or unparsable partner is skipped, and the search goes on through the
                // section.
                if (ok && rtx != 0) {
                    return rtx;
                }
            }
        }
    }
    return std::nullopt;
}

std::optional<int> headerExtensionId(const QString &sdp, const QString &mid, const QString &uri)
{
    const SdpText text(sdp);
    for (const QStringList &section : text.sections) {
        // A section without a mid never matches. When sections share a mid, later ones are
        // searched if an earlier one has no usable line.
        if (midOf(section) != mid) {
            continue;
        }
        for (const QString &line : section) {
            // a=extmap:<id>[/<direction>] <uri> [<attributes>]
            const QStringList parts = line.split(u' ', Qt::SkipEmptyParts);
            if (line.startsWith(QLatin1String("a=extmap:")) && parts.size() >= 2 && parts[1] == uri) {
                bool ok = false;
                // Drops the 9-character "a=extmap:" prefix and any "/direction":
                // "a=extmap:3/sendonly" gives 3.
                const int id = parts[0].mid(9).section(u'/', 0, 0).toInt(&ok);
                // Only ids 1 to 14, the range the one-byte header form carries, are returned. Any
                // other id counts as absent.
                if (ok && id >= 1 && id <= 14) {
                    return id;
                }
            }
        }
    }
    return std::nullopt;
}

std::optional<int> midExtensionId(const QString &sdp, const QString &mid)
{
    return headerExtensionId(sdp, mid, QLatin1String(MidExtensionUri));
}

QString withHeaderExtension(const QString &sdp, const QString &uri, const QString &media)
{
    SdpText text(sdp);
    std::optional<int> id;
    QSet<int> used;
    // Scans every section, edited or not, so the id is chosen against the whole offer. If several
    // lines carry `uri`, the last one's id is reused.
    for (const QStringList &section : text.sections) {
        for (const QString &line : section) {
            if (!line.startsWith(QLatin1String("a=extmap:"))) {
                continue;
            }
            // An unparsable id reads as 0, which the search below never picks.
            const int lineId = line.mid(9).section(u' ', 0, 0).section(u'/', 0, 0).toInt();
            used.insert(lineId);
            if (line.section(u' ', 1, 1) == uri) {
                id = lineId;
            }
        }
    }
    // Picks the lowest id from 1 to 14 that no extmap line uses. The loop ends at once when `id`
    // was already set by an existing line.
    for (int candidate = 1; !id && candidate <= 14; ++candidate) {
        if (!used.contains(candidate)) {
            id = candidate;
        }
    }
    if (!id) {
        return sdp; // one-byte ids are all taken: nothing sensible to add
    }
    const QString line = QStringLiteral("a=extmap:%1 %2").arg(*id).arg(uri);
    for (QStringList &section : text.sections) {
        // Only RTP sections qualify, and when `media` is given only those starting "m=<media> ". A
        // section already carrying `uri` under any id is left alone.
        const bool wanted = isRtp(section) && (media.isEmpty() || section.first().startsWith(QStringLiteral("m=") + media + u' '));
        if (!wanted || std::any_of(section.begin(), section.end(), [&uri](const QString &l) {
                return l.startsWith(QLatin1String("a=extmap:")) && l.section(u' ', 1, 1) == uri;
            })) {
            continue;
        }
        qsizetype insertAt = section.size();
        for (qsizetype i = 0; i < section.size(); ++i) {
            if (section[i].startsWith(QLatin1String("a=mid:"))) {
                insertAt = i;
                break;
            }
        }
        section.insert(insertAt, line);
    }
    return text.text();
}

QString withoutBundleOnly(const QString &sdp)
{
    SdpText text(sdp);
    bool changed = false;
    for (QStringList &section : text.sections) {
        // removeAll drops every exact "a=bundle-only" line and returns how many it removed. A
        // section without one is left unchanged.
        if (section.removeAll(QStringLiteral("a=bundle-only")) == 0) {
            continue;
        }
        changed = true;
        // "m=audio 0 UDP/TLS/RTP/SAVPF 111": a section offered with a port of its own, as the
        // first one is, so a viewer that does not know bundle-only takes it instead of declining.
        QStringList fields = section.first().split(u' ');
        if (fields.size() > 1 && fields[1] == QLatin1String("0")) {
            fields[1] = QStringLiteral("9");
            section.first() = fields.join(u' ');
        }
    }
    // When no section had the attribute, the input is returned as it came rather than re-joined.
    return changed ? text.text() : sdp;
}

QString withMidExtension(const QString &sdp)
{
    return withHeaderExtension(sdp, QLatin1String(MidExtensionUri));
}

QString withRetransmissionForEveryCodec(const QString &sdp)
{
    SdpText text(sdp);
    // Payload types in any m= line. Each added rtx type joins this set, so no two additions in
    // this section or later ones share a number.
    QSet<int> used = usedPayloadTypes(text);
    for (QStringList &section : text.sections) {
        if (!isRtp(section)) {
            continue;
        }
        QMap<int, QString> names;  // payload type -> encoding name (lower case)
        QMap<int, int> clockRates; // payload type -> clock rate
        QSet<int> protectedTypes;  // what an rtx format already names in apt=
        // Index of the last rtpmap, fmtp or rtcp-fb line. The new rtx pairs go right after it,
        // next to the other codec lines.
        qsizetype lastCodecLine = -1;
        for (qsizetype i = 0; i < section.size(); ++i) {
            const QString &line = section[i];
            if (isCodecLine(line)) {
                lastCodecLine = i;
            }
            if (line.startsWith(QLatin1String("a=rtpmap:"))) {
                const int pt = line.mid(9).section(u' ', 0, 0).toInt();
                const QString encoding = line.section(u' ', 1, 1);
                names[pt] = encoding.section(u'/', 0, 0).toLower();
                clockRates[pt] = encoding.section(u'/', 1, 1).toInt();
            } else if (line.startsWith(QLatin1String("a=fmtp:")) && line.contains(QLatin1String("apt="))) {
                // The number after "apt=" up to any ';' already has retransmission: "a=fmtp:97
                // apt=96" protects 96.
                protectedTypes.insert(line.mid(line.indexOf(QLatin1String("apt=")) + 4).section(u';', 0, 0).toInt());
            }
        }
        if (!std::any_of(names.begin(), names.end(), [](const QString &name) { return name == QLatin1String("rtx"); })) {
            continue; // no retransmission here at all
        }
        QStringList formats = formatsOf(section);
        QStringList added;
        // Iterates the original list while `formats` grows. Formats without an rtpmap, and rtx,
        // red, ulpfec and already-protected ones, get nothing.
        for (const QString &format : formatsOf(section)) {
            const int pt = format.toInt();
            const QString name = names.value(pt);
            if (name.isEmpty() || name == QLatin1String("rtx") || name == QLatin1String("red") ||
                name == QLatin1String("ulpfec") || protectedTypes.contains(pt)) {
                continue;
            }
            // Takes the lowest dynamic type from 96 to 127 not in use. With {96, 97, 98, 100, 111}
            // used, the first rtx gets 99. Once all are taken, this section's remaining codecs go
            // without.
            int free = 96;
            while (free <= 127 && used.contains(free)) {
                ++free;
            }
            if (free > 127) {
                break;
            }
            used.insert(free);
            formats.append(QString::number(free));
            // The rtx clock rate copies the protected codec's: "a=rtpmap:99 rtx/90000" with
            // "a=fmtp:99 apt=98".
            added.append(QStringLiteral("a=rtpmap:%1 rtx/%2").arg(free).arg(clockRates.value(pt)));
            added.append(QStringLiteral("a=fmtp:%1 apt=%2").arg(free).arg(pt));
        }
        if (added.isEmpty()) {
            continue;
        }
        setFormats(section, formats);
        for (qsizetype i = 0; i < added.size(); ++i) {
            section.insert(lastCodecLine + 1 + i, added[i]);
        }
    }
    return text.text();
}

QString withCodecsOf(const QString &sdp, const QString &earlier)
{
    const SdpText before(earlier);
    SdpText text(sdp);
    for (QStringList &section : text.sections) {
        const std::optional<QString> mid = midOf(section);
        // Only RTP sections with a mid are rewritten. A section whose mid has no RTP section in
        // `earlier` keeps its own codecs.
        if (!isRtp(section) || !mid) {
            continue;
        }
        const auto match = std::find_if(before.sections.begin(), before.sections.end(),
                                         [&](const QStringList &old) { return isRtp(old) && midOf(old) == mid; });
        if (match == before.sections.end()) {
            continue;
        }
        QStringList codecLines;
        for (const QString &line : *match) {
            if (isCodecLine(line)) {
                codecLines.append(line);
            }
        }
        // Codec lines are cut out, and the earlier ones go where the first removed line stood, or
        // at the end if there was none. All other attributes keep their order.
        qsizetype insertAt = -1;
        QStringList kept;
        for (const QString &line : section) {
            if (isCodecLine(line)) {
                if (insertAt < 0) {
                    insertAt = kept.size();
                }
                continue;
            }
            kept.append(line);
        }
        if (insertAt < 0) {
            insertAt = kept.size();
        }
        for (qsizetype i = 0; i < codecLines.size(); ++i) {
            kept.insert(insertAt + i, codecLines[i]);
        }
        // The format list becomes the earlier one, so it agrees with the copied codec lines. Port
        // and protocol stay this offer's.
        setFormats(kept, formatsOf(*match));
        section = kept;
    }
    return text.text();
}

} // namespace platform::gst_rtc
