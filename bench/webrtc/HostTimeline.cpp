/*
 * Records when each host point is first reached, in wall-clock ms, from both the main thread and
 * GStreamer streaming threads. All points live in one shared Marks object, and every probe and
 * signal closure holds its own shared_ptr copy that its destroy notify frees, so a callback that
 * fires late still writes into live memory. A slot is written only while it is zero, so the first
 * caller wins and repeats change nothing. watch puts the source probe and the webrtcbin signals on
 * at once, and adds the encoder probes when the encoder joins the pipeline. points() reports only
 * the slots that were set.
 */
#include "HostTimeline.h"

#include <QDateTime>

#include <gst/webrtc/webrtc.h>

#include <cstring>

namespace {

using MarksRef = std::shared_ptr<HostTimeline::Marks>;

// Heap data of one first-buffer probe: a shared reference to the marks and the point to set. The
// probe's destroy notify deletes it once the probe removes itself.
struct Probe {
    MarksRef marks;
    HostTimeline::Point point;
};

// Null for an element made without a factory (webrtcbin's inner bins).
const char *factoryName(GstElement *element)
{
    GstElementFactory *factory = gst_element_get_factory(element);
    return factory ? GST_OBJECT_NAME(factory) : nullptr;
}

// Walks the bin and every nested bin and returns the first element whose factory name is in the
// null-terminated list `factories`, or null. The result carries no reference of its own.
GstElement *findByFactory(GstElement *bin, const char *const *factories)
{
    GstElement *found = nullptr;
    GstIterator *elements = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    while (!found && gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        auto *element = GST_ELEMENT(g_value_get_object(&item));
        const char *name = factoryName(element);
        // g_strcmp0 takes a null name, so an element without a factory never matches a listed
        // name.
        for (const char *const *factory = factories; *factory && !found; ++factory) {
            if (g_strcmp0(name, *factory) == 0) {
                found = element; // the bin keeps it
            }
        }
        // Drops the value's reference to this element before the iterator fills it again.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    return found;
}

void probeFirstBuffer(GstElement *element, const char *padName, const MarksRef &marks, HostTimeline::Point point)
{
    // A missing pad adds no probe, and that point stays unset.
    GstPad *pad = gst_element_get_static_pad(element, padName);
    if (!pad) {
        return;
    }
    // Buffer lists count too, so the first data marks the point in either form. Returning
    // GST_PAD_PROBE_REMOVE keeps only the first buffer and then frees the Probe.
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad *, GstPadProbeInfo *, gpointer data) {
            const auto *probe = static_cast<Probe *>(data);
            probe->marks->mark(probe->point);
            return GST_PAD_PROBE_REMOVE;
        },
        new Probe{marks, point}, [](gpointer data) { delete static_cast<Probe *>(data); });
    gst_object_unref(pad);
}

} // namespace

void HostTimeline::Marks::mark(Point point)
{
    // Writes only over 0. For example, a mark at 1000 ms followed by one at 1200 ms keeps 1000. A
    // later call from any thread cannot move the point.
    qint64 unset = 0;
    ms[point].compare_exchange_strong(unset, QDateTime::currentMSecsSinceEpoch());
}

void HostTimeline::mark(Point point)
{
    m_marks->mark(point);
}

void HostTimeline::watch(GstElement *pipeline)
{
    // The encoder joins the pipeline once the answer chose the codec, and gets its first frame
    // at once: its probes go on as it is added.
    g_signal_connect_data(
        pipeline, "deep-element-added",
        G_CALLBACK(+[](GstBin *, GstBin *, GstElement *element, gpointer data) {
            // Only these two encoders get probes. A pipeline using any other encoder leaves
            // EncoderIn and EncoderOut unset.
            const char *name = factoryName(element);
            if (g_strcmp0(name, "x264enc") == 0 || g_strcmp0(name, "vp8enc") == 0) {
                // `data` is the heap MarksRef made below, which lives as long as the handler stays
                // connected.
                const MarksRef &marks = *static_cast<MarksRef *>(data);
                probeFirstBuffer(element, "sink", marks, EncoderIn);
                probeFirstBuffer(element, "src", marks, EncoderOut);
            }
        }),
        new MarksRef(m_marks), [](gpointer data, GClosure *) { delete static_cast<MarksRef *>(data); }, GConnectFlags(0));
    // A pipeline without an appsrc leaves SourceOut unset.
    static const char *const sources[] = {"appsrc", nullptr};
    if (GstElement *source = findByFactory(pipeline, sources)) {
        probeFirstBuffer(source, "src", m_marks, SourceOut);
    }
    static const char *const webrtcbins[] = {"webrtcbin", nullptr};
    if (GstElement *webrtcbin = findByFactory(pipeline, webrtcbins)) {
        g_signal_connect_data(
            webrtcbin, "notify::connection-state",
            G_CALLBACK(+[](GstElement *element, GParamSpec *, gpointer data) {
                // The state is read again on each notify, and only the change to connected sets
                // the point.
                GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
                g_object_get(element, "connection-state", &state, nullptr);
                if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
                    (*static_cast<MarksRef *>(data))->mark(DtlsConnected);
                }
            }),
            new MarksRef(m_marks), [](gpointer data, GClosure *) { delete static_cast<MarksRef *>(data); }, GConnectFlags(0));
        g_signal_connect_data(
            webrtcbin, "notify::ice-connection-state",
            G_CALLBACK(+[](GstElement *element, GParamSpec *, gpointer data) {
                GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
                g_object_get(element, "ice-connection-state", &state, nullptr);
                // Whichever of connected or completed is reached first sets IceConnected.
                if (state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED) {
                    (*static_cast<MarksRef *>(data))->mark(IceConnected);
                }
            }),
            new MarksRef(m_marks), [](gpointer data, GClosure *) { delete static_cast<MarksRef *>(data); }, GConnectFlags(0));
    }
}

// Slots still at 0 are left out. Values go into JSON as doubles, which hold whole ms exactly below
// 2^53.
QJsonObject HostTimeline::points() const
{
    QJsonObject points;
    for (int point = 0; point < PointCount; ++point) {
        if (const qint64 ms = m_marks->ms[std::size_t(point)].load()) {
            points.insert(QLatin1String(Names[point]), double(ms));
        }
    }
    return points;
}
