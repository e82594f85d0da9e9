#pragma once

#include "Platform/WebRTC/GstHandles.h"
#include "Platform/WebRTC/GstRTCMedia.h"
#include "Platform/WebRTC/GstRTCMapping.h"
#include "Platform/WebRTC/GstRTCStatistics.h"
#include "Platform/WebRTC/GstSendChain.h"
#include "Platform/WebRTC/RTCTypes.h"
#include "Platform/WebRTC/SendRateController.h"
#include "Platform/WebRTC/VideoFramePacing.h"

#include <QElapsedTimer>
#include <QTimer>
#include <gst/video/video.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

// appsrc ! videoconvert ! videoscale ! capsfilter ! queue, then, once an answer has chosen the
// codec, x264enc ! h264parse ! rtph264pay or vp8enc ! rtpvp8pay into webrtcbin.sink_N. Fed by
// the track's source. Built and configured on the main thread; frames arrive on the capture
// thread through the source and are dropped until the encoder runs.
//
// The source paces frames at the capture rate, so the chain passes each one on as it comes: at
// a constant frame rate in the caps (x264 holds every frame until the next one arrives when the
// rate is variable), stamped with its grab time, in the encoder's own pixel format where
// capture already made it (NV12 into x264) so that videoconvert and videoscale only work when
// the picture is scaled down or comes as BGRA for H.264. VP8 gets I420 in the colours VP8
// decoders assume, converted as the frame is pushed. Otherwise a frame whose owner shares its
// storage is not copied at all: the pipeline holds the capture buffer itself until the encoder
// is done with it.
//
// Once encoding, the chain reads the viewer's receiver reports from webrtcbin every second and
// lets its SendRateController set the encoder's bitrate, and under lasting congestion the frame
// rate and size, within the encoding's limits.
class GstVideoSendChain : public GstSendChain, public GstRTCVideoSource::Sink {
public:
    // Null when an element is missing or the chain cannot be linked to webrtcbin.
    static std::unique_ptr<GstVideoSendChain> create(GstElement *pipeline, GstElement *webrtcbin,
                                                     std::shared_ptr<GstRTCVideoTrack> track);
    ~GstVideoSendChain() override;

    // Main thread. The chain feeding this webrtcbin sink pad, while it exists.
    static GstVideoSendChain *fromWebrtcPad(GstPad *pad);

    GstWebRTCRTPTransceiver *transceiver() const override { return m_transceiver.get(); }
    // Main thread. Builds the encoder and payloader for the negotiated codec (H.264 or VP8) with
    // its payload type; false for a codec this chain cannot send. Once per chain.
    bool startEncoder(const RTCRtpCodecParameters &codec) override;
    // Main thread. Active flag, bitrate floor and ceiling at once; frame rate and scale-down
    // from the next frame.
    void applyEncoding(const RTCRtpEncodingParameters &encoding) override;
    // Main thread. Absent means balanced.
    void setDegradationPreference(std::optional<RTCDegradationPreference> preference) override;
    // Main thread. Asks the encoder for a key frame.
    void requestKeyFrame() override;
    // Main thread. No more frames go in; the elements stay with the pipeline.
    void stop() override;
    // Main thread, before startEncoder.
    void setSsrc(quint32 ssrc) override { m_ssrc = ssrc; }
    void setMidExtension(int id, const QString &mid) override { m_midExtension = std::pair{id, mid}; }
    void setPlayoutDelayExtension(int id) override { m_playoutDelayExtension = id; }
    QString encoderChoice() const override { return m_encoderChoice; }
    // Main thread. What the chain measured, for the sender's statistics.
    gst_rtc::VideoSenderStatistics statistics() const;

    void pushFrame(const RTCVideoFrame &frame, const std::optional<GstRTCVideoSource::Format> &format) override;

    // Counted on the streaming threads by pad probes around the encoder and the payloader. The
    // probes share ownership: the elements, and so the probes, outlive the chain.
    struct Counters;

private:
    GstVideoSendChain() = default;
    void updateOutput(const std::optional<GstRTCVideoSource::Format> &format, QSize frameSize);
    // Capture thread. The pipeline's running time now, with the clock's offset from the
    // monotonic clock of grab timestamps; nothing while the pipeline has no clock.
    struct RunningTime {
        std::int64_t nowNs = 0;
        std::int64_t monotonicToRunningNs = 0;
    };
    std::optional<RunningTime> runningTime() const;
    void installProbes(GstElement *encoder, GstElement *payloader);
    // The transceiver's one codec preference once the stream runs: the picked H.264 profile at
    // the offered level, what the stream says after the payloader.
    void setH264Preference(const gst_rtc::H264ProfileInfo &profile);
    // The levels x264 may choose from, the first preferred: the caps after the encoder.
    // m_encodingMutex held.
    void setH264Levels(const QList<int> &levelIdcs);
    // Capture thread, m_lastFrameMutex held. Keeps the buffer as the last picture and, once
    // encoding, stamps it with its grab time and sends it; takes the buffer.
    void pushBuffer(const RTCVideoFrame &frame, GstBuffer *buffer);
    SendRateLimits currentLimits() const;
    void updateLimits();
    void onFeedbackTimer();
    // Main thread. Sends the last picture again: when the encoder starts, when the viewer asks for
    // a key frame, and once a second while capture brings nothing new.
    void repeatLastFrame();
    void applyController();

    std::shared_ptr<GstRTCVideoTrack> m_track;
    gst_rtc::ElementPtr m_appsrc;
    GstElement *m_pipeline = nullptr;  // the connection's, which outlives the chain's use of it
    GstElement *m_webrtcbin = nullptr; // the same
    gst_rtc::ElementPtr m_scaleCaps;
    gst_rtc::ElementPtr m_queue;
    gst_rtc::ElementPtr m_encoder; // null until startEncoder()
    std::optional<quint32> m_ssrc;
    QString m_encoderChoice;
    std::optional<std::pair<int, QString>> m_midExtension;
    std::optional<int> m_playoutDelayExtension;
    std::atomic<bool> m_isVp8{false}; // set before m_encoderRunning
    std::atomic<bool> m_encoderRunning{false};
    std::atomic<bool> m_active{true}; // the encoding's isActive: an inactive one sends nothing
    gst_rtc::RequestPadPtr m_webrtcPad; // given back to webrtcbin with the chain
    gst_rtc::TransceiverPtr m_transceiver;
    bool m_attached = false;
    std::shared_ptr<Counters> m_counters;

    // Main thread: the encoding's limits and the controller that works within them.
    std::optional<int> m_maxBitrateBps;
    std::optional<int> m_minBitrateBps;
    std::optional<int> m_encodingMaxFramerate;
    std::optional<RTCDegradationPreference> m_preference;
    int m_encoderDefaultBps = 2'000'000; // the ceiling when the encoding sets none
    SendRateController m_controller;
    std::optional<int> m_appliedBitrateBps;
    std::optional<ReceiverReportCounters> m_lastReport;
    QElapsedTimer m_sinceFeedback;
    std::optional<quint64> m_framesAtTick;
    QElapsedTimer m_sinceTick;
    std::optional<double> m_framesPerSecond;
    std::unique_ptr<QTimer> m_feedbackTimer; // runs while encoding; dies with the chain

    // Capture thread only (the source serialises pushFrame).
    GstVideoInfo m_info{};
    bool m_hasInfo = false;
    std::optional<GstRTCVideoSource::Format> m_lastFormat;
    int m_outputFps = 0; // the caps' frame rate
    FrameRateGate m_rateGate; // only for a limit below the capture rate

    // Written on the main thread, read on the capture thread.
    std::mutex m_encodingMutex;
    struct BufferUnref {
        void operator()(GstBuffer *buffer) const { gst_buffer_unref(buffer); }
    };
    std::mutex m_lastFrameMutex;
    std::unique_ptr<GstBuffer, BufferUnref> m_lastFrame; // guarded by m_lastFrameMutex
    FrameTimestamper m_timestamps;                       // guarded by m_lastFrameMutex
    std::vector<std::uint8_t> m_vp8Band;                 // guarded by m_lastFrameMutex: RGB rows on their way to VP8's I420
    std::atomic<bool> m_framePushedSinceTick{false};
    std::optional<double> m_scaleDownBy;
    std::optional<int> m_maxFramerate;
    // Guarded by m_encodingMutex: the H.264 profile the viewer picked, the level its stream is
    // told to name, and the bitrate ceiling that level must hold.
    std::optional<gst_rtc::H264ProfileInfo> m_h264Profile;
    std::optional<int> m_h264LevelIdc;
    gst_rtc::ElementPtr m_h264ProfileCaps; // the capsfilter after x264
    qint64 m_bitrateCeilingBps = 0;
    double m_controllerScaleDownBy = 1.0;
    std::optional<int> m_controllerMaxFramerate;
    std::atomic<bool> m_outputDirty{true};
};

} // namespace platform
