#pragma once

#include "Platform/WebRTC/GstSendChain.h"

#include <memory>

namespace platform {
class GstRTCAudioTrack;
}

namespace platform {

// <source> ! audioconvert ! audioresample ! volume ! opusenc ! rtpopuspay ! valve ! webrtcbin.sink_N.
// The source is the microphone (pulsesrc) in the application. The valve stays shut until an
// answer has chosen Opus, so nothing reaches webrtcbin before its transceiver is negotiated.
// While the track is disabled the volume mutes: silence keeps flowing, so the viewer's decoder
// and the RTP timing carry on, and the sound returns with the next buffer once enabled.
class GstAudioSendChain : public GstSendChain {
public:
    // Null when an element is missing or the chain cannot be linked to webrtcbin.
    static std::unique_ptr<GstAudioSendChain> create(GstElement *pipeline, GstElement *webrtcbin,
                                                     const QByteArray &sourceElement,
                                                     std::shared_ptr<GstRTCAudioTrack> track);

    GstWebRTCRTPTransceiver *transceiver() const override { return m_transceiver.get(); }
    bool startEncoder(const RTCRtpCodecParameters &codec) override;
    void applyEncoding(const RTCRtpEncodingParameters &encoding) override;
    void stop() override;
    void setSsrc(quint32 ssrc) override;
    void setMidExtension(int id, const QString &mid) override;

private:
    GstAudioSendChain() = default;
    void updateValve();

    gst_rtc::ElementPtr m_encoder;
    gst_rtc::ElementPtr m_pay;
    gst_rtc::ElementPtr m_valve;
    gst_rtc::RequestPadPtr m_webrtcPad; // given back to webrtcbin with the chain
    gst_rtc::TransceiverPtr m_transceiver;
    bool m_started = false;
    bool m_midExtension = false;
    bool m_active = true;
    bool m_stopped = false;
};

} // namespace platform
