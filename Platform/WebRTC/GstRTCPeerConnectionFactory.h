#pragma once

#include "Platform/WebRTC/GstRTCPeerConnection.h"
#include "Platform/WebRTC/RTCPeerConnectionFactory.h"

#include <thread>

namespace platform {

// The GStreamer engine's factory. Main thread only.
class GstRTCPeerConnectionFactory : public RTCPeerConnectionFactory {
public:
    explicit GstRTCPeerConnectionFactory(GstRTCOptions options) : m_options(options) {}

    RTCRtpCapabilities rtpReceiverCapabilities(RTCRtpMediaType kind) const override;
    std::shared_ptr<RTCPeerConnection> peerConnection(RTCConfiguration configuration,
                                                      RTCMediaConstraints constraints) override;
    std::shared_ptr<RTCVideoSource> videoSource(bool isScreencast) override;
    std::shared_ptr<RTCVideoTrack> videoTrack(std::shared_ptr<RTCVideoSource> source, QString trackId) override;
    std::shared_ptr<RTCAudioSource> audioSource(RTCMediaConstraints constraints) override;
    std::shared_ptr<RTCAudioTrack> audioTrack(std::shared_ptr<RTCAudioSource> source, QString trackId) override;

private:
    GstRTCOptions m_options;
};

// GStreamer initialised once per process; each factory shares it.
class GstRTCLibrary : public RTCLibrary {
public:
    explicit GstRTCLibrary(GstRTCOptions options = {}) : m_options(options) {}
    ~GstRTCLibrary() override; // waits for prepare()'s thread

    // Loads, on a thread of its own, what a first session would otherwise wait for: GStreamer
    // and its registry, the plugins of every element a session makes, and the process's DTLS
    // certificate (one RSA key, 130-220 ms here, made by the first DTLS element). A session that
    // starts meanwhile waits only for the part it needs. Once per library; for a host that
    // will serve sessions.
    void prepare();

    // DTLS keys and certificates are made by webrtcbin's dtls elements: true once GStreamer
    // is initialised and they are installed.
    bool initializeSSL() override;
    // Absent when GStreamer or one of webrtcbin, nice, x264enc is missing.
    std::shared_ptr<RTCPeerConnectionFactory> makeFactory() override;

    // Names of the GStreamer elements the engine needs that are not installed.
    static QStringList missingElements();

private:
    GstRTCOptions m_options;
    std::thread m_preparation;
};

} // namespace platform
