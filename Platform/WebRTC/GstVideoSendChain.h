#pragma once

#include "Platform/WebRTC/GstHandles.h"
#include "Platform/WebRTC/GstRTCMedia.h"
#include "Platform/WebRTC/GstSendChain.h"
#include "Platform/WebRTC/RTCTypes.h"

#include <gst/video/video.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

// appsrc ! videoconvert ! videoscale ! capsfilter ! queue, then, once an answer has chosen the
// codec, x264enc ! h264parse ! rtph264pay or vp8enc ! rtpvp8pay into webrtcbin.sink_N. Fed by
// the track's source. Built and configured on the main thread; frames arrive on the capture
// thread through the source and are dropped until the encoder runs.
class GstVideoSendChain : public GstSendChain, public GstRTCVideoSource::Sink {
public:
    // Null when an element is missing or the chain cannot be linked to webrtcbin.
    static std::unique_ptr<GstVideoSendChain> create(GstElement *pipeline, GstElement *webrtcbin,
                                                     std::shared_ptr<GstRTCVideoTrack> track);
    ~GstVideoSendChain() override;

    GstWebRTCRTPTransceiver *transceiver() const override { return m_transceiver.get(); }
    // Main thread. Builds the encoder and payloader for the negotiated codec (H.264 or VP8) with
    // its payload type; false for a codec this chain cannot send. Once per chain.
    bool startEncoder(const RTCRtpCodecParameters &codec) override;
    // Main thread. Active flag and maximum bitrate at once; frame rate and scale-down from the
    // next frame.
    void applyEncoding(const RTCRtpEncodingParameters &encoding) override;
    // Main thread. Asks the encoder for a key frame.
    void requestKeyFrame() override;
    // Main thread. No more frames go in; the elements stay with the pipeline.
    void stop() override;

    void pushFrame(const RTCVideoFrame &frame, const std::optional<GstRTCVideoSource::Format> &format) override;

private:
    GstVideoSendChain() = default;
    void updateOutput(const std::optional<GstRTCVideoSource::Format> &format);
    void applyBitrate();

    std::shared_ptr<GstRTCVideoTrack> m_track;
    gst_rtc::ElementPtr m_appsrc;
    GstElement *m_pipeline = nullptr; // the connection's, which outlives the chain's use of it
    gst_rtc::ElementPtr m_scaleCaps;
    gst_rtc::ElementPtr m_queue;
    gst_rtc::ElementPtr m_encoder; // null until startEncoder()
    bool m_isVp8 = false;
    std::optional<int> m_maxBitrateBps;
    std::atomic<bool> m_encoderRunning{false};
    std::atomic<bool> m_active{true}; // the encoding's isActive: an inactive one sends nothing
    gst_rtc::PadPtr m_webrtcPad;
    gst_rtc::TransceiverPtr m_transceiver;
    bool m_attached = false;

    // Capture thread only (the source serialises pushFrame).
    GstVideoInfo m_info{};
    bool m_hasInfo = false;
    std::optional<GstRTCVideoSource::Format> m_lastFormat;
    std::int64_t m_minFrameIntervalNs = 0;
    std::optional<std::int64_t> m_lastPushedNs;

    // Written on the main thread, read on the capture thread.
    std::mutex m_encodingMutex;
    std::optional<double> m_scaleDownBy;
    std::optional<int> m_maxFramerate;
    std::atomic<bool> m_outputDirty{true};
};

} // namespace platform
