#pragma once

#include "Platform/WebRTC/RTCMediaSource.h"
#include "Platform/WebRTC/RTCMediaStreamTrack.h"
#include "Platform/WebRTC/RTCPeerConnection.h"
#include "Platform/WebRTC/RTCTypes.h"

#include <memory>

namespace platform {

// Makes every WebRTC object of one session. Main thread only.
class RTCPeerConnectionFactory {
public:
    virtual ~RTCPeerConnectionFactory() = default;

    // What this engine can really send, in its own order of preference; the session's media
    // policy reorders them into the transceiver's codec preferences.
    virtual RTCRtpCapabilities rtpReceiverCapabilities(RTCRtpMediaType kind) const = 0;

    // Absent on failure (no WebRTC engine installed, bad configuration).
    virtual std::shared_ptr<RTCPeerConnection> peerConnection(RTCConfiguration configuration,
                                                              RTCMediaConstraints constraints) = 0;

    // `isScreencast` tunes the encoder for screen content.
    virtual std::shared_ptr<RTCVideoSource> videoSource(bool isScreencast) = 0;
    virtual std::shared_ptr<RTCVideoTrack> videoTrack(std::shared_ptr<RTCVideoSource> source, QString trackId) = 0;
    virtual std::shared_ptr<RTCAudioSource> audioSource(RTCMediaConstraints constraints) = 0;
    virtual std::shared_ptr<RTCAudioTrack> audioTrack(std::shared_ptr<RTCAudioSource> source, QString trackId) = 0;
    std::shared_ptr<RTCMediaStream> mediaStream(QString streamId)
    {
        return std::make_shared<RTCMediaStream>(std::move(streamId));
    }
};

// The engine as a whole: what a session starts from. Main thread only.
class RTCLibrary {
public:
    virtual ~RTCLibrary() = default;

    // Prepares TLS for DTLS; cheap to call before each session. False when it cannot.
    virtual bool initializeSSL() = 0;
    // A new factory with the default codecs; absent when the engine is unavailable.
    virtual std::shared_ptr<RTCPeerConnectionFactory> makeFactory() = 0;
};

} // namespace platform
