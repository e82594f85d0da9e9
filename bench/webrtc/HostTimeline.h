#pragma once

#include <QJsonObject>

#include <gst/gst.h>

#include <array>
#include <atomic>
#include <memory>

// When the host's side of a session setup got where, in wall-clock ms (as the viewer's
// Date.now()): the answer applied, capture started, the video source's first buffer out, the
// encoder's first input and output, and webrtcbin's ICE and DTLS connected. The encoder and webrtcbin points are
// noted on GStreamer threads by probes and a signal that share ownership of the marks.
class HostTimeline {
public:
    enum Point { AnswerApplied, CaptureStarted, SourceOut, EncoderIn, EncoderOut, IceConnected, DtlsConnected, PointCount };
    static constexpr const char *Names[PointCount] = {"hostAnswerApplied", "hostCaptureStarted", "hostSourceOut",
                                                      "hostEncoderIn",     "hostEncoderOut",     "hostIceConnected",
                                                      "hostDtlsConnected"};

    // Main thread; the first time only.
    void mark(Point point);
    // Main thread, before the offer: watches the encoder and webrtcbin of `pipeline`.
    void watch(GstElement *pipeline);
    QJsonObject points() const;

    struct Marks {
        std::array<std::atomic<qint64>, PointCount> ms{};
        void mark(Point point);
    };

private:
    std::shared_ptr<Marks> m_marks = std::make_shared<Marks>();
};
