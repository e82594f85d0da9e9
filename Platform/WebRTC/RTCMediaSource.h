#pragma once

#include "Platform/WebRTC/RTCVideoFrame.h"

#include <memory>
#include <utility>

namespace platform {

// The screen video source of a session. Capture calls capture() on its own thread; everything
// else is main thread only.
class RTCVideoSource {
public:
    virtual ~RTCVideoSource() = default;

    // Frames larger than width x height are scaled down to fit, keeping their aspect ratio, and
    // at most `fps` frames per second go on to the encoder.
    virtual void adaptOutputFormat(int width, int height, int fps) = 0;

    // Any thread. Copies the frame; an invalid frame is dropped.
    virtual void capture(const RTCVideoFrame &frame) = 0;
};

// What capture holds to feed a source: it is made with the source as its receiver and only
// forwards, so capture never needs to know the engine behind the source.
class RTCVideoCapturer {
public:
    explicit RTCVideoCapturer(std::shared_ptr<RTCVideoSource> receiver) : m_receiver(std::move(receiver)) {}

    // Any thread.
    void capture(const RTCVideoFrame &frame) const
    {
        if (m_receiver) {
            m_receiver->capture(frame);
        }
    }
    const std::shared_ptr<RTCVideoSource> &receiver() const { return m_receiver; }

private:
    std::shared_ptr<RTCVideoSource> m_receiver;
};

// The host microphone. The engine opens the device itself once a track of it is sent.
class RTCAudioSource {
public:
    virtual ~RTCAudioSource() = default;
};

} // namespace platform
