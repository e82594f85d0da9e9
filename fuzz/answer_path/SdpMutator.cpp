/*
 * Generates random variants of a session description (SDP) answer and of a single ICE candidate
 * line for a fuzzer, and also builds the baseline answer to an offer. SdpText::parse splits text
 * into session-level lines plus one line list per media section, each starting at an "m=" line.
 * Named mutations edit that structure in place, and text() serialises it back with CRLF endings.
 * mutateAnswer parses, applies the requested number of randomly chosen mutations, serialises, and
 * may then damage the raw text. It appends the name of each applied mutation to the caller's list.
 * All randomness comes from the one caller-supplied generator, so a given seed replays the same
 * sequence of edits.
 */
#include "SdpMutator.h"

#include <QRegularExpression>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace answer_fuzz {

namespace {

int pick(Random &random, int below)
{
    // Uniform integer in [0, below); a non-positive bound yields 0 instead of building an invalid
    // distribution, so callers can pass an empty container's size without a check.
    return below <= 0 ? 0 : int(std::uniform_int_distribution<int>(0, below - 1)(random));
}

bool chance(Random &random, int percent)
{
    // True with roughly `percent` in 100 odds: chance(r, 30) succeeds when the draw is one of
    // 0..29.
    return pick(random, 100) < percent;
}

template <typename T>
const T &oneOf(Random &random, const QList<T> &items)
{
    // The list must be non-empty, because pick returns 0 for a size of 0 and index 0 is then read.
    // Callers such as bundle-only-one check emptiness first.
    return items[pick(random, int(items.size()))];
}

QString oneOf(Random &random, std::initializer_list<const char *> items)
{
    // Copied into a vector so the chosen literal can be indexed; the literal becomes a QString
    // only after the pick.
    const std::vector<const char *> list(items);
    return QString::fromLatin1(list[std::size_t(pick(random, int(list.size())))]);
}

// Numbers that tend to break parsers: the edges of each integer width, signs, junk.
QString oddNumber(Random &random)
{
    return oneOf(random, {"0", "1", "-1", "65535", "65536", "2147483647", "2147483648", "4294967295",
                          "4294967296", "18446744073709551616", "99999999999999999999", "007", "1e3", "",
                          "x", "0x10", "+5", "-0", "255", "256", "127", "128"});
}

QString junk(Random &random)
{
    static const QString alphabet = QStringLiteral("abcXYZ019:;/=- .\t%*~#");
    QString text;
    // About one call in ten produces a long run of 300 to 2299 characters; otherwise the length is
    // 0 to 11, so an empty value is possible.
    const int length = chance(random, 10) ? 300 + pick(random, 2000) : pick(random, 12);
    for (int i = 0; i < length; ++i) {
        text.append(alphabet[pick(random, int(alphabet.size()))]);
    }
    return text;
}

QStringList mids(const SdpText &sdp)
{
    // Mid values from every media section in document order. Session-level lines are ignored and
    // duplicates are kept, so a duplicated section yields its mid twice.
    QStringList result;
    for (const QStringList &section : sdp.sections) {
        for (const QString &line : section) {
            if (line.startsWith(QLatin1String("a=mid:"))) {
                // Skips the six characters of "a=mid:", so "a=mid:video0" contributes "video0".
                result.append(line.mid(6));
            }
        }
    }
    return result;
}

qsizetype groupLine(const SdpText &sdp)
{
    // Only the session block is searched, and only the first a=group line of any semantics is
    // found. A BUNDLE placed inside a media section, or a second group, is invisible here.
    for (qsizetype i = 0; i < sdp.session.size(); ++i) {
        if (sdp.session[i].startsWith(QLatin1String("a=group:"))) {
            return i;
        }
    }
    return -1;
}

void setGroup(SdpText &sdp, const QString &value)
{
    const qsizetype at = groupLine(sdp);
    if (at >= 0) {
        // Overwrites the first group line in place so its position among the session lines is
        // kept; when no group line exists the new one goes at the end of the session block.
        sdp.session[at] = QStringLiteral("a=group:") + value;
    } else {
        sdp.session.append(QStringLiteral("a=group:") + value);
    }
}

// The index of a random media section, or -1 when there is none.
int someSection(const SdpText &sdp, Random &random)
{
    return sdp.sections.isEmpty() ? -1 : pick(random, int(sdp.sections.size()));
}

// Replaces (or adds) the attribute `key` in one random section.
void setAttribute(SdpText &sdp, Random &random, const QString &key, const QString &value)
{
    // The target section is chosen at random on every call, so two calls in one mutation may edit
    // different sections.
    const int s = someSection(sdp, random);
    if (s < 0) {
        return;
    }
    QStringList &section = sdp.sections[s];
    // A line matches when it equals "a=key" or starts with "a=key:". This keeps key "rtcp" from
    // matching "a=rtcp-mux".
    const QString prefix = QStringLiteral("a=") + key;
    for (QString &line : section) {
        if (line == prefix || line.startsWith(prefix + QLatin1Char(':'))) {
            // Only the first matching line is rewritten. A null value gives a bare flag line, for
            // example "a=rtcp-mux"; otherwise the result is "a=key:value", as in
            // "a=ice-options:trickle".
            line = value.isNull() ? prefix : prefix + QLatin1Char(':') + value;
            return;
        }
    }
    // No matching line in the section, so the attribute is added at its end.
    section.append(value.isNull() ? prefix : prefix + QLatin1Char(':') + value);
}

void dropAttribute(SdpText &sdp, Random &random, const QString &key, bool everywhere)
{
    const QString prefix = QStringLiteral("a=") + key;
    // Uses the same exact-or-colon matching as setAttribute, so dropping "ice-ufrag" leaves
    // "a=ice-pwd" lines alone.
    const auto matches = [&](const QString &line) { return line == prefix || line.startsWith(prefix + QLatin1Char(':')); };
    if (everywhere) {
        // The everywhere form also clears the session block, which is the only way a session-level
        // copy of the attribute gets removed.
        sdp.session.removeIf(matches);
        for (QStringList &section : sdp.sections) {
            section.removeIf(matches);
        }
        return;
    }
    // The single-section form removes every matching line in that one section, not just the first.
    if (const int s = someSection(sdp, random); s >= 0) {
        sdp.sections[s].removeIf(matches);
    }
}

QStringList mLineParts(const QStringList &section)
{
    // Strips "m=" and splits on single spaces: "m=audio 9 UDP/TLS/RTP/SAVPF 111 96" gives [audio,
    // 9, UDP/TLS/RTP/SAVPF, 111, 96]. An empty section or an empty m-line still yields one empty
    // element, so parts[0] always exists.
    return section.value(0).mid(2).split(QLatin1Char(' '));
}

void setMLine(QStringList &section, const QStringList &parts)
{
    // An empty section has no m-line slot, so the edit is dropped. Whatever sits at index 0 is
    // overwritten even if it is no longer an "m=" line.
    if (!section.isEmpty()) {
        section[0] = QStringLiteral("m=") + parts.join(QLatin1Char(' '));
    }
}

using Mutation = std::pair<const char *, std::function<void(SdpText &, Random &)>>;

const std::vector<Mutation> &mutations()
{
    // Built once on first use as a function-local static. Each entry pairs the name recorded in
    // the applied list with a lambda that edits the parsed SDP in place.
    static const std::vector<Mutation> list = {
        // BUNDLE group: the abort that started this.
        {"bundle-reorder", [](SdpText &sdp, Random &random) {
             // The group line is rebuilt from the sections' actual mids in a random order; shuffle
             // draws from the same generator as the picks.
             QStringList ids = mids(sdp);
             std::shuffle(ids.begin(), ids.end(), random);
             setGroup(sdp, QStringLiteral("BUNDLE ") + ids.join(QLatin1Char(' ')));
         }},
        {"bundle-reverse", [](SdpText &sdp, Random &) {
             QStringList ids = mids(sdp);
             std::reverse(ids.begin(), ids.end());
             setGroup(sdp, QStringLiteral("BUNDLE ") + ids.join(QLatin1Char(' ')));
         }},
        {"bundle-drop-mid", [](SdpText &sdp, Random &random) {
             QStringList ids = mids(sdp);
             if (!ids.isEmpty()) {
                 // Leaves the matching media section in place, so one section is no longer listed
                 // in the bundle.
                 ids.removeAt(pick(random, int(ids.size())));
             }
             setGroup(sdp, QStringLiteral("BUNDLE ") + ids.join(QLatin1Char(' ')));
         }},
        {"bundle-only-one", [](SdpText &sdp, Random &random) {
             const QStringList ids = mids(sdp);
             // With no mids the line becomes "a=group:BUNDLE " with a trailing space and no
             // identifiers.
             setGroup(sdp, QStringLiteral("BUNDLE ") + (ids.isEmpty() ? QString() : oneOf(random, ids)));
         }},
        {"bundle-duplicate-mid", [](SdpText &sdp, Random &random) {
             QStringList ids = mids(sdp);
             if (!ids.isEmpty()) {
                 // The insert position ranges over 0..size, so the duplicate may land at the end.
                 // For example, [0, 1] can become [0, 1, 0].
                 ids.insert(pick(random, int(ids.size()) + 1), oneOf(random, ids));
             }
             setGroup(sdp, QStringLiteral("BUNDLE ") + ids.join(QLatin1Char(' ')));
         }},
        {"bundle-unknown-mid", [](SdpText &sdp, Random &random) {
             QStringList ids = mids(sdp);
             // Runs even when there are no mids, in which case the group lists only the unknown
             // identifier.
             ids.insert(pick(random, int(ids.size()) + 1), oneOf(random, {"9", "x", "video9", "", "audio"}));
             setGroup(sdp, QStringLiteral("BUNDLE ") + ids.join(QLatin1Char(' ')));
         }},
        {"bundle-odd-spacing", [](SdpText &sdp, Random &random) {
             const QStringList ids = mids(sdp);
             // The separator after "BUNDLE" may be empty, gluing the first mid to the keyword.
             // Mids [0, 1] with "" and "," give "a=group:BUNDLE0,1".
             setGroup(sdp, QStringLiteral("BUNDLE") + oneOf(random, {"", " ", "  ", "\t"}) +
                               ids.join(oneOf(random, {"  ", " ", "\t", ","})) + oneOf(random, {"", " "}));
         }},
        {"bundle-remove", [](SdpText &sdp, Random &random) { dropAttribute(sdp, random, QStringLiteral("group"), true); }},
        {"group-other-first", [](SdpText &sdp, Random &random) {
             // Index 4 follows the v=, o=, s= and t= lines that answerFor emits, so on such an
             // answer the extra group lands before the existing BUNDLE line. A shorter session
             // block takes it at the end.
             sdp.session.insert(std::min<qsizetype>(4, sdp.session.size()),
                                QStringLiteral("a=group:") + oneOf(random, {"LS", "FID", "BUNDLE", "LS video0 audio1"}) +
                                    (chance(random, 50) ? QStringLiteral(" ") + mids(sdp).join(QLatin1Char(' ')) : QString()));
         }},
        {"bundle-second-group", [](SdpText &sdp, Random &random) {
             // Appended rather than replacing, so two BUNDLE groups coexist. The new one lists the
             // first 1..n shuffled mids; with no mids it is "a=group:BUNDLE ".
             QStringList ids = mids(sdp);
             std::shuffle(ids.begin(), ids.end(), random);
             sdp.session.append(QStringLiteral("a=group:BUNDLE ") + ids.mid(0, 1 + pick(random, int(ids.size()))).join(QLatin1Char(' ')));
         }},
        {"bundle-in-media", [](SdpText &sdp, Random &random) {
             if (const int s = someSection(sdp, random); s >= 0) {
                 // Puts a group line at media level, where groupLine and setGroup never look.
                 sdp.sections[s].append(QStringLiteral("a=group:BUNDLE ") + mids(sdp).join(QLatin1Char(' ')));
             }
         }},
        // Media sections.
        {"section-drop", [](SdpText &sdp, Random &random) {
             if (const int s = someSection(sdp, random); s >= 0) {
                 // Removes the whole section while the group line still names its mid.
                 sdp.sections.removeAt(s);
             }
         }},
        {"section-duplicate", [](SdpText &sdp, Random &random) {
             if (const int s = someSection(sdp, random); s >= 0) {
                 // The copy keeps the original's mid and attributes, and may be inserted anywhere,
                 // including the end.
                 sdp.sections.insert(pick(random, int(sdp.sections.size()) + 1), sdp.sections[s]);
             }
         }},
        {"section-swap", [](SdpText &sdp, Random &random) {
             if (sdp.sections.size() > 1) {
                 // The two indices are drawn independently and may coincide, in which case the
                 // swap changes nothing.
                 sdp.sections.swapItemsAt(someSection(sdp, random), someSection(sdp, random));
             }
         }},
        {"section-rotate", [](SdpText &sdp, Random &) {
             if (sdp.sections.size() > 1) {
                 // Moves the first section to the end, so the m-line order no longer matches the
                 // group order.
                 sdp.sections.append(sdp.sections.takeFirst());
             }
         }},
        {"media-kind", [](SdpText &sdp, Random &random) {
             if (const int s = someSection(sdp, random); s >= 0) {
                 // parts[0] always exists (see mLineParts), so the media kind can be overwritten
                 // without a size check.
                 QStringList parts = mLineParts(sdp.sections[s]);
                 parts[0] = oneOf(random, {"audio", "video", "application", "text", "message", ""});
                 setMLine(sdp.sections[s], parts);
             }
         }},
        {"port", [](SdpText &sdp, Random &random) {
             if (const int s = someSection(sdp, random); s >= 0) {
                 QStringList parts = mLineParts(sdp.sections[s]);
                 if (parts.size() > 1) {
                     // Port 0 is chosen 40 percent of the time. Otherwise a number from oddNumber
                     // is used, with a "/2" count suffix in about one case in ten.
                     parts[1] = chance(random, 40) ? QStringLiteral("0") : oddNumber(random) + (chance(random, 10) ? QStringLiteral("/2") : QString());
                 }
                 setMLine(sdp.sections[s], parts);
             }
         }},
        {"proto", [](SdpText &sdp, Random &random) {
             if (const int s = someSection(sdp, random); s >= 0) {
                 QStringList parts = mLineParts(sdp.sections[s]);
                 if (parts.size() > 2) {
                     parts[2] = oneOf(random, {"UDP/TLS/RTP/SAVPF", "RTP/AVP", "RTP/SAVP", "UDP/DTLS/SCTP", "DTLS/SCTP", "TCP/DTLS/SCTP", "x"});
                 }
                 setMLine(sdp.sections[s], parts);
             }
         }},
        {"formats", [](SdpText &sdp, Random &random) {
             if (const int s = someSection(sdp, random); s >= 0) {
                 QStringList parts = mLineParts(sdp.sections[s]);
                 // Fields 0 to 2 are media, port and protocol; formats start at index 3, which is
                 // why every case below works from there.
                 switch (pick(random, 5)) {
                 case 0: parts = parts.mid(0, 3); break;                                    // none
                 // Removes one random format, picking an index in 3..size-1.
                 case 1: if (parts.size() > 3) parts.removeAt(3 + pick(random, int(parts.size()) - 3)); break;
                 case 2: parts.append(oddNumber(random)); break;
                 // Needs at least two formats (size above 4) for the reversal to change anything.
                 case 3: if (parts.size() > 4) std::reverse(parts.begin() + 3, parts.end()); break;
                 // Repeats the first format. value(3) is empty when there are no formats, so
                 // "m=audio 9 RTP/AVP" ends up with a trailing space.
                 default: parts.append(parts.value(3)); break;                              // repeated
                 }
                 setMLine(sdp.sections[s], parts);
             }
         }},
        {"mline-truncate", [](SdpText &sdp, Random &random) {
             if (const int s = someSection(sdp, random); s >= 0) {
                 // Keeps the first 0 to 3 fields; keeping none leaves the bare line "m=".
                 setMLine(sdp.sections[s], mLineParts(sdp.sections[s]).mid(0, pick(random, 4)));
             }
         }},
        // Directions and mids.
        {"direction", [](SdpText &sdp, Random &random) {
             const int s = someSection(sdp, random);
             if (s < 0) return;
             static const QStringList directions{QStringLiteral("a=sendrecv"), QStringLiteral("a=sendonly"),
                                                 QStringLiteral("a=recvonly"), QStringLiteral("a=inactive")};
             // All four direction lines are cleared first, so the section ends with none, one, or
             // two that may contradict each other.
             sdp.sections[s].removeIf([](const QString &line) { return directions.contains(line); });
             const int extra = pick(random, 3); // none, one, or two conflicting
             for (int i = 0; i < extra; ++i) {
                 sdp.sections[s].append(oneOf(random, directions));
             }
         }},
        {"mid-change", [](SdpText &sdp, Random &random) { setAttribute(sdp, random, QStringLiteral("mid"), oneOf(random, {"0", "1", "video0", "audio1", "application2", "", "x y"})); }},
        {"mid-drop", [](SdpText &sdp, Random &random) { dropAttribute(sdp, random, QStringLiteral("mid"), false); }},
        {"mid-extra", [](SdpText &sdp, Random &random) {
             if (const int s = someSection(sdp, random); s >= 0) {
                 const QStringList ids = mids(sdp);
                 // Inserted at positions 1..size so it always follows the m-line, adding a second
                 // mid that may copy another section's. With no mids in the SDP it is "a=mid:"
                 // with nothing after it.
                 sdp.sections[s].insert(1 + pick(random, int(sdp.sections[s].size())), QStringLiteral("a=mid:") + (ids.isEmpty() ? QString() : oneOf(random, ids)));
             }
         }},
        {"mid-swap", [](SdpText &sdp, Random &random) {
             // Fewer than two sections gives nothing to exchange. a and b are drawn independently,
             // so they may still be the same section.
             if (sdp.sections.size() < 2) return;
             const int a = someSection(sdp, random);
             const int b = someSection(sdp, random);
             const auto midOf = [](QStringList &section) -> QString * {
                 for (QString &line : section) {
                     if (line.startsWith(QLatin1String("a=mid:"))) return &line;
                 }
                 return nullptr;
             };
             QString *x = midOf(sdp.sections[a]);
             QString *y = midOf(sdp.sections[b]);
             // Exchanges the two sections' first mid values in place; if either section has no mid
             // line, nothing changes.
             if (x && y) std::swap(*x, *y);
         }},
        // Codecs.
        {"rtpmap", [](SdpText &sdp, Random &random) {
             const int s = someSection(sdp, random);
             if (s < 0) return;
             // Each rtpmap line in the chosen section is rewritten independently with even odds,
             // so several or none may change.
             for (QString &line : sdp.sections[s]) {
                 if (line.startsWith(QLatin1String("a=rtpmap:")) && chance(random, 50)) {
                     // Payload type is the text between "a=rtpmap:" and the first space:
                     // "a=rtpmap:111 opus/48000/2" gives "111".
                     const QString pt = line.mid(9).section(QLatin1Char(' '), 0, 0);
                     switch (pick(random, 5)) {
                     // Keeps everything after the first space and swaps only the payload type, for
                     // example "a=rtpmap:65536 opus/48000/2".
                     case 0: line = QStringLiteral("a=rtpmap:") + oddNumber(random) + QLatin1Char(' ') + line.section(QLatin1Char(' '), 1); break;
                     case 1: line = QStringLiteral("a=rtpmap:") + pt + QLatin1Char(' ') + oneOf(random, {"H264", "VP8", "opus", "rtx", "red", "ulpfec", "X", ""}) + QLatin1Char('/') + oddNumber(random); break;
                     case 2: line = QStringLiteral("a=rtpmap:") + pt + QLatin1Char(' ') + junk(random); break;
                     case 3: line = QStringLiteral("a=rtpmap:") + pt; break;
                     default: line = QStringLiteral("a=rtpmap:") + pt + QStringLiteral(" opus/48000/") + oddNumber(random); break;
                     }
                 }
             }
         }},
        {"rtpmap-drop", [](SdpText &sdp, Random &random) { dropAttribute(sdp, random, QStringLiteral("rtpmap"), false); }},
        {"fmtp", [](SdpText &sdp, Random &random) {
             const int s = someSection(sdp, random);
             if (s < 0) return;
             // Targets one of the first three formats on the m-line, falling back to "96" when
             // that position is absent. "apt=" appears twice in the list below, so it is picked at
             // twice the rate of the others.
             const QString pt = mLineParts(sdp.sections[s]).value(3 + pick(random, 3), QStringLiteral("96"));
             sdp.sections[s].append(QStringLiteral("a=fmtp:") + pt + QLatin1Char(' ') +
                                    oneOf(random, {"apt=", "apt=", "profile-level-id=", "packetization-mode=", "sprop-parameter-sets=", "x-google-max-bitrate=", "max-fs=", "stereo=", ""}) +
                                    (chance(random, 60) ? oddNumber(random) : junk(random)) +
                                    (chance(random, 30) ? QStringLiteral(";;=;a") : QString()));
         }},
        {"rtx-dangling", [](SdpText &sdp, Random &random) {
             const int s = someSection(sdp, random);
             if (s < 0) return;
             QStringList parts = mLineParts(sdp.sections[s]);
             const QString pt = oneOf(random, {"98", "99", "100", "127", "35"});
             // The new payload type goes on the m-line and gets an rtx rtpmap. Its apt may point
             // at a type that is not offered, or at itself.
             parts.append(pt);
             setMLine(sdp.sections[s], parts);
             sdp.sections[s].append(QStringLiteral("a=rtpmap:") + pt + QStringLiteral(" rtx/90000"));
             if (chance(random, 70)) {
                 sdp.sections[s].append(QStringLiteral("a=fmtp:") + pt + QStringLiteral(" apt=") + oneOf(random, {"96", "97", "111", "0", "200", pt.toLatin1().constData()}));
             }
         }},
        {"rtcp-fb", [](SdpText &sdp, Random &random) { setAttribute(sdp, random, QStringLiteral("rtcp-fb"), oneOf(random, {"*", "96", "x"}) + QLatin1Char(' ') + oneOf(random, {"nack", "nack pli", "ccm fir", "transport-cc", "goog-remb", ""})); }},
        {"extmap", [](SdpText &sdp, Random &random) {
             if (const int s = someSection(sdp, random); s >= 0) {
                 sdp.sections[s].append(QStringLiteral("a=extmap:") + oddNumber(random) + oneOf(random, {"", "/sendonly", "/recvonly", "/x"}) + QLatin1Char(' ') +
                                        oneOf(random, {"urn:ietf:params:rtp-hdrext:sdes:mid", "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
                                                       "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
                                                       "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01", "x", ""}));
             }
         }},
        {"ssrc", [](SdpText &sdp, Random &random) {
             if (const int s = someSection(sdp, random); s >= 0) {
                 const QString ssrc = oddNumber(random);
                 // The ssrc value is an oddNumber string, and with 40 percent odds a FID
                 // ssrc-group pairs it with another one.
                 sdp.sections[s].append(QStringLiteral("a=ssrc:") + ssrc + QLatin1Char(' ') + oneOf(random, {"cname:x", "msid:a b", "cname:", "", "cname"}));
                 if (chance(random, 40)) {
                     sdp.sections[s].append(QStringLiteral("a=ssrc-group:FID ") + ssrc + QLatin1Char(' ') + oddNumber(random));
                 }
             }
         }},
        {"rtcp-attrs", [](SdpText &sdp, Random &random) {
             // A null value writes these as bare flags. The "a=rtcp" edit below may land in a
             // different section, and its prefix match leaves "a=rtcp-mux" untouched.
             setAttribute(sdp, random, oneOf(random, {"rtcp-mux", "rtcp-rsize", "rtcp-mux-only", "ice-lite", "extmap-allow-mixed"}), QString());
             if (chance(random, 30)) setAttribute(sdp, random, QStringLiteral("rtcp"), oddNumber(random) + QStringLiteral(" IN IP4 0.0.0.0"));
         }},
        {"msid", [](SdpText &sdp, Random &random) { setAttribute(sdp, random, QStringLiteral("msid"), chance(random, 50) ? junk(random) : QStringLiteral("- -")); }},
        // DTLS.
        {"fingerprint", [](SdpText &sdp, Random &random) {
             // Replaces only the first fingerprint line of one section; the hash name and value
             // are chosen independently of each other.
             setAttribute(sdp, random, QStringLiteral("fingerprint"), oneOf(random, {"sha-256", "sha-1", "md5", "x", ""}) + QLatin1Char(' ') + (chance(random, 50) ? QStringLiteral("AA:BB") : junk(random)));
         }},
        {"fingerprint-drop", [](SdpText &sdp, Random &random) { dropAttribute(sdp, random, QStringLiteral("fingerprint"), chance(random, 50)); }},
        {"setup", [](SdpText &sdp, Random &random) { setAttribute(sdp, random, QStringLiteral("setup"), oneOf(random, {"active", "passive", "actpass", "holdconn", "", "x"})); }},
        {"setup-drop", [](SdpText &sdp, Random &random) { dropAttribute(sdp, random, QStringLiteral("setup"), chance(random, 50)); }},
        {"setup-session", [](SdpText &sdp, Random &random) { sdp.session.append(QStringLiteral("a=setup:") + oneOf(random, {"active", "passive", "actpass"})); }},
        // ICE credentials.
        {"ice-ufrag", [](SdpText &sdp, Random &random) { setAttribute(sdp, random, QStringLiteral("ice-ufrag"), chance(random, 50) ? junk(random) : oneOf(random, {"a", "", "other", "xyzw"})); }},
        {"ice-pwd", [](SdpText &sdp, Random &random) { setAttribute(sdp, random, QStringLiteral("ice-pwd"), chance(random, 50) ? junk(random) : oneOf(random, {"a", "", "otherpasswordotherpassword"})); }},
        {"ice-drop", [](SdpText &sdp, Random &random) { dropAttribute(sdp, random, oneOf(random, {"ice-ufrag", "ice-pwd"}), chance(random, 30)); }},
        {"ice-session", [](SdpText &sdp, Random &random) { sdp.session.append(QStringLiteral("a=") + oneOf(random, {"ice-ufrag:", "ice-pwd:", "ice-options:"}) + junk(random)); }},
        // Credentials moved to the session level, maybe more than once, and taken out of some
        // or all sections (webrtcbin falls back to the session level for a section without both).
        {"ice-to-session", [](SdpText &sdp, Random &random) {
             QStringList moved;
             // Each section independently either loses all its credential lines or loses each one
             // with even odds.
             for (QStringList &section : sdp.sections) {
                 const bool all = chance(random, 50);
                 section.removeIf([&](const QString &line) {
                     const bool credential = line.startsWith(QLatin1String("a=ice-ufrag:")) || line.startsWith(QLatin1String("a=ice-pwd:"));
                     // Every distinct credential line seen is recorded, including ones left in
                     // place, so the session copies may duplicate what a section still carries.
                     // Identical lines in two sections are recorded once.
                     if (credential && !moved.contains(line)) moved.append(line);
                     return credential && (all || chance(random, 50));
                 });
             }
             for (const QString &line : moved) {
                 // Each recorded line is appended to the session block one to three times.
                 const int copies = 1 + pick(random, 3);
                 for (int i = 0; i < copies; ++i) sdp.session.append(line);
             }
         }},
        {"ice-options", [](SdpText &sdp, Random &random) { setAttribute(sdp, random, QStringLiteral("ice-options"), oneOf(random, {"trickle", "ice2", "renomination", ""})); }},
        {"candidate-in-sdp", [](SdpText &sdp, Random &random) {
             if (const int s = someSection(sdp, random); s >= 0) {
                 QStringList ignored;
                 // The candidate may already begin with "a=" (mutateCandidate can return that),
                 // giving a doubled "a=a=" prefix; the names it records are discarded.
                 sdp.sections[s].append(QStringLiteral("a=") + mutateCandidate(validCandidate(random), random, &ignored));
             }
         }},
        {"end-of-candidates", [](SdpText &sdp, Random &random) { setAttribute(sdp, random, QStringLiteral("end-of-candidates"), QString()); }},
        // Data channel.
        {"sctp-port", [](SdpText &sdp, Random &random) { setAttribute(sdp, random, QStringLiteral("sctp-port"), oddNumber(random)); }},
        {"sctpmap", [](SdpText &sdp, Random &random) { setAttribute(sdp, random, QStringLiteral("sctpmap"), oddNumber(random) + QStringLiteral(" webrtc-datachannel ") + oddNumber(random)); }},
        {"max-message-size", [](SdpText &sdp, Random &random) { setAttribute(sdp, random, QStringLiteral("max-message-size"), oddNumber(random)); }},
        // Connection and session lines.
        {"c-line", [](SdpText &sdp, Random &random) {
             if (const int s = someSection(sdp, random); s >= 0) {
                 // Inserted right after the m-line, in addition to any c= line already present.
                 sdp.sections[s].insert(1, QStringLiteral("c=") + oneOf(random, {"IN IP4 0.0.0.0", "IN IP6 ::", "IN IP4 300.1.1.1", "IN", "", "IN IP4 127.0.0.1/127/3"}));
             }
         }},
        {"origin", [](SdpText &sdp, Random &random) {
             for (QString &line : sdp.session) {
                 // Rewrites every o= line in the session block, not just the first.
                 if (line.startsWith(QLatin1String("o="))) line = QStringLiteral("o=") + oneOf(random, {"- 1 1 IN IP4 1.2.3.4", "-", "", "- x y IN IP4"});
             }
         }},
        {"version", [](SdpText &sdp, Random &random) { if (!sdp.session.isEmpty()) sdp.session[0] = QStringLiteral("v=") + oneOf(random, {"1", "", "0 ", "x"}); }},
        // Generic line edits.
        {"line-delete", [](SdpText &sdp, Random &random) {
             const int s = someSection(sdp, random);
             // Edits the session block one time in five, or whenever there are no sections;
             // otherwise it edits the chosen section, m-line included.
             QStringList &lines = (s < 0 || chance(random, 20)) ? sdp.session : sdp.sections[s];
             if (!lines.isEmpty()) lines.removeAt(pick(random, int(lines.size())));
         }},
        {"line-duplicate", [](SdpText &sdp, Random &random) {
             const int s = someSection(sdp, random);
             QStringList &lines = (s < 0 || chance(random, 20)) ? sdp.session : sdp.sections[s];
             // The insert position and the copied line are drawn independently, so a line may be
             // duplicated right next to itself.
             if (!lines.isEmpty()) lines.insert(pick(random, int(lines.size()) + 1), lines[pick(random, int(lines.size()))]);
         }},
        {"line-truncate", [](SdpText &sdp, Random &random) {
             const int s = someSection(sdp, random);
             QStringList &lines = (s < 0 || chance(random, 20)) ? sdp.session : sdp.sections[s];
             if (!lines.isEmpty()) {
                 QString &line = lines[pick(random, int(lines.size()))];
                 // The cut length ranges over 0..size, so a line may be emptied. text() then emits
                 // a blank CRLF line, which parse would drop.
                 line.truncate(pick(random, int(line.size()) + 1));
             }
         }},
        {"line-junk", [](SdpText &sdp, Random &random) {
             const int s = someSection(sdp, random);
             QStringList &lines = (s < 0 || chance(random, 20)) ? sdp.session : sdp.sections[s];
             // Unlike the other generic edits, this one also inserts into an empty list.
             lines.insert(pick(random, int(lines.size()) + 1), oneOf(random, {"a=", "m=", "c=", "b=", "x=", "a=x:"}) + junk(random));
         }},
        {"attribute-value-junk", [](SdpText &sdp, Random &random) {
             const int s = someSection(sdp, random);
             if (s < 0) return;
             QString &line = sdp.sections[s][pick(random, int(sdp.sections[s].size()))];
             // Keeps the text up to and including the first colon and replaces the rest. Lines
             // with no colon, or a colon at position 0, are left as they are.
             if (const qsizetype colon = line.indexOf(QLatin1Char(':')); colon > 0) line = line.left(colon + 1) + junk(random);
         }},
    };
    return list;
}

} // namespace

SdpText SdpText::parse(const QString &sdp)
{
    SdpText result;
    // Splitting on LF and chopping a trailing CR accepts both CRLF and bare LF input; blank lines
    // are discarded.
    for (QString line : sdp.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r'))) {
            line.chop(1);
        }
        if (line.isEmpty()) {
            continue;
        }
        // Each "m=" line opens a new section; lines before the first one form the session block.
        // Input "v=0\nm=audio ...\na=mid:0" gives session [v=0] and one section [m=audio ...,
        // a=mid:0].
        if (line.startsWith(QLatin1String("m="))) {
            result.sections.append(QStringList{line});
        } else if (result.sections.isEmpty()) {
            result.session.append(line);
        } else {
            result.sections.last().append(line);
        }
    }
    return result;
}

QString SdpText::text() const
{
    QString out;
    for (const QString &line : session) {
        // Every line, the last included, ends in CRLF; an SdpText with no lines serialises to an
        // empty string.
        out += line + QStringLiteral("\r\n");
    }
    for (const QStringList &section : sections) {
        for (const QString &line : section) {
            out += line + QStringLiteral("\r\n");
        }
    }
    return out;
}

QString answerFor(const QString &offer)
{
    const SdpText parsed = SdpText::parse(offer);
    SdpText answer;
    // The fixed session header comes first, so any a=group lines copied from the offer sit at
    // indices 4 and up.
    answer.session = {QStringLiteral("v=0"), QStringLiteral("o=- 4611731400430051336 2 IN IP4 127.0.0.1"), QStringLiteral("s=-"),
                      QStringLiteral("t=0 0")};
    for (const QString &line : parsed.session) {
        if (line.startsWith(QLatin1String("a=group:"))) {
            answer.session.append(line);
        }
    }
    answer.session.append(QStringLiteral("a=msid-semantic: WMS"));
    for (const QStringList &offered : parsed.sections) {
        QStringList parts = mLineParts(offered);
        if (parts.size() > 1) {
            // Port is forced to 9 while the media kind, protocol and format list are copied from
            // the offer as given.
            parts[1] = QStringLiteral("9");
        }
        // Any media kind other than "application", including an empty one, is treated as RTP.
        const bool rtp = parts.value(0) != QLatin1String("application");
        // Every section gets the same ICE credentials, fingerprint and setup role, so moving
        // credentials to the session level leaves values that match the sections.
        QStringList section{QStringLiteral("m=") + parts.join(QLatin1Char(' ')), QStringLiteral("c=IN IP4 0.0.0.0"),
                            QStringLiteral("a=ice-ufrag:Fz8k"), QStringLiteral("a=ice-pwd:qW3rT9yU1iO5pA7sD2fG4hJ6"),
                            QStringLiteral("a=ice-options:trickle"),
                            QStringLiteral("a=fingerprint:sha-256 3C:4E:8A:1F:22:90:B5:7D:0E:6C:A9:41:F3:58:2B:C7:"
                                           "19:D4:6E:80:A2:35:FB:0C:97:1E:64:D8:53:AB:2F:E6"),
                            QStringLiteral("a=setup:active")};
        for (const QString &line : offered) {
            // Mid and sctp-port lines are copied for every section; codec, feedback and RTCP-mux
            // lines are copied only for RTP sections.
            if (line.startsWith(QLatin1String("a=mid:")) || line.startsWith(QLatin1String("a=sctp-port:")) ||
                (rtp && (line.startsWith(QLatin1String("a=rtpmap:")) || line.startsWith(QLatin1String("a=fmtp:")) ||
                         line.startsWith(QLatin1String("a=rtcp-fb:")) || line == QLatin1String("a=rtcp-mux") ||
                         line == QLatin1String("a=rtcp-rsize")))) {
                section.append(line);
            }
        }
        if (rtp) {
            section.append(QStringLiteral("a=recvonly"));
        } else {
            section.append(QStringLiteral("a=max-message-size:262144"));
        }
        answer.sections.append(section);
    }
    return answer.text();
}

QString validCandidate(Random &random)
{
    // Foundation is drawn from 1000..9999 and port from 40000..59999; every other field is fixed,
    // and the result has no "a=" prefix.
    return QStringLiteral("candidate:%1 1 udp 2122260223 127.0.0.1 %2 typ host generation 0 ufrag Fz8k network-id 1")
        .arg(1000 + pick(random, 9000))
        .arg(40000 + pick(random, 20000));
}

QString mutateCandidate(const QString &candidate, Random &random, QStringList *applied)
{
    // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> [extensions]
    QStringList fields = candidate.split(QLatin1Char(' '));
    // Writes a field only if it exists, but records the mutation name either way, so a name can be
    // listed after a truncated candidate was left unchanged.
    const auto field = [&](int index, const QString &value, const char *name) {
        if (index < fields.size()) {
            fields[index] = value;
        }
        applied->append(QString::fromLatin1(name));
    };
    // Sixteen cases. Field indices follow the layout above: 6 is the "typ" keyword and 7 is the
    // type value.
    switch (pick(random, 16)) {
    case 0: field(0, QStringLiteral("candidate:") + (chance(random, 50) ? junk(random) : oddNumber(random)), "cand-foundation"); break;
    case 1: field(1, oddNumber(random), "cand-component"); break;
    case 2: field(2, oneOf(random, {"udp", "UDP", "tcp", "TCP", "sctp", "", "x"}), "cand-transport"); break;
    case 3: field(3, oddNumber(random), "cand-priority"); break;
    case 4:
        field(4, oneOf(random, {"127.0.0.1", "::1", "0.0.0.0", "::", "255.255.255.255", "1.2.3", "300.1.1.1", "fe80::1%lo",
                                "a1b2c3d4-0000-4000-8000-000000000000.local", "x.local", ".local", "local", "localhost", "",
                                "[::1]", "::ffff:127.0.0.1"}),
              "cand-address");
        break;
    case 5: field(5, oddNumber(random), "cand-port"); break;
    case 6: field(7, oneOf(random, {"host", "srflx", "prflx", "relay", "", "x", "HOST"}), "cand-type"); break;
    case 7: fields.append({QStringLiteral("raddr"), oneOf(random, {"0.0.0.0", "::", "x", ""}), QStringLiteral("rport"), oddNumber(random)}); applied->append(QStringLiteral("cand-raddr")); break;
    case 8:
        if (fields.size() > 2) {
            // Forces the transport to tcp so the appended tcptype extension looks consistent.
            fields[2] = QStringLiteral("tcp");
        }
        fields.append({QStringLiteral("tcptype"), oneOf(random, {"active", "passive", "so", "x", ""})});
        applied->append(QStringLiteral("cand-tcptype"));
        break;
    // Keeps 0..n-1 leading fields; keeping none produces an empty string.
    case 9: fields = fields.mid(0, pick(random, int(fields.size()))); applied->append(QStringLiteral("cand-truncate")); break;
    case 10: fields.append(junk(random)); applied->append(QStringLiteral("cand-extension-junk")); break;
    case 11:
        if (!fields.isEmpty()) {
            fields.removeAt(pick(random, int(fields.size())));
        }
        applied->append(QStringLiteral("cand-drop-field"));
        break;
    // Returns a fixed fragment, possibly followed by junk, without recording any name in applied.
    case 12: return oneOf(random, {"a=", "", "candidate:", "candidate: ", "a=candidate:", "end-of-candidates", "a=end-of-candidates"}) +
                    (chance(random, 50) ? junk(random) : QString());
    // An empty field joins into two adjacent spaces, or into a leading or trailing space at either
    // end.
    case 13: fields.insert(pick(random, int(fields.size()) + 1), QString()); applied->append(QStringLiteral("cand-double-space")); break;
    case 14: field(6, oneOf(random, {"typ", "type", ""}), "cand-typ-keyword"); break;
    // Returns the candidate unchanged apart from an added "a=" prefix, and records no name.
    default: return QStringLiteral("a=") + fields.join(QLatin1Char(' '));
    }
    return fields.join(QLatin1Char(' '));
}

QString mutateAnswer(const QString &answer, Random &random, int count, QStringList *applied)
{
    // `applied` must be non-null; each chosen mutation's name is appended in the order the
    // mutations ran.
    SdpText sdp = SdpText::parse(answer);
    const auto &list = mutations();
    // Mutations are drawn with repetition, and a count of zero or less applies none and returns
    // the reserialised text.
    for (int i = 0; i < count; ++i) {
        const Mutation &mutation = list[std::size_t(pick(random, int(list.size())))];
        mutation.second(sdp, random);
        applied->append(QString::fromLatin1(mutation.first));
    }
    QString text = sdp.text();
    if (chance(random, 3)) {
        // About 3 percent of outputs switch to bare LF endings; this change is not recorded in
        // applied.
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    }
    if (chance(random, 2)) {
        // About 2 percent of outputs are cut at a random length from 0 to the full size, which can
        // split a line mid-token.
        text.truncate(pick(random, int(text.size()) + 1));
        applied->append(QStringLiteral("text-truncate"));
    }
    return text;
}

} // namespace answer_fuzz
