#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// Presentation times of the frames going into one encoder, in the pipeline's running time (ns).
// A frame keeps the time it was grabbed, so the viewer paces frames as the screen changed, not
// as they happened to reach the pipeline; a frame without a usable grab time (repeated for a
// still screen, or stamped on another clock) takes the present. Either way times only go
// forward, by at least a millisecond: equal times would give two frames one RTP timestamp.
class FrameTimestamper {
public:
    static constexpr std::int64_t MinimumStepNs = 1'000'000;
    // A grab time older than this is not believed: it was stamped on another clock.
    static constexpr std::int64_t OldestGrabNs = 1'000'000'000;

    // `grabbedNs`: the grab in running time, if known; `nowNs`: the running time now.
    std::int64_t stamp(std::optional<std::int64_t> grabbedNs, std::int64_t nowNs);
    void reset() { m_last.reset(); }

private:
    std::optional<std::int64_t> m_last;
};

// Lets through at most `fps` frames a second by their timestamps, on a grid so that a source a
// little faster or slower than the rate, or jittering around it, loses no frame it need not: a
// frame may come a quarter interval before its due time, and a late one starts the grid anew.
class FrameRateGate {
public:
    // No limit when fps is not positive.
    void setRate(int fps);
    bool admit(std::int64_t timestampNs);

private:
    std::int64_t m_intervalNs = 0;
    std::optional<std::int64_t> m_nextDueNs;
};

} // namespace platform
