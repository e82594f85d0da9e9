#include "Platform/WebRTC/GstRTCPeerConnectionFactory.h"

#include "Platform/WebRTC/GstRTCMapping.h"
#include "Platform/WebRTC/GstRTCMedia.h"

#include <mutex>

namespace platform {

namespace {

bool initializeGStreamer()
{
    static std::once_flag once;
    static bool initialized = false;
    std::call_once(once, [] { initialized = gst_init_check(nullptr, nullptr, nullptr); });
    return initialized;
}

} // namespace

RTCRtpCapabilities GstRTCPeerConnectionFactory::rtpReceiverCapabilities(RTCRtpMediaType kind) const
{
    return RTCRtpCapabilities{kind == RTCRtpMediaType::Video ? gst_rtc::sendableVideoCodecs() : QList<RTCRtpCodecCapability>{}};
}

std::shared_ptr<RTCPeerConnection> GstRTCPeerConnectionFactory::peerConnection(RTCConfiguration configuration,
                                                                               RTCMediaConstraints)
{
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
    if (!initializeGStreamer()) {
        return {QStringLiteral("gstreamer")};
    }
    for (const char *name : {"webrtcbin", "nicesrc", "dtlssrtpenc", "sctpenc", "appsrc", "videoconvert",
                             "videoscale", "x264enc", "h264parse", "rtph264pay", "vp8enc", "rtpvp8pay"}) {
        if (GstElementFactory *factory = gst_element_factory_find(name)) {
            gst_object_unref(factory);
        } else {
            missing.append(QString::fromLatin1(name));
        }
    }
    return missing;
}

} // namespace platform
