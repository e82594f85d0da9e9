#include "Platform/WebRTC/PlayoutDelayExtension.h"

#include <cstring>

// Three bytes: a 12-bit minimum and a 12-bit maximum delay, in units of 10 ms. GStreamer 1.22
// has no element for this extension, so the engine registers its own type.
namespace {

constexpr gsize PayloadSize = 3;

GstRTPHeaderExtensionFlags supportedFlags(GstRTPHeaderExtension *)
{
    return GstRTPHeaderExtensionFlags(GST_RTP_HEADER_EXTENSION_ONE_BYTE | GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize maxSize(GstRTPHeaderExtension *, const GstBuffer *)
{
    return PayloadSize;
}

gssize write(GstRTPHeaderExtension *, const GstBuffer *, GstRTPHeaderExtensionFlags, GstBuffer *, guint8 *data, gsize size)
{
    if (size < PayloadSize) {
        return -1;
    }
    std::memset(data, 0, PayloadSize); // minimum 0, maximum 0
    return gssize(PayloadSize);
}

gboolean read(GstRTPHeaderExtension *, GstRTPHeaderExtensionFlags, const guint8 *, gsize, GstBuffer *)
{
    return TRUE; // this engine only sends
}

gboolean setCapsFromAttributes(GstRTPHeaderExtension *extension, GstCaps *caps)
{
    return gst_rtp_header_extension_set_caps_from_attributes_helper(extension, caps, "");
}

void classInit(gpointer klass, gpointer)
{
    auto *extension = static_cast<GstRTPHeaderExtensionClass *>(klass);
    extension->get_supported_flags = supportedFlags;
    extension->get_max_size = maxSize;
    extension->write = write;
    extension->read = read;
    extension->set_caps_from_attributes = setCapsFromAttributes;
    gst_element_class_set_static_metadata(static_cast<GstElementClass *>(klass), "Playout delay RTP header extension",
                                          "Network/Extension/RTPHeader", "Asks the receiver to render each frame at once",
                                          "the platform's WebRTC layer");
    gst_rtp_header_extension_class_set_uri(extension, platform::gst_rtc::PlayoutDelayExtensionUri);
}

GType playoutDelayExtensionType()
{
    // Registered once per process; no instance or class data beyond the base's.
    static const GType type =
        g_type_register_static_simple(GST_TYPE_RTP_HEADER_EXTENSION, "PlatformPlayoutDelayExtension",
                                      sizeof(GstRTPHeaderExtensionClass), classInit, sizeof(GstRTPHeaderExtension),
                                      nullptr, GTypeFlags(0));
    return type;
}

} // namespace

namespace platform::gst_rtc {

GstRTPHeaderExtension *newPlayoutDelayExtension(int id)
{
    auto *extension = static_cast<GstRTPHeaderExtension *>(
        g_object_new(playoutDelayExtensionType(), nullptr));
    gst_object_ref_sink(extension);
    gst_rtp_header_extension_set_id(extension, guint(id));
    return extension;
}

} // namespace platform::gst_rtc
