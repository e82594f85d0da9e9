#pragma once

#include "Platform/Display/CaptureStream.h"
#include "Platform/WebRTC/RTCVideoFrame.h"

#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <optional>

namespace vono {

// What the capture service counts on the frame path; all zero, and the last diagnostics line in
// the distant past, after every capture start.
struct CaptureCounters {
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

    qint64 receivedSampleCount = 0;
    qint64 forwardedFrameCount = 0;
    qint64 droppedAttachmentCount = 0;
    qint64 droppedPixelBufferCount = 0;
    std::map<qint64, qint64> droppedStatusCounts; // frame status -> samples dropped with it
    TimePoint lastCaptureDiagnosticLog = TimePoint::min();
};

// The sample receiver of one capture stream. It runs on the stream's sample queue and only
// hands each sample on; the handler posts it to the main thread, where the capture service
// counts it and feeds the video source. The stream holds it through its sample handler, so it
// lives as long as the stream.
class FrameOutput {
public:
    using Handler = std::function<void(platform::CaptureSample)>;

    explicit FrameOutput(Handler handler);

    // Sample queue.
    void receive(platform::CaptureSample sample) const;

    // The sample's frame status number, or nothing when the stream reported one we do not know.
    static std::optional<qint64> frameStatus(const platform::CaptureSample &sample);
    // Most significant byte first; bytes outside printable ASCII become ".".
    static QString fourCC(quint32 code);
    // Mean brightness of at most 9 x 9 sampled pixels: the luma plane of a planar buffer, or
    // Rec. 709 weights over BGRA. Nothing for an empty buffer or another packed format.
    static std::optional<double> averageLuma(const platform::PixelBuffer &buffer);
    // The buffer as the video source takes it, borrowing its planes; nothing for a format the
    // source cannot read.
    static std::optional<platform::RTCVideoFrame> videoFrame(const platform::PixelBuffer &buffer,
                                                             qint64 timestampNs);
    // The "Capture frames ..." diagnostics line.
    static QString diagnosticsLine(const CaptureCounters &counters,
                                   const platform::PixelBuffer *buffer,
                                   std::optional<double> averageLuma);

private:
    Handler m_handler;
};

} // namespace vono
