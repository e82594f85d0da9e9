/*
 * Builds the GStreamer engine's factory and library. GStreamer is initialised at most once per
 * process, and every caller shares that result. A factory is handed out only when every entry in
 * RequiredElements has a registry factory. The factory gives each connection a copy of its options
 * and builds sources and tracks of this engine's own types. prepare() loads plugins and makes one
 * DTLS decoder on a background thread, and the library's destructor joins that thread.
 */
#include "Platform/WebRTC/GstRTCPeerConnectionFactory.h"

#include "Platform/WebRTC/GstRTCMapping.h"
#include "Platform/WebRTC/GstRTCMedia.h"

#include <mutex>

namespace platform {

namespace {

// call_once runs gst_init_check a single time even if prepare()'s thread and the main thread race
// to get here; a failed initialisation is remembered and never retried.
bool initializeGStreamer()
{
    static std::once_flag once;
    static bool initialized = false;
    std::call_once(once, [] { initialized = gst_init_check(nullptr, nullptr, nullptr); });
    return initialized;
}

// What a session cannot run without, then what else it makes (the audio chain's elements and the
// DTLS decoder webrtcbin makes inside).
constexpr const char *RequiredElements[] = {"webrtcbin", "nicesrc", "dtlssrtpenc", "sctpenc", "appsrc", "videoconvert",
                                            "videoscale", "x264enc", "h264parse", "rtph264pay", "capssetter", "vp8enc", "rtpvp8pay"};
// prepare() loads these, but missingElements() does not check them, so their absence never blocks
// a factory.
constexpr const char *OtherSessionElements[] = {"nicesink", "dtlssrtpdec", "sctpdec", "queue", "capsfilter", "valve",
                                                "volume", "audioconvert", "audioresample", "opusenc", "rtpopuspay"};

// Finding a factory does not load its plugin; gst_plugin_feature_load does, and its new reference
// is dropped at once. Names with no factory are skipped silently.
void loadPlugin(const char *element)
{
    if (GstElementFactory *factory = gst_element_factory_find(element)) {
        if (GstPluginFeature *loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory))) {
            gst_object_unref(loaded);
        }
        gst_object_unref(factory);
    }
}

} // namespace

RTCRtpCapabilities GstRTCPeerConnectionFactory::rtpReceiverCapabilities(RTCRtpMediaType kind) const
{
    // Only video has receive codecs listed, taken from the sendable list; audio gets an empty
    // list.
    return RTCRtpCapabilities{kind == RTCRtpMediaType::Video ? gst_rtc::sendableVideoCodecs() : QList<RTCRtpCodecCapability>{}};
}

std::shared_ptr<RTCPeerConnection> GstRTCPeerConnectionFactory::peerConnection(RTCConfiguration configuration,
                                                                               RTCMediaConstraints)
{
    // The constraints are not used; the result is null when create() cannot build a webrtcbin
    // pipeline.
    return GstRTCPeerConnection::create(configuration, m_options);
}

std::shared_ptr<RTCVideoSource> GstRTCPeerConnectionFactory::videoSource(bool isScreencast)
{
    return std::make_shared<GstRTCVideoSource>(isScreencast);
}

std::shared_ptr<RTCVideoTrack> GstRTCPeerConnectionFactory::videoTrack(std::shared_ptr<RTCVideoSource> source,
                                                                       QString trackId)
{
    auto gstSource = std::dynamic_pointer_cast<GstRTCVideoSource>(source);
    if (!gstSource) {
        return nullptr; // a source of another engine cannot feed this one
    }
    return std::make_shared<GstRTCVideoTrack>(std::move(gstSource), std::move(trackId));
}

std::shared_ptr<RTCAudioSource> GstRTCPeerConnectionFactory::audioSource(RTCMediaConstraints)
{
    return std::make_shared<GstRTCAudioSource>();
}

std::shared_ptr<RTCAudioTrack> GstRTCPeerConnectionFactory::audioTrack(std::shared_ptr<RTCAudioSource> source,
                                                                       QString trackId)
{
    return std::make_shared<GstRTCAudioTrack>(std::move(source), std::move(trackId));
}

bool GstRTCLibrary::initializeSSL()
{
    return initializeGStreamer() && missingElements().isEmpty();
}

GstRTCLibrary::~GstRTCLibrary()
{
    if (m_preparation.joinable()) {
        m_preparation.join();
    }
}

void GstRTCLibrary::prepare()
{
    // A joinable thread means prepare() already ran. The thread is joined only in the destructor,
    // so a second call does nothing.
    if (m_preparation.joinable()) {
        return;
    }
    // Only the element name is captured, by value, so the thread reads none of the library's
    // members.
    m_preparation = std::thread([audioSource = m_options.audioSourceElement] {
        if (!initializeGStreamer()) {
            return;
        }
        for (const char *name : RequiredElements) {
            loadPlugin(name);
        }
        for (const char *name : OtherSessionElements) {
            loadPlugin(name);
        }
        loadPlugin(audioSource.constData());
        // Every DTLS decoder without a certificate of its own shares the one the first makes,
        // for the life of the process.
        if (GstElement *dtls = gst_element_factory_make("dtlsdec", nullptr)) {
            // ref_sink takes the floating reference and unref destroys the element; the
            // certificate it made outlives it.
            gst_object_unref(gst_object_ref_sink(dtls));
        }
    });
}

std::shared_ptr<RTCPeerConnectionFactory> GstRTCLibrary::makeFactory()
{
    if (!initializeGStreamer() || !missingElements().isEmpty()) {
        return nullptr;
    }
    return std::make_shared<GstRTCPeerConnectionFactory>(m_options);
}

QStringList GstRTCLibrary::missingElements()
{
    QStringList missing;
    // Without GStreamer no element can be looked up, so the single entry "gstreamer" stands for
    // all of them.
    if (!initializeGStreamer()) {
        return {QStringLiteral("gstreamer")};
    }
    for (const char *name : RequiredElements) {
        if (GstElementFactory *factory = gst_element_factory_find(name)) {
            gst_object_unref(factory);
        } else {
            missing.append(QString::fromLatin1(name));
        }
    }
    return missing;
}

} // namespace platform
