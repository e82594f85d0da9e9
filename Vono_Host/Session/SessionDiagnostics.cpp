/*
 * Turns WebRTC statistics reports, codec capabilities, SDP text, a video transceiver and stream
 * settings into single log lines for the session's diagnostics. Statistics values are read through
 * statsValue, which prints text and numbers and gives "n/a" for anything absent, non-finite or of
 * another type. The outbound video line starts at the first video outbound-rtp entry and follows
 * its id links to the codec, the transport and the selected candidate pair. Text the viewer
 * supplies, such as SDP lines and ignored messages, goes through loggableText with a length cap
 * before it reaches a line.
 */
#include "Vono_Host/Session/SessionDiagnostics.h"

#include "Platform/Log/LogText.h"
#include "Platform/WebRTC/RTCRtpTransceiver.h"

#include <QLocale>
#include <QMetaType>
#include <QStringList>

#include <cmath>
#include <optional>

namespace vono::session_diagnostics {

namespace {

using platform::RTCStatistics;
using platform::RTCStatisticsReport;

const QString notAvailable = QStringLiteral("n/a");

// Only a value stored as a QString counts, so a link id held as a number finds no entry and the
// linked fields read n/a.
std::optional<QString> textValue(const RTCStatistics &entry, const QString &key)
{
    const auto it = entry.values.constFind(key);
    if (it == entry.values.constEnd() || it->typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    return it->toString();
}

QString numberText(double value)
{
    // Whole numbers print without a fraction as long as a 64-bit integer holds them exactly.
    constexpr double exactIntegerLimit = 9007199254740992.0; // 2^53
    // For example, 1500.0 prints "1500" and 0.25 prints "0.25", while 1e20 is above the limit and
    // takes the shortest 'g' form; the limit also keeps the qint64 cast in range.
    if (value == std::trunc(value) && std::fabs(value) <= exactIntegerLimit) {
        return QString::number(static_cast<qint64>(value));
    }
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// "kind" names the media; some engines only fill the older "mediaType".
bool isVideo(const RTCStatistics &entry)
{
    const std::optional<QString> kind = textValue(entry, QStringLiteral("kind"));
    // When "kind" is present, "mediaType" is never consulted, even if "kind" is not "video".
    const std::optional<QString> media = kind ? kind : textValue(entry, QStringLiteral("mediaType"));
    return media == QStringLiteral("video");
}

// Returns the first match in report order, so any later video entry of the same type is not looked
// at; the pointer lives only as long as the report.
const RTCStatistics *firstVideoEntry(const RTCStatisticsReport &report, const QString &type)
{
    for (const RTCStatistics &entry : report.statistics) {
        if (entry.type == type && isVideo(entry)) {
            return &entry;
        }
    }
    return nullptr;
}

// The entry whose id is the text value of `key` in `from`.
const RTCStatistics *linked(const RTCStatisticsReport &report, const RTCStatistics *from, const QString &key)
{
    // A null start lets lookups chain: with no transport, the candidate pair is null too and its
    // fields read n/a.
    if (!from) {
        return nullptr;
    }
    const std::optional<QString> id = textValue(*from, key);
    return id ? report.find(*id) : nullptr;
}

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

bool isRtpLine(const QString &line)
{
    // Only these lines count towards sdpMediaSummary's cap on payload lines.
    return line.startsWith(u"a=rtpmap:") || line.startsWith(u"a=fmtp:");
}

bool isSummaryLine(const QString &line)
{
    return line.startsWith(u"m=") || line.startsWith(u"a=mid:") || line == u"a=sendrecv"
        || line == u"a=sendonly" || line == u"a=recvonly" || line == u"a=inactive" || isRtpLine(line);
}

} // namespace

// Signed and unsigned integers are widened separately so that large unsigned counters keep their
// value; booleans and any other type read n/a, like a missing key.
QString statsValue(const QString &key, const RTCStatistics &entry)
{
    const auto it = entry.values.constFind(key);
    if (it == entry.values.constEnd()) {
        return notAvailable;
    }
    switch (it->typeId()) {
    case QMetaType::QString:
        return it->toString();
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
        return QString::number(it->toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
        return QString::number(it->toULongLong());
    case QMetaType::Double:
    case QMetaType::Float: {
        const double value = it->toDouble();
        return std::isfinite(value) ? numberText(value) : notAvailable;
    }
    default:
        return notAvailable;
    }
}

QString outboundVideoStatsLine(const RTCStatisticsReport &report)
{
    const RTCStatistics *outbound = firstVideoEntry(report, QStringLiteral("outbound-rtp"));
    if (!outbound) {
        return QStringLiteral("Outbound video stats unavailable for current report");
    }

    const RTCStatistics *codec = linked(report, outbound, QStringLiteral("codecId"));
    const std::optional<QString> mimeType = codec ? textValue(*codec, QStringLiteral("mimeType")) : std::nullopt;

    const RTCStatistics *transport = linked(report, outbound, QStringLiteral("transportId"));
    // The pair is reached through two links: the outbound entry's transportId, then that
    // transport's selectedCandidatePairId.
    const RTCStatistics *pair = linked(report, transport, QStringLiteral("selectedCandidatePairId"));
    // This entry is found on its own, not through a link from the outbound entry, so with several
    // video streams it may describe a different one.
    const RTCStatistics *remote = firstVideoEntry(report, QStringLiteral("remote-inbound-rtp"));

    auto from = [](const RTCStatistics *entry, const char *key) {
        return entry ? statsValue(QString::fromLatin1(key), *entry) : notAvailable;
    };

    // The array order is the output order, and some keys print under shorter names, such as
    // keyFramesEncoded as keyFrames; every one of the 21 fields always appears, missing values as
    // n/a.
    const std::pair<const char *, QString> fields[] = {
        {"bytesSent", from(outbound, "bytesSent")},
        {"packetsSent", from(outbound, "packetsSent")},
        {"retransmittedBytesSent", from(outbound, "retransmittedBytesSent")},
        {"nackCount", from(outbound, "nackCount")},
        {"pliCount", from(outbound, "pliCount")},
        {"keyFrames", from(outbound, "keyFramesEncoded")},
        {"framesEncoded", from(outbound, "framesEncoded")},
        {"framesSent", from(outbound, "framesSent")},
        {"frameWidth", from(outbound, "frameWidth")},
        {"frameHeight", from(outbound, "frameHeight")},
        {"fps", from(outbound, "framesPerSecond")},
        {"targetBitrate", from(outbound, "targetBitrate")},
        {"totalEncodeTime", from(outbound, "totalEncodeTime")},
        {"qualityLimit", from(outbound, "qualityLimitationReason")},
        {"encoder", from(outbound, "encoderImplementation")},
        {"codec", mimeType.value_or(notAvailable)},
        {"rtt", from(pair, "currentRoundTripTime")},
        {"availOut", from(pair, "availableOutgoingBitrate")},
        {"fractionLost", from(remote, "fractionLost")},
        {"packetsLost", from(remote, "packetsLost")},
        {"jitter", from(remote, "jitter")},
    };

    QString line = QStringLiteral("Outbound video");
    for (const auto &[name, value] : fields) {
        line += u' ' + QLatin1String(name) + u'=' + value;
    }
    return line;
}

QString factoryCapabilitiesLine(const platform::RTCRtpCapabilities &capabilities)
{
    QStringList labels;
    labels.reserve(capabilities.codecs.size());
    for (const platform::RTCRtpCodecCapability &codec : capabilities.codecs) {
        // A profile-level-id is preferred, then a profile-id; a codec with neither shows only its
        // name.
        QString detail = codec.parameters.value(QStringLiteral("profile-level-id"));
        if (detail.isEmpty()) {
            detail = codec.parameters.value(QStringLiteral("profile-id"));
        }
        labels.append(detail.isEmpty() ? codec.name : codec.name + u'/' + detail);
    }
    return u"Factory video receiver capabilities: " + labels.join(u',');
}

QString sdpMediaSummary(const QString &sdp, const QString &media)
{
    // The copy is normalised from CRLF to LF so that splitting on LF alone gives clean lines for
    // both line endings.
    const QStringList lines = QString(sdp).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).split(u'\n');
    const QString sectionStart = u"m=" + media;

    // Keep at most this many rtpmap/fmtp lines: enough to see what was offered first without
    // flooding the log with every payload type.
    constexpr int maxRtpLines = 10;
    constexpr qsizetype maxLineLength = 200;

    QStringList kept;
    int rtpLines = 0;
    bool inSection = false;
    // Lines before the first m= line for this media are skipped, and the next m= line of any kind
    // ends the scan, so only the first matching section is summarised.
    for (const QString &line : lines) {
        if (!inSection) {
            inSection = line.startsWith(sectionStart);
            if (!inSection) {
                continue;
            }
        } else if (line.startsWith(u"m=")) {
            break;
        }
        if (!isSummaryLine(line)) {
            continue;
        }
        // A remote description is the viewer's text: no line of it may break the log line.
        kept.append(platform::loggableText(line, maxLineLength));
        // Summary lines before the tenth rtpmap or fmtp line are all kept; nothing after it is
        // read.
        if (isRtpLine(line) && ++rtpLines == maxRtpLines) {
            break;
        }
    }
    // A found section always keeps its own m= line, so "missing" means no section for this media
    // was present.
    return kept.isEmpty() ? QStringLiteral("missing") : kept.join(QStringLiteral(" | "));
}

QString sessionDescriptionLine(const QString &label, const QString &sdp)
{
    return label + u" video=" + sdpMediaSummary(sdp, QStringLiteral("video"));
}

QString transceiverStateLine(const platform::RTCRtpTransceiver *transceiver, const QString &context)
{
    // A null transceiver still gives a line, so the log shows when one was asked for before it
    // existed.
    if (!transceiver) {
        return u"Video transceiver unavailable " + context;
    }
    // "nil" is printed while the transceiver has no current direction.
    const auto current = transceiver->currentDirection();
    return u"Video transceiver " + context + u" direction=" + platform::rtcDirectionName(transceiver->direction())
        + u" current=" + (current ? platform::rtcDirectionName(*current) : QStringLiteral("nil"))
        + u" stopped=" + boolText(transceiver->isStopped());
}

QString appliedSettingsLine(bool accepted, const StreamQualitySettings &settings)
{
    using S = StreamQualitySettings;
    // Enumerated settings print their raw values, so the line shows exactly what was applied, and
    // accepted=false still lists the full settings.
    return u"Applied stream settings accepted=" + boolText(accepted) + u" preset=" + S::rawValue(settings.preset)
        + u" maxDimension=" + QString::number(settings.maxDimension) + u" fps=" + QString::number(settings.fps)
        + u" minBitrate=" + QString::number(settings.minBitrateBps)
        + u" maxBitrate=" + QString::number(settings.maxBitrateBps)
        + u" h264Level=" + S::rawValue(settings.h264Level) + u" codec=" + S::rawValue(settings.codec)
        + u" colorMode=" + S::rawValue(settings.colorMode);
}

QString ignoredMessageLine(const QString &kind, QStringView text)
{
    // Only the first 120 characters of the message, made loggable, reach the line.
    constexpr qsizetype excerpt = 120;
    return u"Ignored malformed " + kind + u" message: " + platform::loggableText(text, excerpt);
}

} // namespace vono::session_diagnostics
