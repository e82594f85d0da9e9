#pragma once

#include "Platform/WebRTC/GstHandles.h"
#include "Platform/WebRTC/RTCTypes.h"

namespace platform {

// The elements that carry one track into one webrtcbin sink pad. Main thread only.
class GstSendChain {
public:
    virtual ~GstSendChain() = default;

    virtual GstWebRTCRTPTransceiver *transceiver() const = 0;
    // Sets the chain up for the codec an answer chose, with its payload type; false for a
    // codec it cannot send. The first call decides; later ones keep that codec.
    virtual bool startEncoder(const RTCRtpCodecParameters &codec) = 0;
    virtual void applyEncoding(const RTCRtpEncodingParameters &encoding) = 0;
    // What the chain may give up under congestion besides bitrate; set before applyEncoding.
    virtual void setDegradationPreference(std::optional<RTCDegradationPreference>) {}
    virtual void requestKeyFrame() {}
    // No more media goes in; the elements stay with the pipeline.
    virtual void stop() = 0;
};

} // namespace platform
