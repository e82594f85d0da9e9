#pragma once

#include <QPointer>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>

// Owning handles for the GStreamer and GLib objects the engine holds. Every reference the
// engine takes is released by one of these, on every path.
namespace platform::gst_rtc {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct CapsUnref {
    void operator()(GstCaps *caps) const { gst_caps_unref(caps); }
};
struct StructureFree {
    void operator()(GstStructure *structure) const { gst_structure_free(structure); }
};
struct PromiseUnref {
    void operator()(GstPromise *promise) const { gst_promise_unref(promise); }
};
struct SdpMessageFree {
    void operator()(GstSDPMessage *message) const { gst_sdp_message_free(message); }
};
struct DescriptionFree {
    void operator()(GstWebRTCSessionDescription *description) const { gst_webrtc_session_description_free(description); }
};
struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
struct BusUnref {
    void operator()(GstBus *bus) const { gst_object_unref(bus); }
};
struct PadUnref {
    void operator()(GstPad *pad) const { gst_object_unref(pad); }
};

// A pad requested from an element: given back to that element (when it still has the pad),
// then unreffed. A requested webrtcbin pad holds its transceiver, and through it the ICE and DTLS
// transports; it must not outlive the chain that asked for it.
struct RequestPadRelease {
    void operator()(GstPad *pad) const
    {
        if (GstElement *owner = gst_pad_get_parent_element(pad)) {
            gst_element_release_request_pad(owner, pad);
            gst_object_unref(owner);
        }
        gst_object_unref(pad);
    }
};

using ElementPtr = std::unique_ptr<GstElement, ObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, SdpMessageFree>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;
using GCharPtr = std::unique_ptr<gchar, GFree>;
using PadPtr = std::unique_ptr<GstPad, PadUnref>;
using RequestPadPtr = std::unique_ptr<GstPad, RequestPadRelease>;
using TransceiverPtr = std::unique_ptr<GstWebRTCRTPTransceiver, ObjectUnref>;
using DataChannelPtr = std::unique_ptr<GstWebRTCDataChannel, ObjectUnref>;

// An owning handle on a new reference to `object`.
template <typename T>
std::unique_ptr<T, ObjectUnref> retained(T *object)
{
    return std::unique_ptr<T, ObjectUnref>(object ? static_cast<T *>(g_object_ref(object)) : nullptr);
}

// A new element of `factory`, owned (its floating reference sunk); null when the plugin is missing.
inline ElementPtr makeElement(const char *factory)
{
    GstElement *element = gst_element_factory_make(factory, nullptr);
    return ElementPtr(element ? GST_ELEMENT(gst_object_ref_sink(element)) : nullptr);
}

// Connects a GObject signal whose handler receives a heap QPointer to `owner` as user data.
// GLib frees that pointer once the handler is disconnected and no emission is running, so a
// handler on a streaming thread never sees it freed. The handler may copy the QPointer (its
// tracking block outlives every copy) but dereferences it only on the main thread.
template <typename Owner>
gulong connectGuarded(gpointer instance, const char *signal, GCallback handler, Owner *owner)
{
    return g_signal_connect_data(
        instance, signal, handler, new QPointer<Owner>(owner),
        [](gpointer data, GClosure *) { delete static_cast<QPointer<Owner> *>(data); }, GConnectFlags(0));
}

} // namespace platform::gst_rtc
