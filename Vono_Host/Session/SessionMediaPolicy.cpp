/*
 * Turns stream quality settings into the host video sender's setup. codecScore ranks each codec by
 * name, and each H.264 codec by its profile-level-id through h264Score. preferredCodecOrder sorts
 * on those scores, and the label functions print the result. pinH264Level rewrites the offer text,
 * while minimumBitrate, senderEncoding and degradationPreference feed configuredSenderParameters,
 * whose result configuredSenderLine describes; nothing here keeps state between calls.
 */
#include "Vono_Host/Session/SessionMediaPolicy.h"

#include "Platform/WebRTC/RTCMediaStreamTrack.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <limits>
#include <utility>

namespace vono::media_policy {

namespace {

using platform::RTCRtpCodecCapability;

// Constraint flags of profile-level-id: bit 0x40 marks the constrained variant of the profile.
constexpr int constrainedFlag = 0x40;

// Reads profile-level-id as hex text: the first two digits are the profile and the next two the
// constraint flags. For "42e01f" the profile is "42" and the flags "e0" are 224, which has bit
// 0x40 set, so it scores 210; "640c1f" has flags 12 with the bit clear and scores 240.
int h264Score(const RTCRtpCodecCapability &codec)
{
    const auto it = codec.parameters.constFind(QStringLiteral("profile-level-id"));
    if (it == codec.parameters.constEnd()) {
        // A codec without profile-level-id ranks like an unknown profile, still above every codec
        // other than H.264.
        return 190;
    }
    // Lower-cased so that "4D" and "4d" reach the same branch.
    const QString profile = it->left(2).toLower();
    // Only plain hex digits count: toInt alone would also take a sign ("-1" sets every bit).
    const QString iopText = it->mid(2, 2);
    static const QRegularExpression hexDigits(QStringLiteral("^[0-9A-Fa-f]{1,2}$"));
    // An empty field or any non-hex text counts as no flags, which means not constrained.
    const int iop = hexDigits.match(iopText).hasMatch() ? iopText.toInt(nullptr, 16) : 0;
    const bool constrained = (iop & constrainedFlag) != 0;

    if (profile == u"64") {
        return constrained ? 250 : 240;
    }
    if (profile == u"4d") {
        return 230;
    }
    if (profile == u"42") {
        return constrained ? 210 : 200;
    }
    return 190;
}

// Saturates instead of wrapping: a 64-bit setting above the int range becomes the int maximum.
int clampToInt(qint64 value)
{
    return static_cast<int>(std::clamp<qint64>(value, std::numeric_limits<int>::min(),
                                               std::numeric_limits<int>::max()));
}

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace

int codecScore(const RTCRtpCodecCapability &codec, const StreamQualitySettings &settings)
{
    const QString name = codec.name.toLower();
    // These formats carry repair or redundancy data for another codec, and -100 puts them below
    // the fallback score of 30 given to unknown names.
    if (name == u"rtx" || name == u"red" || name == u"ulpfec" || name == u"flexfec-03") {
        return -100;
    }
    if (name == u"h264") {
        return h264Score(codec);
    }
    if (name == u"h265" || name == u"hevc") {
        return 80;
    }
    if (name == u"av1") {
        // AV1 is the only codec whose rank depends on the settings, and even at 70 it stays below
        // H.265 (80) and every H.264 score (190 and up).
        return settings.codec == StreamQualitySettings::CodecPreference::av1 ? 70 : 60;
    }
    if (name == u"vp9") {
        return 50;
    }
    if (name == u"vp8") {
        return 40;
    }
    return 30;
}

QList<RTCRtpCodecCapability> preferredCodecOrder(QList<RTCRtpCodecCapability> codecs,
                                                 const StreamQualitySettings &settings)
{
    // Score once per codec; the comparator then only compares numbers.
    QList<std::pair<int, RTCRtpCodecCapability>> scored;
    scored.reserve(codecs.size());
    // The codecs arrive by value, so each one can be moved into the scored list instead of copied.
    for (RTCRtpCodecCapability &codec : codecs) {
        const int score = codecScore(codec, settings);
        scored.append({score, std::move(codec)});
    }
    // stable_sort with a strict greater-than keeps equal scores, such as two unknown codecs at 30,
    // in the order they were given. An empty list comes back empty.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });

    QList<RTCRtpCodecCapability> ordered;
    ordered.reserve(scored.size());
    for (auto &entry : scored) {
        ordered.append(std::move(entry.second));
    }
    return ordered;
}

QString codecPreferenceLabel(const RTCRtpCodecCapability &codec)
{
    // value yields an empty string for a missing key, so an absent parameter and an empty one both
    // fall through to the next choice.
    QString detail = codec.parameters.value(QStringLiteral("profile-level-id"));
    if (detail.isEmpty()) {
        detail = codec.parameters.value(QStringLiteral("profile-id"));
    }
    if (detail.isEmpty()) {
        detail = QStringLiteral("-");
    }
    return codec.name + u'[' + detail + u']';
}

QString codecPreferenceLabels(const QList<RTCRtpCodecCapability> &codecs)
{
    QStringList labels;
    labels.reserve(codecs.size());
    for (const RTCRtpCodecCapability &codec : codecs) {
        labels.append(codecPreferenceLabel(codec));
    }
    // An empty list gives an empty string.
    return labels.join(QStringLiteral(" > "));
}

LevelPin pinH264Level(const QString &sdp)
{
    // Captures the key and the first four hex digits (profile and flags); the last two, the level,
    // stay outside the capture so they can be replaced. The key is matched case-sensitively.
    static const QRegularExpression levelId(QStringLiteral("(profile-level-id=[0-9A-Fa-f]{4})[0-9A-Fa-f]{2}"));

    QString result;
    result.reserve(sdp.size());
    qsizetype copied = 0;
    auto matches = levelId.globalMatch(sdp);
    bool found = false;
    while (matches.hasNext()) {
        found = true;
        const QRegularExpressionMatch match = matches.next();
        // Text between matches is copied untouched, so only level digits change:
        // "profile-level-id=42e01f;" becomes "profile-level-id=42e033;".
        result += QStringView(sdp).mid(copied, match.capturedStart() - copied);
        result += match.capturedView(1);
        result += QStringLiteral("33");
        copied = match.capturedEnd();
    }
    result += QStringView(sdp).mid(copied);

    // Comparing the texts instead of counting matches means an SDP whose levels all read 33
    // reports found but not pinned.
    const bool pinned = result != sdp;
    return LevelPin{std::move(result), pinned, found};
}

qint64 minimumBitrate(const StreamQualitySettings &settings)
{
    // With a maximum of 8,000,000 and a minimum of 500,000, a quarter is 2,000,000, capped to
    // 1,500,000, and the result is 1,500,000. With a maximum of 2,000,000 the result is 500,000,
    // unless the configured minimum is higher.
    return std::max(settings.minBitrateBps, std::min<qint64>(settings.maxBitrateBps / 4, 1'500'000));
}

platform::RTCRtpEncodingParameters senderEncoding(const StreamQualitySettings &settings)
{
    platform::RTCRtpEncodingParameters encoding;
    encoding.isActive = true;
    encoding.maxFramerate = clampToInt(settings.fps);
    encoding.maxBitrateBps = clampToInt(settings.maxBitrateBps);
    encoding.minBitrateBps = clampToInt(minimumBitrate(settings));
    encoding.scaleResolutionDownBy = 1.0;
    encoding.bitratePriority = 1.0;
    encoding.networkPriority = platform::RTCPriority::High;
    return encoding;
}

platform::RTCDegradationPreference degradationPreference(const StreamQualitySettings &settings)
{
    return settings.preset == StreamQualitySettings::Preset::fast
        ? platform::RTCDegradationPreference::MaintainFramerate
        : platform::RTCDegradationPreference::MaintainResolution;
}

QString degradationName(platform::RTCDegradationPreference preference)
{
    using D = platform::RTCDegradationPreference;
    // The switch names every enumerator and has no default; the return after it covers any other
    // value cast into the enum.
    switch (preference) {
    case D::MaintainFramerate: return QStringLiteral("maintain-framerate");
    case D::MaintainResolution: return QStringLiteral("maintain-resolution");
    case D::Balanced: return QStringLiteral("balanced");
    case D::Disabled: return QStringLiteral("disabled");
    }
    return QStringLiteral("unknown");
}

platform::RTCRtpParameters configuredSenderParameters(platform::RTCRtpParameters current,
                                                      const StreamQualitySettings &settings)
{
    const platform::RTCRtpEncodingParameters encoding = senderEncoding(settings);
    // A sender with no encodings gets one. Otherwise every existing encoding is overwritten with
    // the same values, including scale 1.0.
    if (current.encodings.isEmpty()) {
        current.encodings.append(encoding);
    } else {
        for (platform::RTCRtpEncodingParameters &existing : current.encodings) {
            existing = encoding;
        }
    }
    current.degradationPreference = degradationPreference(settings);
    return current;
}

QString configuredSenderLine(const platform::RTCRtpParameters &applied, const StreamQualitySettings &settings,
                             const platform::RTCMediaStreamTrack *track)
{
    // "nil" stands in for each track field when track is null.
    const QString nil = QStringLiteral("nil");
    QStringList codecs;
    codecs.reserve(applied.codecs.size());
    for (const platform::RTCRtpCodecParameters &codec : applied.codecs) {
        codecs.append(codec.name + u'/' + QString::number(codec.payloadType));
    }
    // Only the encoding count and the negotiated codecs are read from applied. Active, the
    // bitrates and the frame rate are taken from the settings and from minimumBitrate.
    return u"Configured video sender encodings=" + QString::number(applied.encodings.size())
        + u" active=true minBitrate=" + QString::number(minimumBitrate(settings))
        + u" maxBitrate=" + QString::number(settings.maxBitrateBps)
        + u" maxFps=" + QString::number(settings.fps)
        + u" degradation=" + degradationName(degradationPreference(settings))
        + u" trackId=" + (track ? track->trackId() : nil)
        + u" trackKind=" + (track ? track->kind() : nil)
        + u" trackEnabled=" + (track ? boolText(track->isEnabled()) : nil)
        + u" negotiatedCodecs=" + codecs.join(u',');
}

} // namespace vono::media_policy
