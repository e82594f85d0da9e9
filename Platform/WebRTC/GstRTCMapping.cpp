/*
 * Translates between the app's WebRTC types and what webrtcbin takes or produces. It turns ICE
 * server URLs into stun and turn URIs, codec capabilities into RTP caps strings, and SDP text into
 * summaries that are checked before a remote answer is applied. It also holds numeric helpers for
 * output scaling, H.264 levels and stat names. The SDP readers cut text with sdpLines, so they see
 * the lines webrtcbin's parser sees. summarizeSdp underlies validateAnswer, answeredDirection,
 * midAt and indexOfMid. No state is shared beyond function-local static regular expressions.
 */
#include "Platform/WebRTC/GstRTCMapping.h"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace platform::gst_rtc {

namespace {

// "host", "host:port", "[v6]" or "[v6]:port" with the default port filled in; empty when bad.
QString hostWithPort(const QString &hostPort, int defaultPort)
{
    // Accepts a bracketed literal of hex digits, colons and dots, or a name without colon,
    // bracket, slash, at sign or white space, with an optional port of one to five digits.
    // "relay.host" with default 3478 gives "relay.host:3478", "[::1]:5000" stays as it is, and
    // "relay.host:0" or "relay.host:70000" give an empty string.
    static const QRegularExpression pattern(QStringLiteral(R"(^(\[[0-9A-Fa-f:.]+\]|[^:\[\]/@\s]+)(?::(\d{1,5}))?$)"));
    const auto match = pattern.match(hostPort);
    if (!match.hasMatch()) {
        return {};
    }
    // Five digits at most, so toInt cannot overflow; the range check below still rejects 0 and
    // anything above 65535.
    const int port = match.captured(2).isEmpty() ? defaultPort : match.captured(2).toInt();
    if (port <= 0 || port > 65535) {
        return {};
    }
    return match.captured(1) + QLatin1Char(':') + QString::number(port);
}

QString percentEncoded(const QString &text)
{
    // Encodes every character outside the unreserved set, so a ':' or '@' in a username or
    // credential cannot split the user-info part of a TURN URI; the result is ASCII, so fromLatin1
    // loses nothing.
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// The lines as GStreamer's SDP parser cuts them, which is what webrtcbin acts on: leading
// white space is skipped and a line ends at its first CR (the rest up to the LF is dropped).
// Read any other way, a line could mean one thing here and another to webrtcbin.
QStringList sdpLines(const QString &sdp)
{
    QStringList lines = sdp.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        qsizetype start = 0;
        // Only ASCII white space is skipped; a non-ASCII space stays at the front, and the line
        // then no longer starts with an SDP type letter.
        while (start < line.size() && line[start].isSpace() && line[start].unicode() < 0x80) {
            ++start;
        }
        line = line.mid(start);
        // "a=mid:0\rjunk" becomes "a=mid:0".
        if (const qsizetype cr = line.indexOf(QLatin1Char('\r')); cr >= 0) {
            line.truncate(cr);
        }
    }
    return lines;
}

// The lines of each media section (m= line first), in order.
QList<QStringList> mediaSections(const QString &sdp)
{
    // Session-level lines before the first m= are left out, and so are empty lines inside a
    // section.
    QList<QStringList> sections;
    for (const QString &line : sdpLines(sdp)) {
        if (line.startsWith(QLatin1String("m="))) {
            sections.append(QStringList{line});
        } else if (!sections.isEmpty() && !line.isEmpty()) {
            sections.last().append(line);
        }
    }
    return sections;
}

std::optional<RTCRtpTransceiverDirection> directionNamed(const QString &name)
{
    // Names match exactly and case-sensitively: "SendRecv" gives nullopt.
    if (name == QLatin1String("sendrecv")) return RTCRtpTransceiverDirection::SendRecv;
    if (name == QLatin1String("sendonly")) return RTCRtpTransceiverDirection::SendOnly;
    if (name == QLatin1String("recvonly")) return RTCRtpTransceiverDirection::RecvOnly;
    if (name == QLatin1String("inactive")) return RTCRtpTransceiverDirection::Inactive;
    return std::nullopt;
}

Error badDescription(const QString &why)
{
    return rtcError(RTCErrorCode::InvalidDescription, why);
}

} // namespace

IceServerUris iceServerUris(const QList<RTCIceServer> &servers)
{
    IceServerUris result;
    for (const RTCIceServer &server : servers) {
        for (const QString &url : server.urls) {
            const qsizetype colon = url.indexOf(QLatin1Char(':'));
            if (colon <= 0) {
                continue;
            }
            const QString scheme = url.left(colon).toLower();
            QString rest = url.mid(colon + 1);
            if (rest.startsWith(QLatin1String("//"))) {
                rest = rest.mid(2);
            }
            QString query;
            if (const qsizetype q = rest.indexOf(QLatin1Char('?')); q >= 0) {
                query = rest.mid(q);
                rest = rest.left(q);
            }
            if (scheme == QLatin1String("stun") || scheme == QLatin1String("stuns")) {
                const QString host = hostWithPort(rest, 3478);
                // Only one STUN server is kept: the first that parses. Its query, if any, is
                // dropped.
                if (!host.isEmpty() && !result.stunServer) {
                    result.stunServer = QStringLiteral("stun://") + host;
                }
            } else if (scheme == QLatin1String("turn") || scheme == QLatin1String("turns")) {
                const QString host = hostWithPort(rest, scheme == QLatin1String("turns") ? 5349 : 3478);
                // A TURN URL without both a username and a credential is skipped rather than sent
                // without authentication.
                if (host.isEmpty() || !server.username || !server.credential) {
                    continue;
                }
                static const QRegularExpression transport(QStringLiteral(R"(^\?transport=(udp|tcp)$)"));
                // The only query kept is exactly "?transport=udp" or "?transport=tcp"; any other
                // query drops the whole URL.
                if (!query.isEmpty() && !transport.match(query).hasMatch()) {
                    continue;
                }
                result.turnServers.append(scheme + QStringLiteral("://") + percentEncoded(*server.username) +
                                          QLatin1Char(':') + percentEncoded(*server.credential) +
                                          QLatin1Char('@') + host + query);
            }
        }
    }
    return result;
}

// Matches the first two characters of profile-level-id, lowercased, against the first two
// characters of each entry's profileIop. An empty or unknown id falls back to the last table
// entry.
const H264ProfileInfo &h264ProfileOf(const QString &profileLevelId)
{
    const QString profile = profileLevelId.left(2).toLower();
    for (const H264ProfileInfo &info : H264Profiles) {
        if (profile == QLatin1String(info.profileIop).left(2)) {
            return info;
        }
    }
    return H264Profiles[std::size(H264Profiles) - 1];
}

QList<RTCRtpCodecCapability> sendableVideoCodecs()
{
    QList<RTCRtpCodecCapability> codecs;
    // Offers one H264 entry per known profile, each with packetization mode 1 at the offered
    // level, followed by VP8.
    for (const H264ProfileInfo &info : H264Profiles) {
        codecs.append(RTCRtpCodecCapability{
            QStringLiteral("H264"), RTCRtpMediaType::Video, 90000,
            {{QStringLiteral("level-asymmetry-allowed"), QStringLiteral("1")},
             {QStringLiteral("packetization-mode"), QStringLiteral("1")},
             {QStringLiteral("profile-level-id"), offeredProfileLevelId(info)}}});
    }
    codecs.append(RTCRtpCodecCapability{QStringLiteral("VP8"), RTCRtpMediaType::Video, 90000, {}});
    return codecs;
}

QString offeredProfileLevelId(const H264ProfileInfo &profile)
{
    // The level goes in as two lowercase hex digits, zero-padded. For a level idc of 31, the
    // suffix is "1f".
    return QLatin1String(profile.profileIop) + QStringLiteral("%1").arg(OfferedH264LevelIdc, 2, 16, QLatin1Char('0'));
}

QString h264PreferenceCaps(const H264ProfileInfo &profile)
{
    return QStringLiteral("application/x-rtp, media=(string)video, encoding-name=(string)H264, "
                          "clock-rate=(int)90000, payload=(int)%1, packetization-mode=(string)1, "
                          "profile-level-id=(string)%2, level-asymmetry-allowed=(string)1")
        .arg(profile.payloadType)
        .arg(offeredProfileLevelId(profile));
}

// Keeps the caller's order, takes video codecs only, keeps at most one VP8 entry and one entry per
// H264 profile, and ignores every other codec name.
QStringList codecPreferenceCaps(const QList<RTCRtpCodecCapability> &codecs)
{
    QStringList caps;
    bool haveVp8 = false;
    QList<H264Profile> haveH264;
    for (const RTCRtpCodecCapability &codec : codecs) {
        if (codec.kind != RTCRtpMediaType::Video) {
            continue;
        }
        if (codec.name.compare(QLatin1String("VP8"), Qt::CaseInsensitive) == 0 && !haveVp8) {
            haveVp8 = true;
            caps.append(QStringLiteral("application/x-rtp, media=(string)video, encoding-name=(string)VP8, "
                                       "clock-rate=(int)90000, payload=(int)%1")
                            .arg(Vp8PayloadType));
            continue;
        }
        if (codec.name.compare(QLatin1String("H264"), Qt::CaseInsensitive) != 0) {
            continue;
        }
        // Only packetization mode 1, and only the profiles x264 makes, each under its own payload
        // type; the profile-level-id is the encoder's own at the offered level whatever the caller
        // asked for (the offer text is rewritten afterwards, which webrtcbin accepts).
        const QString mode = codec.parameters.value(QStringLiteral("packetization-mode"), QStringLiteral("0"));
        const QString profileLevelId = codec.parameters.value(QStringLiteral("profile-level-id"));
        const QString profile = profileLevelId.left(2).toLower();
        const auto known = std::find_if(std::begin(H264Profiles), std::end(H264Profiles), [&](const H264ProfileInfo &info) {
            return profile == QLatin1String(info.profileIop).left(2);
        });
        // An empty profile-level-id is allowed; an unknown profile is not.
        if (mode != QLatin1String("1") || (!profile.isEmpty() && known == std::end(H264Profiles))) {
            continue;
        }
        // No profile asked for: use the entry h264ProfileOf gives for an empty string, the last
        // one in the table.
        const H264ProfileInfo &info = profile.isEmpty() ? h264ProfileOf(QString()) : *known;
        if (haveH264.contains(info.profile)) {
            continue;
        }
        haveH264.append(info.profile);
        caps.append(h264PreferenceCaps(info));
    }
    return caps;
}

QString opusPreferenceCaps()
{
    // Opus at 48 kHz with two channels, under the fixed Opus payload type.
    return QStringLiteral("application/x-rtp, media=(string)audio, encoding-name=(string)OPUS, clock-rate=(int)48000, "
                          "encoding-params=(string)2, payload=(int)%1")
        .arg(OpusPayloadType);
}

// Walks the lines once. It rejects a NUL or a first non-empty line without "v=0", and returns each
// section's media, port, protocol, payload types, mid and direction, plus the session's groups. It
// also reports whether fingerprint and ICE credentials are present and whether the session level
// repeats a credential.
Expected<SdpSummary, Error> summarizeSdp(const QString &sdp)
{
    const QStringList lines = sdpLines(sdp);
    qsizetype first = 0;
    // Lines holding only ASCII white space are empty after sdpLines, so they are skipped here too.
    while (first < lines.size() && lines[first].isEmpty()) {
        ++first;
    }
    // The parser stops at a NUL; whatever follows would be seen here and not by webrtcbin.
    if (sdp.contains(QChar(u'\0'))) {
        return Unexpected{badDescription(QStringLiteral("The session description contains a NUL character."))};
    }
    if (first == lines.size() || !lines[first].startsWith(QLatin1String("v=0"))) {
        return Unexpected{badDescription(QStringLiteral("The session description does not start with v=0."))};
    }
    SdpSummary summary;
    bool sessionFingerprint = false;
    bool sessionUfrag = false;
    bool sessionPwd = false;
    QList<bool> fingerprints;
    QList<bool> ufrags;
    QList<bool> pwds;
    for (qsizetype i = first + 1; i < lines.size(); ++i) {
        const QString &line = lines[i];
        // After the first m= line, every attribute belongs to the latest section; session-level
        // attributes are only those that come before it.
        const bool inMedia = !summary.media.isEmpty();
        if (line.startsWith(QLatin1String("m="))) {
            // "m=video 9 UDP/TLS/RTP/SAVPF 96 97" gives media "video", port 9, protocol
            // "UDP/TLS/RTP/SAVPF" and payload types ["96", "97"]. The port is the text before any
            // '/', so "9/2" reads as 9.
            const QStringList parts = line.mid(2).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            bool portOk = false;
            const int port = parts.value(1).section(QLatin1Char('/'), 0, 0).toInt(&portOk);
            if (parts.size() < 4 || !portOk || port < 0 || port > 65535) {
                return Unexpected{badDescription(QStringLiteral("Malformed media line: ") + line)};
            }
            summary.media.append(SdpMedia{parts[0], port, parts[2], parts.mid(3), std::nullopt, 0, std::nullopt});
            fingerprints.append(false);
            ufrags.append(false);
            pwds.append(false);
        } else if (line.startsWith(QLatin1String("a=fingerprint:"))) {
            (inMedia ? fingerprints.last() : sessionFingerprint) = true;
        } else if (line.startsWith(QLatin1String("a=ice-ufrag:"))) {
            // Only a second ufrag at session level sets the flag; repeats inside a section do not.
            summary.repeatsSessionCredentials |= !inMedia && sessionUfrag;
            (inMedia ? ufrags.last() : sessionUfrag) = true;
        } else if (line.startsWith(QLatin1String("a=ice-pwd:"))) {
            summary.repeatsSessionCredentials |= !inMedia && sessionPwd;
            (inMedia ? pwds.last() : sessionPwd) = true;
        } else if (inMedia && line.startsWith(QLatin1String("a=mid:"))) {
            // The last a=mid line in a section wins; midLines counts them so that validateAnswer
            // can refuse a section with more than one.
            summary.media.last().mid = line.mid(6); // untrimmed, as webrtcbin compares it
            ++summary.media.last().midLines;
        } else if (!inMedia && line.startsWith(QLatin1String("a=group:"))) {
            summary.groups.append(line.mid(8));
        } else if (inMedia && line.startsWith(QLatin1String("a=")) && directionNamed(line.mid(2))) {
            // Stored only when directionNamed accepts it, so answeredDirection can always map the
            // text back.
            summary.media.last().direction = line.mid(2);
        }
    }
    // Needs at least one section, and either a session-level fingerprint or one in every section.
    // With none at session level and sections [true, false], the result is false.
    summary.hasFingerprint = !summary.media.isEmpty() &&
                             (sessionFingerprint || !fingerprints.contains(false));
    summary.hasIceCredentials = !summary.media.isEmpty();
    // Each section needs a ufrag and a pwd, each from the session level or from the section
    // itself. A session-level ufrag with a section-level pwd counts.
    for (qsizetype i = 0; i < summary.media.size(); ++i) {
        if (!(sessionUfrag || ufrags[i]) || !(sessionPwd || pwds[i])) {
            summary.hasIceCredentials = false;
        }
    }
    return summary;
}

Expected<void, Error> validateAnswer(const QString &offerSdp, const QString &answerSdp)
{
    const auto offer = summarizeSdp(offerSdp);
    if (!offer) {
        // Any parse failure of the offer gives this one message; the answer's own parse error is
        // passed through as is.
        return Unexpected{badDescription(QStringLiteral("There is no valid local offer to answer."))};
    }
    const auto answer = summarizeSdp(answerSdp);
    if (!answer) {
        return Unexpected{answer.error()};
    }
    if (answer->media.size() != offer->media.size()) {
        return Unexpected{badDescription(QStringLiteral("The answer has %1 media sections, the offer %2.")
                                             .arg(answer->media.size())
                                             .arg(offer->media.size()))};
    }
    // The section whose transport carries the bundle (the group's first mid) cannot be turned
    // down: webrtcbin aborts. Another RTP section can, outside the answer's group (a viewer
    // without bundle-only support declining the microphone).
    const QStringList bundle = offer->groups.isEmpty() ? QStringList() : offer->groups.first().split(u' ', Qt::SkipEmptyParts);
    // Word 0 of the group is its semantics, such as "BUNDLE", so word 1 is the first mid. With no
    // group, this is empty.
    const QString bundleTag = bundle.value(1);
    QStringList declined;
    for (qsizetype i = 0; i < offer->media.size(); ++i) {
        const SdpMedia &offered = offer->media[i];
        const SdpMedia &answered = answer->media[i];
        // webrtcbin matches a section by its first a=mid and applies its last: they must agree.
        // Another transport under the same media turns a data channel into an RTP section.
        if (answered.media != offered.media || answered.protocol != offered.protocol ||
            (offered.mid && answered.mid != offered.mid) || answered.midLines > 1) {
            return Unexpected{badDescription(QStringLiteral("The answer's media section %1 does not match the offer.").arg(i))};
        }
        if (answered.port == 0) {
            // Declining is allowed only for a non-application section that has a mid other than
            // the bundle transport's. Declined sections skip the codec checks below.
            const bool declinable = offered.media != QLatin1String("application") && offered.mid && *offered.mid != bundleTag;
            if (!declinable) {
                return Unexpected{badDescription(QStringLiteral("The answer rejected the %1 section.").arg(offered.media))};
            }
            declined.append(*offered.mid);
            continue;
        }
        if (offered.media == QLatin1String("application")) {
            // The data channel's format list must match exactly, in the same order.
            if (answered.payloadTypes != offered.payloadTypes) {
                return Unexpected{badDescription(QStringLiteral("The answer's data channel section does not match the offer."))};
            }
            continue;
        }
        if (answered.payloadTypes.isEmpty()) {
            return Unexpected{badDescription(QStringLiteral("The answer's %1 section has no codec.").arg(offered.media))};
        }
        // The answer may pick any subset of the offered payload types, in any order: offered [96,
        // 97] accepts [97] but rejects [98].
        for (const QString &payloadType : answered.payloadTypes) {
            if (!offered.payloadTypes.contains(payloadType)) {
                return Unexpected{badDescription(QStringLiteral("The answer chose payload type %1, which was not offered.").arg(payloadType))};
            }
        }
    }
    // webrtcbin takes the first group as the BUNDLE and the section its first mid names as the
    // transport of all; one that differs from what the offer set up (another order, fewer or
    // other mids, none) ends in an assertion, not an error.
    QStringList expectedGroups = offer->groups;
    // Rebuilds only the first group, minus the declined mids. With "BUNDLE 0 1 2" offered and mid
    // 2 declined, the answer must carry "BUNDLE 0 1". Groups are compared as written, so other
    // groups, and the first when nothing was declined, must match their text exactly, spacing
    // included.
    if (!declined.isEmpty() && !expectedGroups.isEmpty()) {
        QStringList kept;
        for (const QString &word : bundle) {
            if (!declined.contains(word)) {
                kept.append(word);
            }
        }
        expectedGroups.first() = kept.join(u' ');
    }
    if (answer->groups != expectedGroups) {
        return Unexpected{badDescription(QStringLiteral("The answer's BUNDLE group does not match the offer's."))};
    }
    // webrtcbin asserts that the session level names each credential once.
    if (!answer->hasIceCredentials || answer->repeatsSessionCredentials) {
        return Unexpected{badDescription(QStringLiteral("The answer has no ICE credentials."))};
    }
    if (!answer->hasFingerprint) {
        return Unexpected{badDescription(QStringLiteral("The answer has no DTLS fingerprint."))};
    }
    return {};
}

namespace {

// The codecs of the first section that `wanted` accepts.
template <typename Wanted>
QList<RTCRtpCodecParameters> codecsOfSection(const QString &answerSdp, Wanted wanted)
{
    // Uses the first section that `wanted` accepts and that has at least one payload type; a
    // wanted section without payload types is passed over. Payload types that are not numbers, or
    // that have no rtpmap line, are left out. For 96, "a=rtpmap:96 H264/90000" gives name H264 and
    // clock rate 90000. "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f" gives two trimmed
    // parameters. A later rtpmap line for the same type overwrites an earlier one.
    QList<RTCRtpCodecParameters> codecs;
    for (const QStringList &section : mediaSections(answerSdp)) {
        const QStringList parts = section.first().mid(2).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (!wanted(parts.value(0), section) || parts.size() < 4) {
            continue;
        }
        for (const QString &payloadType : parts.mid(3)) {
            RTCRtpCodecParameters codec;
            bool ok = false;
            codec.payloadType = payloadType.toInt(&ok);
            if (!ok) {
                continue;
            }
            const QString rtpmap = QStringLiteral("a=rtpmap:") + payloadType + QLatin1Char(' ');
            const QString fmtp = QStringLiteral("a=fmtp:") + payloadType + QLatin1Char(' ');
            for (const QString &line : section) {
                if (line.startsWith(rtpmap)) {
                    const QStringList nameRate = line.mid(rtpmap.size()).split(QLatin1Char('/'));
                    codec.name = nameRate.value(0);
                    codec.clockRate = nameRate.value(1).toInt();
                } else if (line.startsWith(fmtp)) {
                    for (const QString &pair : line.mid(fmtp.size()).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
                        const qsizetype eq = pair.indexOf(QLatin1Char('='));
                        if (eq > 0) {
                            codec.parameters.insert(pair.left(eq).trimmed(), pair.mid(eq + 1).trimmed());
                        }
                    }
                }
            }
            if (!codec.name.isEmpty()) {
                codecs.append(codec);
            }
        }
        break;
    }
    return codecs;
}

} // namespace

QList<RTCRtpCodecParameters> negotiatedVideoCodecs(const QString &answerSdp)
{
    // The first video section, whatever its mid or port.
    return codecsOfSection(answerSdp, [](const QString &media, const QStringList &) { return media == QLatin1String("video"); });
}

QList<RTCRtpCodecParameters> negotiatedCodecs(const QString &answerSdp, const QString &mid)
{
    const QString midLine = QStringLiteral("a=mid:") + mid;
    // Matches a whole line, so mid "1" does not pick the section with "a=mid:10".
    return codecsOfSection(answerSdp, [&](const QString &, const QStringList &section) { return section.contains(midLine); });
}

// Finds the section by its last a=mid, and gives nullopt when the SDP does not parse or no section
// has that mid. A zero port means Stopped. Otherwise the answer's direction is seen from the
// remote side and is turned around, with sendrecv when none is given: an answered "recvonly" means
// this side sends, so SendOnly comes back.
std::optional<RTCRtpTransceiverDirection> answeredDirection(const QString &answerSdp, const QString &mid)
{
    const auto summary = summarizeSdp(answerSdp);
    if (!summary) {
        return std::nullopt;
    }
    for (const SdpMedia &media : summary->media) {
        if (media.mid != mid) {
            continue;
        }
        if (media.port == 0) {
            return RTCRtpTransceiverDirection::Stopped;
        }
        switch (directionNamed(media.direction.value_or(QStringLiteral("sendrecv"))).value()) {
        case RTCRtpTransceiverDirection::RecvOnly: return RTCRtpTransceiverDirection::SendOnly;
        case RTCRtpTransceiverDirection::SendOnly: return RTCRtpTransceiverDirection::RecvOnly;
        case RTCRtpTransceiverDirection::Inactive: return RTCRtpTransceiverDirection::Inactive;
        default: return RTCRtpTransceiverDirection::SendRecv;
        }
    }
    return std::nullopt;
}

// nullopt comes back when the SDP does not parse, the index is out of range, or that section has
// no a=mid.
std::optional<QString> midAt(const QString &sdp, int index)
{
    const auto summary = summarizeSdp(sdp);
    if (!summary || index < 0 || index >= summary->media.size()) {
        return std::nullopt;
    }
    return summary->media[index].mid;
}

// The index of the first section whose last a=mid equals `mid`.
std::optional<int> indexOfMid(const QString &sdp, const QString &mid)
{
    const auto summary = summarizeSdp(sdp);
    if (!summary) {
        return std::nullopt;
    }
    for (qsizetype i = 0; i < summary->media.size(); ++i) {
        if (summary->media[i].mid == mid) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

// "a=candidate:1 1 UDP ..." becomes "candidate:1 1 UDP ...". Anything not starting with
// "candidate:" after trimming gives an empty string.
QString candidateLine(const QString &candidate)
{
    QString line = candidate.trimmed();
    if (line.startsWith(QLatin1String("a="))) {
        line = line.mid(2);
    }
    return line.startsWith(QLatin1String("candidate:")) ? line : QString();
}

// Never scales up. The factor is the smaller of 1 and the bound's ratios, further divided by
// scaleDownBy when that is above 1. Each side is rounded to the nearest whole number, made even,
// and clamped between 2 and the even part of the input. Example: 1280x720 with bound 640x640 gives
// factor 0.5; with scaleDownBy 3, the width is 213.3, rounded to 213 and evened to 212, and the
// height is 120, so the result is 212x120. An input with a side of zero or less gives an empty
// size.
QSize scaledOutputSize(QSize input, std::optional<QSize> bound, std::optional<double> scaleDownBy)
{
    if (input.width() <= 0 || input.height() <= 0) {
        return {};
    }
    double factor = 1.0;
    if (bound && bound->width() > 0 && bound->height() > 0) {
        factor = std::min({1.0, double(bound->width()) / input.width(), double(bound->height()) / input.height()});
    }
    if (scaleDownBy && *scaleDownBy > 1.0) {
        factor /= *scaleDownBy;
    }
    const auto even = [](double value, int limit) {
        const int rounded = static_cast<int>(value + 0.5) & ~1;
        return std::clamp(rounded, 2, std::max(2, limit & ~1));
    };
    return QSize(even(input.width() * factor, input.width()), even(input.height() * factor, input.height()));
}

namespace {

// Rows are level idc, largest frame in macroblocks, macroblocks per second, and bitrate in kbps,
// in ascending idc order; h264LevelFor and offeredH264LevelIdcs rely on that order.
const H264LevelLimits H264Levels[] = {
    {10, 99, 1485, 64},          {11, 396, 3000, 192},        {12, 396, 6000, 384},        {13, 396, 11880, 768},
    {20, 396, 11880, 2000},      {21, 792, 19800, 4000},      {22, 1620, 20250, 4000},     {30, 1620, 40500, 10000},
    {31, 3600, 108000, 14000},   {32, 5120, 216000, 20000},   {40, 8192, 245760, 20000},   {41, 8192, 245760, 50000},
    {42, 8704, 522240, 50000},   {50, 22080, 589824, 135000}, {51, 36864, 983040, 240000}, {52, 36864, 2073600, 240000},
    {60, 139264, 4177920, 240000}, {61, 139264, 8355840, 480000}, {62, 139264, 16711680, 800000},
};

} // namespace

// Takes exactly six hex digits, whose last two are the level idc: "42e01f" gives idc 31 and that
// row. A malformed id, or an idc with no row, gives nullopt.
std::optional<H264LevelLimits> h264LevelLimits(const QString &profileLevelId)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{6}$"));
    if (!hex.match(profileLevelId).hasMatch()) {
        return std::nullopt;
    }
    const int idc = profileLevelId.right(2).toInt(nullptr, 16);
    for (const H264LevelLimits &level : H264Levels) {
        if (level.levelIdc == idc) {
            return level;
        }
    }
    return std::nullopt;
}

H264LevelLimits h264LevelFor(QSize size, int fps, qint64 bitrateBps, H264Profile profile)
{
    // Each side is rounded up to whole 16-pixel macroblocks: 1280x720 gives 80 by 45, that is 3600
    // macroblocks, and at 30 fps 108000 per second. A negative size counts as zero and the frame
    // rate as at least 1.
    const qint64 macroblocks = qint64((std::max(0, size.width()) + 15) / 16) * ((std::max(0, size.height()) + 15) / 16);
    const qint64 perSecond = macroblocks * std::max(1, fps);
    // High profile's bitrate limits are 1.25 times the others' (table A-2's cpbBrVclFactor).
    const double bitrateFactor = profile == H264Profile::High ? 1.25 : 1.0;
    // Returns the lowest level that fits frame size, rate and bitrate. The offered level is
    // returned as soon as it is reached, fitting or not, so no higher level is ever chosen while
    // it is in the table.
    for (const H264LevelLimits &level : H264Levels) {
        if (level.levelIdc >= OfferedH264LevelIdc) {
            return level;
        }
        if (macroblocks <= level.maxFrameMacroblocks && perSecond <= level.maxMacroblocksPerSecond &&
            double(bitrateBps) <= double(level.maxBitrateKbps) * 1000.0 * bitrateFactor) {
            return level;
        }
    }
    // Reached only when every row's idc is below the offered level and none fits.
    return H264Levels[std::size(H264Levels) - 1];
}

QList<int> offeredH264LevelIdcs()
{
    // Every table idc up to and including the offered level, ascending.
    QList<int> idcs;
    for (const H264LevelLimits &level : H264Levels) {
        if (level.levelIdc <= OfferedH264LevelIdc) {
            idcs << level.levelIdc;
        }
    }
    return idcs;
}

QString withIceCredentials(const QString &sdp, const QString &ufrag, const QString &pwd)
{
    // The multiline anchor matches at each line start, so every session- and section-level ufrag
    // and pwd line gets the new value; the match stops before CR or LF, so line endings are kept.
    static const QRegularExpression ufragLine(QStringLiteral("^a=ice-ufrag:[^\\r\\n]*"), QRegularExpression::MultilineOption);
    static const QRegularExpression pwdLine(QStringLiteral("^a=ice-pwd:[^\\r\\n]*"), QRegularExpression::MultilineOption);
    QString result = sdp;
    result.replace(ufragLine, QStringLiteral("a=ice-ufrag:") + ufrag);
    result.replace(pwdLine, QStringLiteral("a=ice-pwd:") + pwd);
    return result;
}

// Drops each dash and capitalizes the character after it: "packets-received" becomes
// "packetsReceived". A run of dashes capitalizes only the next letter, and a trailing dash just
// disappears.
QString w3cStatName(const QString &gstName)
{
    QString name;
    bool upper = false;
    for (const QChar c : gstName) {
        if (c == QLatin1Char('-')) {
            upper = true;
            continue;
        }
        name.append(upper ? c.toUpper() : c);
        upper = false;
    }
    return name;
}

} // namespace platform::gst_rtc
