/*
 * Turns webrtcbin's get-stats reply into an RTCStatisticsReport with W3C names. It then corrects
 * the report: receiver jitter is converted to seconds, and each stream is tied to the codec sent
 * under its SSRC. senderReport narrows a report to one outbound stream and the entries linked from
 * it. addVideoSenderStatistics and addRoundTripTimes add values measured outside webrtcbin's
 * statistics. Other helpers read the rtpbin's sessions and elements directly, for receiver report
 * counters and retransmitted bytes, and find the sink pad whose transceiver has a given mid.
 */
#include "Platform/WebRTC/GstRTCStatistics.h"

#include "Platform/WebRTC/GstHandles.h"
#include "Platform/WebRTC/GstRTCMapping.h"

#include <gst/webrtc/webrtc.h>

#include <QHash>
#include <QSet>

#include <algorithm>
#include <functional>

namespace platform::gst_rtc {

namespace {

// These type names are compared with RTCStatistics::type, which addEntry fills from the stats-type
// enum's nick.
const QString OutboundRtp = QStringLiteral("outbound-rtp");
const QString RemoteInboundRtp = QStringLiteral("remote-inbound-rtp");
const QString CandidatePair = QStringLiteral("candidate-pair");

// Passed as the gpointer through gst_structure_foreach, so addEntry can add to both the report and
// the jitter table.
struct ReportBuilder {
    RTCStatisticsReport report;
    // Receiver report jitter in RTP clock units, by remote-inbound-rtp id: turned into seconds
    // once the codec entries (with the clock rate) are all read.
    QHash<QString, guint> receiverJitter;
};

// Switches on the fundamental type, so every enum type takes the G_TYPE_ENUM branch. Unsigned
// values become qulonglong, which is why SSRC comparisons elsewhere use toULongLong. Structures,
// flags and other types give nullopt and are dropped.
std::optional<QVariant> variantOf(const GValue *value)
{
    switch (G_TYPE_FUNDAMENTAL(G_VALUE_TYPE(value))) {
    case G_TYPE_BOOLEAN: return QVariant(bool(g_value_get_boolean(value)));
    case G_TYPE_INT: return QVariant(g_value_get_int(value));
    case G_TYPE_UINT: return QVariant(qulonglong(g_value_get_uint(value)));
    case G_TYPE_INT64: return QVariant(qlonglong(g_value_get_int64(value)));
    case G_TYPE_UINT64: return QVariant(qulonglong(g_value_get_uint64(value)));
    case G_TYPE_DOUBLE: return QVariant(g_value_get_double(value));
    case G_TYPE_FLOAT: return QVariant(double(g_value_get_float(value)));
    case G_TYPE_STRING: return QVariant(QString::fromUtf8(g_value_get_string(value)));
    case G_TYPE_ENUM: {
        const GEnumValue *named = g_enum_get_value(G_ENUM_CLASS(g_type_class_peek(G_VALUE_TYPE(value))),
                                                   g_value_get_enum(value));
        // An enum becomes its nick. A value with no named entry is dropped.
        return named ? std::optional<QVariant>(QString::fromUtf8(named->value_nick)) : std::nullopt;
    }
    default: return std::nullopt;
    }
}

// Called once for each field of one stats structure. Returning TRUE keeps gst_structure_foreach
// going.
gboolean addField(GQuark field, const GValue *value, gpointer data)
{
    auto *entry = static_cast<RTCStatistics *>(data);
    const QString name = QString::fromUtf8(g_quark_to_string(field));
    if (name == QLatin1String("type") || name == QLatin1String("id")) {
        return TRUE; // taken apart already
    }
    if (name == QLatin1String("timestamp") && G_VALUE_HOLDS_DOUBLE(value)) {
        // For example, 1500.0 ms becomes 1500000 µs.
        entry->timestampUs = g_value_get_double(value) * 1000.0; // webrtcbin reports milliseconds
        return TRUE;
    }
    if (const auto converted = variantOf(value)) {
        // The field is stored under its W3C name, as w3cStatName maps it.
        entry->values.insert(w3cStatName(name), *converted);
    }
    return TRUE;
}

// Called once for each top-level field of the reply, where each field holds one stats structure.
// Other values are skipped.
gboolean addEntry(GQuark field, const GValue *value, gpointer data)
{
    if (!GST_VALUE_HOLDS_STRUCTURE(value)) {
        return TRUE;
    }
    const GstStructure *structure = gst_value_get_structure(value);
    RTCStatistics entry;
    const gchar *id = gst_structure_get_string(structure, "id");
    // When the structure has no id field, the entry is named after its reply field.
    entry.id = QString::fromUtf8(id ? id : g_quark_to_string(field));
    GstWebRTCStatsType type{};
    if (gst_structure_get(structure, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) {
        // Held for the life of the process, as GLib keeps every static type's class anyway.
        static GEnumClass *const types = G_ENUM_CLASS(g_type_class_ref(GST_TYPE_WEBRTC_STATS_TYPE));
        const GEnumValue *named = g_enum_get_value(types, type);
        entry.type = named ? QString::fromUtf8(named->value_nick) : QString();
    }
    gst_structure_foreach(structure, addField, &entry);
    auto *builder = static_cast<ReportBuilder *>(data);
    guint jitter = 0;
    GstStructure *source = nullptr; // a copy, ours to free
    // The raw block jitter is used only when webrtcbin gave no jitter value. It stays in RTP clock
    // units until statisticsReport can divide it by the codec's clock rate.
    if (entry.type == RemoteInboundRtp && !entry.values.contains(QStringLiteral("jitter")) &&
        gst_structure_get(structure, "gst-rtpsource-stats", GST_TYPE_STRUCTURE, &source, nullptr)) {
        StructurePtr owned(source);
        if (gst_structure_get_uint(source, "rb-jitter", &jitter)) {
            builder->receiverJitter.insert(entry.id, jitter);
        }
    }
    builder->report.statistics.append(std::move(entry));
    return TRUE;
}

RTCStatistics *findEntry(RTCStatisticsReport &report, const QString &id)
{
    // Linear search. The first entry with the id wins.
    for (RTCStatistics &entry : report.statistics) {
        if (entry.id == id) {
            return &entry;
        }
    }
    return nullptr;
}

RTCStatistics *linkedEntry(RTCStatisticsReport &report, const RTCStatistics *from, const QString &key)
{
    if (!from) {
        return nullptr;
    }
    // Follows a string field that names another entry. A null start, a missing key or an empty id
    // gives null.
    const QString id = from->values.value(key).toString();
    return id.isEmpty() ? nullptr : findEntry(report, id);
}

// The candidate pair a stream's transport has selected.
RTCStatistics *selectedPairOf(RTCStatisticsReport &report, const RTCStatistics &stream)
{
    // Two hops: the stream's transportId leads to the transport, and the transport's
    // selectedCandidatePairId leads to the pair. The type check rejects a link that lands on
    // anything else.
    RTCStatistics *pair = linkedEntry(report, linkedEntry(report, &stream, QStringLiteral("transportId")),
                                      QStringLiteral("selectedCandidatePairId"));
    return pair && pair->type == CandidatePair ? pair : nullptr;
}

} // namespace

RTCStatisticsReport statisticsReport(const GstStructure *reply)
{
    ReportBuilder builder;
    // A null reply gives an empty report.
    if (reply) {
        gst_structure_foreach(reply, addEntry, &builder);
    }
    for (auto it = builder.receiverJitter.cbegin(); it != builder.receiverJitter.cend(); ++it) {
        RTCStatistics *remote = findEntry(builder.report, it.key());
        const RTCStatistics *codec = linkedEntry(builder.report, remote, QStringLiteral("codecId"));
        const double clockRate = codec ? codec->values.value(QStringLiteral("clockRate")).toDouble() : 0;
        // For example, 900 units at a 90000 Hz clock become 0.01 s. Without a linked codec or a
        // positive clock rate, the entry gets no jitter.
        if (remote && clockRate > 0) {
            remote->values.insert(QStringLiteral("jitter"), double(it.value()) / clockRate);
        }
    }
    // webrtcbin 1.22 fills a stream's entries from the last of several transceivers: beside a
    // microphone, the screen's stream came out "audio" with the microphone's codec. Each codec
    // entry names the SSRC it is sent under, which puts the stream with its own codec, and the
    // codec says the kind.
    QHash<quint64, QString> codecOfSsrc;
    for (const RTCStatistics &entry : builder.report.statistics) {
        if (entry.type == QLatin1String("codec") && entry.values.contains(QStringLiteral("ssrc"))) {
            // If two codec entries name the same SSRC, the later one wins.
            codecOfSsrc.insert(entry.values.value(QStringLiteral("ssrc")).toULongLong(), entry.id);
        }
    }
    for (RTCStatistics &entry : builder.report.statistics) {
        // Only stream entries carry kind, so only they are corrected.
        if (!entry.values.contains(QStringLiteral("kind"))) {
            continue;
        }
        // An entry without an ssrc looks up 0, so the contains check below keeps that lookup from
        // counting.
        const auto own = codecOfSsrc.constFind(entry.values.value(QStringLiteral("ssrc")).toULongLong());
        if (entry.values.contains(QStringLiteral("ssrc")) && own != codecOfSsrc.constEnd()) {
            entry.values.insert(QStringLiteral("codecId"), *own);
        }
        const RTCStatistics *codec = linkedEntry(builder.report, &entry, QStringLiteral("codecId"));
        // The kind is the media type before the slash, so "video/H264" gives "video". Any other
        // prefix leaves the kind webrtcbin reported.
        const QString kind = codec ? codec->values.value(QStringLiteral("mimeType")).toString().section(u'/', 0, 0).toLower()
                                   : QString();
        if (kind == QLatin1String("video") || kind == QLatin1String("audio")) {
            entry.values.insert(QStringLiteral("kind"), kind);
        }
    }
    return builder.report;
}

RTCStatisticsReport senderReport(const RTCStatisticsReport &report, std::optional<guint> ssrc)
{
    QSet<QString> included;
    QStringList pending;
    // The seeds are the outbound-rtp entries sent under the SSRC. Without an SSRC there are no
    // seeds and the report comes back empty.
    for (const RTCStatistics &entry : report.statistics) {
        const QVariant entrySsrc = entry.values.value(QStringLiteral("ssrc"));
        if (ssrc && entry.type == OutboundRtp && entrySsrc.isValid() && entrySsrc.toULongLong() == *ssrc) {
            pending.append(entry.id);
        }
    }
    // Links are the string members named "...Id" (codecId, transportId, remoteId,
    // selectedCandidatePairId, localCandidateId, ...) that name an entry of the report.
    while (!pending.isEmpty()) {
        // Depth-first walk with a stack. The included set stops cycles and repeat visits, and ids
        // that name no entry are skipped.
        const QString id = pending.takeLast();
        const RTCStatistics *entry = report.find(id);
        if (!entry || included.contains(id)) {
            continue;
        }
        included.insert(id);
        for (auto it = entry->values.cbegin(); it != entry->values.cend(); ++it) {
            // Only string values count. The entry's own id is not in values, because addField
            // skipped it.
            if (it.key().endsWith(QLatin1String("Id")) && it.value().typeId() == QMetaType::QString) {
                pending.append(it.value().toString());
            }
        }
    }
    // The viewer's reports about these streams name them only by localId.
    for (const RTCStatistics &entry : report.statistics) {
        // One pass is enough, but links from these remote-inbound entries, such as their codecId,
        // are not followed.
        if (entry.type == RemoteInboundRtp && included.contains(entry.values.value(QStringLiteral("localId")).toString())) {
            included.insert(entry.id);
        }
    }
    RTCStatisticsReport scoped;
    // The scoped report keeps the original order of the entries.
    for (const RTCStatistics &entry : report.statistics) {
        if (included.contains(entry.id)) {
            scoped.statistics.append(entry);
        }
    }
    return scoped;
}

void addVideoSenderStatistics(RTCStatisticsReport &report, const VideoSenderStatistics &statistics)
{
    // The values go to the first outbound-rtp entry of kind video. Without one, nothing is added.
    const auto outbound = std::find_if(report.statistics.begin(), report.statistics.end(), [](const RTCStatistics &s) {
        return s.type == OutboundRtp && s.values.value(QStringLiteral("kind")).toString() == QLatin1String("video");
    });
    if (outbound == report.statistics.end()) {
        return;
    }
    QVariantMap &values = outbound->values;
    values.insert(QStringLiteral("framesEncoded"), qulonglong(statistics.framesEncoded));
    values.insert(QStringLiteral("keyFramesEncoded"), qulonglong(statistics.keyFramesEncoded));
    values.insert(QStringLiteral("framesSent"), qulonglong(statistics.framesSent));
    // The size is written only when both dimensions are known.
    if (statistics.frameWidth && statistics.frameHeight) {
        values.insert(QStringLiteral("frameWidth"), *statistics.frameWidth);
        values.insert(QStringLiteral("frameHeight"), *statistics.frameHeight);
    }
    if (statistics.framesPerSecond) {
        values.insert(QStringLiteral("framesPerSecond"), *statistics.framesPerSecond);
    }
    values.insert(QStringLiteral("totalEncodeTime"), statistics.totalEncodeTimeS);
    if (statistics.targetBitrateBps > 0) {
        values.insert(QStringLiteral("targetBitrate"), double(statistics.targetBitrateBps));
    }
    // Only these two reasons are ever given.
    values.insert(QStringLiteral("qualityLimitationReason"),
                  statistics.bandwidthLimited ? QStringLiteral("bandwidth") : QStringLiteral("none"));
    if (!statistics.encoderImplementation.isEmpty()) {
        values.insert(QStringLiteral("encoderImplementation"), statistics.encoderImplementation);
    }
    if (statistics.retransmittedBytesSent) {
        values.insert(QStringLiteral("retransmittedBytesSent"), qulonglong(*statistics.retransmittedBytesSent));
    }
    // The encoder's target bitrate also becomes the selected pair's available outgoing bitrate,
    // when that pair can be found.
    if (statistics.targetBitrateBps > 0) {
        if (RTCStatistics *pair = selectedPairOf(report, *outbound)) {
            pair->values.insert(QStringLiteral("availableOutgoingBitrate"), double(statistics.targetBitrateBps));
        }
    }
}

void addRoundTripTimes(RTCStatisticsReport &report)
{
    for (const RTCStatistics &remote : report.statistics) {
        const double rtt = remote.values.value(QStringLiteral("roundTripTime")).toDouble();
        // Zero is what webrtcbin gives before it could compute one (no sender report echoed yet).
        if (remote.type != RemoteInboundRtp || !(rtt > 0)) {
            continue;
        }
        RTCStatistics *pair = selectedPairOf(report, remote);
        // A value already on the pair is kept. Among several reports sharing a pair, the first one
        // with a positive round-trip time wins.
        if (pair && !pair->values.contains(QStringLiteral("currentRoundTripTime"))) {
            pair->values.insert(QStringLiteral("currentRoundTripTime"), rtt);
        }
    }
}

ElementPtr rtpbinOf(GstElement *webrtcbin)
{
    // webrtcbin names its rtpbin so; 1.22 has no property for it.
    GstElement *rtpbin = webrtcbin ? gst_bin_get_by_name(GST_BIN(webrtcbin), "rtpbin") : nullptr;
    // gst_bin_get_by_name returns a new reference, which ElementPtr now owns. A null webrtcbin
    // gives null.
    return ElementPtr(rtpbin);
}

namespace {

constexpr guint MaxRtpSessions = 16; // webrtcbin's session ids are m-line indexes

// Every RTP source of every session of the rtpbin, as rtpsession's statistics structures.
void forEachSource(GstElement *rtpbin, const std::function<void(const GstStructure *)> &visit)
{
    // Each id is probed in turn, and a missing session is skipped, so gaps among the m-line
    // indexes are tolerated.
    for (guint id = 0; id < MaxRtpSessions; ++id) {
        GObject *session = nullptr;
        g_signal_emit_by_name(rtpbin, "get-internal-session", id, &session);
        if (!session) {
            continue;
        }
        // The signal hands back a reference, which is released when this iteration ends.
        std::unique_ptr<GObject, ObjectUnref> ownedSession(session);
        GstStructure *stats = nullptr;
        g_object_get(session, "stats", &stats, nullptr);
        StructurePtr ownedStats(stats);
        const GValue *sources = stats ? gst_structure_get_value(stats, "source-stats") : nullptr;
        // rtpsession hands its sources over as a GValueArray, deprecated but what 1.22 gives.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (!sources || G_VALUE_TYPE(sources) != g_value_array_get_type()) {
            continue;
        }
        const auto *array = static_cast<const GValueArray *>(g_value_get_boxed(sources));
        G_GNUC_END_IGNORE_DEPRECATIONS
        for (guint i = 0; array && i < array->n_values; ++i) {
            if (GST_VALUE_HOLDS_STRUCTURE(&array->values[i])) {
                visit(gst_value_get_structure(&array->values[i]));
            }
        }
    }
}

bool boolField(const GstStructure *structure, const char *name)
{
    // A missing or non-boolean field reads as false.
    gboolean value = FALSE;
    return gst_structure_get_boolean(structure, name, &value) && value;
}

} // namespace

std::optional<ReceiverReportCounters> receiverReport(GstElement *webrtcbin, guint ssrc)
{
    const ElementPtr rtpbin = rtpbinOf(webrtcbin);
    if (!rtpbin) {
        return std::nullopt;
    }
    std::optional<ReceiverReportCounters> found;
    forEachSource(rtpbin.get(), [&](const GstStructure *source) {
        guint about = 0;
        gint lost = 0;
        guint highest = 0;
        // Only the first matching source is kept. It must be remote, have a report block, be about
        // our SSRC, and have both counters.
        if (found || boolField(source, "internal") || !boolField(source, "have-rb") ||
            !gst_structure_get_uint(source, "rb-ssrc", &about) || about != ssrc ||
            !gst_structure_get_int(source, "rb-packetslost", &lost) ||
            !gst_structure_get_uint(source, "rb-exthighestseq", &highest)) {
            return;
        }
        ReceiverReportCounters counters{lost, highest, std::nullopt};
        // For example, 32768 gives 0.5 s.
        guint roundTrip = 0; // 16.16 fixed point seconds; 0 until a sender report came back
        if (gst_structure_get_uint(source, "rb-round-trip", &roundTrip) && roundTrip > 0) {
            counters.roundTripTimeS = double(roundTrip) / 65536.0;
        }
        found = counters;
    });
    // Without an rtpbin, or without any match, the result is nullopt.
    return found;
}

std::optional<guint> padSsrc(GstPad *pad)
{
    CapsPtr caps(pad ? gst_pad_get_current_caps(pad) : nullptr);
    guint ssrc = 0;
    // The SSRC comes from the first structure of the pad's negotiated caps. A null pad, no caps,
    // empty caps or no ssrc field gives nullopt.
    if (!caps || gst_caps_is_empty(caps.get()) ||
        !gst_structure_get_uint(gst_caps_get_structure(caps.get(), 0), "ssrc", &ssrc)) {
        return std::nullopt;
    }
    return ssrc;
}

std::optional<quint64> retransmittedBytesSent(GstElement *webrtcbin, guint ssrc)
{
    const ElementPtr rtpbin = rtpbinOf(webrtcbin);
    if (!rtpbin) {
        return std::nullopt;
    }
    // webrtcbin adds one RTX sender per session once a transceiver does NACK.
    bool haveRtxSender = false;
    guint64 rtxPackets = 0;
    // The walk is recursive, so RTX senders inside nested bins are found too. Their packet counts
    // are summed across all sessions.
    GstIterator *children = gst_bin_iterate_recurse(GST_BIN(rtpbin.get()));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
        auto *element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory *factory = gst_element_get_factory(element);
        if (factory && g_str_equal(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "rtprtxsend")) {
            guint packets = 0;
            g_object_get(element, "num-rtx-packets", &packets, nullptr);
            haveRtxSender = true;
            rtxPackets += packets;
        }
        // Resetting releases the object reference this iteration took, before the value is reused.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(children);
    // With no RTX sender the amount is unknown (nullopt), while with zero packets it is known to
    // be 0.
    if (!haveRtxSender) {
        return std::nullopt;
    }
    if (rtxPackets == 0) {
        return quint64(0);
    }

    QSet<guint> mediaSsrcs;
    int nackTransceivers = 0;
    // The same GValue is reused here, after its unset above.
    GstIterator *pads = gst_element_iterate_sink_pads(webrtcbin);
    while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
        auto *pad = GST_PAD(g_value_get_object(&item));
        if (const auto media = padSsrc(pad)) {
            mediaSsrcs.insert(*media);
        }
        GstWebRTCRTPTransceiver *transceiver = nullptr;
        g_object_get(pad, "transceiver", &transceiver, nullptr);
        TransceiverPtr ownedTransceiver(transceiver);
        gboolean nack = FALSE;
        if (transceiver) {
            g_object_get(transceiver, "do-nack", &nack, nullptr);
        }
        nackTransceivers += nack ? 1 : 0;
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(pads);
    // The RTX bytes are given only when exactly one transceiver does NACK, so all of them belong
    // to its stream, and only when our SSRC is one of the pads' SSRCs.
    if (nackTransceivers != 1 || !mediaSsrcs.contains(ssrc)) {
        return std::nullopt;
    }
    std::optional<quint64> bytes;
    forEachSource(rtpbin.get(), [&](const GstStructure *source) {
        guint sourceSsrc = 0;
        guint64 octets = 0;
        // The RTX streams are counted as the local sending sources whose SSRC belongs to no pad.
        // Their octets are summed, and none found gives nullopt.
        if (boolField(source, "internal") && boolField(source, "is-sender") &&
            gst_structure_get_uint(source, "ssrc", &sourceSsrc) && !mediaSsrcs.contains(sourceSsrc) &&
            gst_structure_get_uint64(source, "octets-sent", &octets)) {
            bytes = bytes.value_or(0) + octets;
        }
    });
    return bytes;
}

// The webrtcbin sink pad whose transceiver has `mid`; null when none has (yet: webrtcbin gives
// its transceivers their mid once an answer is applied).
PadPtr webrtcPadWithMid(GstElement *webrtcbin, const QString &mid)
{
    PadPtr found;
    GstIterator *pads = gst_element_iterate_sink_pads(webrtcbin);
    GValue item = G_VALUE_INIT;
    // The loop stops at the first pad whose transceiver's mid matches.
    while (!found && gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
        auto *pad = GST_PAD(g_value_get_object(&item));
        GstWebRTCRTPTransceiver *transceiver = nullptr;
        g_object_get(pad, "transceiver", &transceiver, nullptr);
        TransceiverPtr ownedTransceiver(transceiver);
        gchar *padMid = nullptr;
        if (transceiver) {
            g_object_get(transceiver, "mid", &padMid, nullptr);
        }
        GCharPtr ownedMid(padMid);
        if (padMid && QString::fromUtf8(padMid) == mid) {
            // Takes a reference of its own, because the iterator's reference is released by the
            // reset below.
            found.reset(GST_PAD(gst_object_ref(pad)));
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(pads);
    return found;
}

} // namespace platform::gst_rtc
