#include "Platform/WebRTC/GstRTCStatistics.h"

#include "Platform/WebRTC/GstRTCMapping.h"

#include <gst/webrtc/webrtc.h>

namespace platform::gst_rtc {

namespace {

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
        return named ? std::optional<QVariant>(QString::fromUtf8(named->value_nick)) : std::nullopt;
    }
    default: return std::nullopt;
    }
}

gboolean addField(GQuark field, const GValue *value, gpointer data)
{
    auto *entry = static_cast<RTCStatistics *>(data);
    const QString name = QString::fromUtf8(g_quark_to_string(field));
    if (name == QLatin1String("type") || name == QLatin1String("id")) {
        return TRUE; // taken apart already
    }
    if (name == QLatin1String("timestamp") && G_VALUE_HOLDS_DOUBLE(value)) {
        entry->timestampUs = g_value_get_double(value) * 1000.0; // webrtcbin reports milliseconds
        return TRUE;
    }
    if (const auto converted = variantOf(value)) {
        entry->values.insert(w3cStatName(name), *converted);
    }
    return TRUE;
}

gboolean addEntry(GQuark field, const GValue *value, gpointer data)
{
    if (!GST_VALUE_HOLDS_STRUCTURE(value)) {
        return TRUE;
    }
    const GstStructure *structure = gst_value_get_structure(value);
    RTCStatistics entry;
    const gchar *id = gst_structure_get_string(structure, "id");
    entry.id = QString::fromUtf8(id ? id : g_quark_to_string(field));
    GstWebRTCStatsType type{};
    if (gst_structure_get(structure, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) {
        // Held for the life of the process, as GLib keeps every static type's class anyway.
        static GEnumClass *const types = G_ENUM_CLASS(g_type_class_ref(GST_TYPE_WEBRTC_STATS_TYPE));
        const GEnumValue *named = g_enum_get_value(types, type);
        entry.type = named ? QString::fromUtf8(named->value_nick) : QString();
    }
    gst_structure_foreach(structure, addField, &entry);
    static_cast<RTCStatisticsReport *>(data)->statistics.append(std::move(entry));
    return TRUE;
}

} // namespace

RTCStatisticsReport statisticsReport(const GstStructure *reply)
{
    RTCStatisticsReport report;
    if (reply) {
        gst_structure_foreach(reply, addEntry, &report);
    }
    return report;
}

} // namespace platform::gst_rtc
