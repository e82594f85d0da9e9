#pragma once

#include "Platform/WebRTC/GstHandles.h"
#include "Platform/WebRTC/RTCTypes.h"

namespace platform {

namespace gst_rtc {
// Makes `payloader` write the MID header extension (`id`, `mid`) into every packet: a viewer that
// routes by it finds the section without knowing the SSRC. False when the extension is missing.
bool addMidExtension(GstElement *payloader, int id, const QString &mid);
} // namespace gst_rtc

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
    // The SSRC the payloader sends under, which the offers name; before startEncoder.
    virtual void setSsrc(quint32 ssrc) = 0;
    // The MID header extension the answer accepted, with the section's mid; before startEncoder.
    virtual void setMidExtension(int id, const QString &mid) = 0;
    // The playout-delay header extension's id, when the answer accepted it; before startEncoder.
    virtual void setPlayoutDelayExtension(int) {}
    // What startEncoder chose where the answer left a choice, for the log; empty otherwise.
    virtual QString encoderChoice() const { return {}; }
    // No more media goes in; the elements stay with the pipeline.
    virtual void stop() = 0;
};

} // namespace platform
