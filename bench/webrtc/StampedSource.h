#pragma once

#include "Platform/WebRTC/RTCMediaSource.h"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// Sits between the capture service and the engine's video source when the benchmark captures
// the real screen: reads the painter's stamp back from each captured frame and records, per
// frame, how long after painting it was grabbed (the frame's own timestamp) and handed to the
// engine, before passing it on untouched.
class StampedSource : public platform::RTCVideoSource {
public:
    StampedSource(std::shared_ptr<platform::RTCVideoSource> inner, int stampBits, int stampBlock)
        : m_inner(std::move(inner)), m_bits(stampBits), m_block(stampBlock)
    {
    }

    void adaptOutputFormat(int width, int height, int fps) override
    {
        m_fps = fps;
        m_inner->adaptOutputFormat(width, height, fps);
    }
    void capture(const platform::RTCVideoFrame &frame) override;

    struct Stages {
        std::vector<double> paintedToGrabMs;
        std::vector<double> paintedToEngineMs;
        std::vector<double> insideEngineCallMs; // RTCVideoSource::capture() of the engine
        long long unread = 0;
        // Frames whose stamp was the one before (the same picture handed over twice), and the
        // painter's frames between two stamps that never reached the engine (from the stamps'
        // step over the painter's interval: frames it did not paint count too).
        long long repeats = 0;
        long long skipped = 0;
    };
    // Takes what was recorded since the last call.
    Stages take();

private:
    std::shared_ptr<platform::RTCVideoSource> m_inner;
    int m_bits;
    int m_block;
    int m_fps = 0;
    std::optional<std::uint32_t> m_lastStamp;
    std::mutex m_mutex;
    Stages m_stages;
};
