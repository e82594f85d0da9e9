/*
 * Reads a binary stamp from the top rows of each captured frame, passes the frame unchanged to the
 * wrapped engine source, and records per-frame timings. For each frame it records how long after
 * the painted time the frame was grabbed and handed over, and how long the inner capture() took.
 * It also counts stamps that repeat, skip or cannot be read. The mutex lets take() swap the
 * collected stages out from another thread than the one calling capture().
 */
#include "StampedSource.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>

using namespace platform;

namespace {

double wallMs()
{
    return double(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count()) /
           1000.0;
}

double monotonicMs()
{
    return double(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count()) /
           1000.0;
}

int lumaAt(const RTCVideoFrame &frame, int x, int y)
{
    if (frame.format == RTCPixelFormat::NV12) {
        // NV12: the first plane is luma, one byte per pixel.
        return frame.planes[0][std::ptrdiff_t(y) * frame.strides[0] + x];
    }
    // Otherwise four bytes per pixel; the first three are averaged as brightness and the fourth is
    // ignored.
    const std::uint8_t *pixel = frame.planes[0] + std::ptrdiff_t(y) * frame.strides[0] + std::ptrdiff_t(x) * 4;
    return (pixel[0] + pixel[1] + pixel[2]) / 3;
}

// The stamp as the viewer reads it: each bit a block over its complement.
std::optional<std::uint32_t> readStamp(const RTCVideoFrame &frame, int bits, int block)
{
    // The stamp needs `bits` blocks across and two block rows down; a smaller frame has none.
    if (bits * block > frame.width || 2 * block > frame.height) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (int bit = 0; bit < bits; ++bit) {
        const int x = bit * block + block / 2;
        const int top = lumaAt(frame, x, block / 2);
        const int bottom = lumaAt(frame, x, block + block / 2);
        // A bit reads only when its two halves differ by 96 levels or more; one unclear bit makes
        // the whole stamp unread.
        if (std::abs(top - bottom) < 96) {
            return std::nullopt;
        }
        // Most significant bit first, so the leftmost block is the top bit.
        value = value * 2 + (top > bottom ? 1 : 0);
    }
    return value;
}

double sinceStamp(double wall, std::uint32_t stamp)
{
    // The stamp is taken as wall milliseconds modulo 2^32: subtracting in 32 bits undoes the wrap,
    // and the fraction of the current millisecond is added back. For example, wall 4294967300.5
    // and stamp 1 give (4294967299 & mask) = 3, plus 0.5, which is 3.5 ms.
    const auto now = std::uint64_t(wall);
    return double((now - stamp) & 0xffffffffu) + (wall - double(now));
}

} // namespace

void StampedSource::capture(const RTCVideoFrame &frame)
{
    // Both clocks are read before the inner call, so the frame's monotonic timestamp can be mapped
    // onto the wall clock.
    const double wall = wallMs();
    const double monotonic = monotonicMs();
    const auto stamp = readStamp(frame, m_bits, m_block);
    m_inner->capture(frame);
    const double after = monotonicMs();
    std::lock_guard lock(m_mutex);
    // Recorded for every frame, whether its stamp was read or not.
    m_stages.insideEngineCallMs.push_back(after - monotonic);
    if (!stamp) {
        ++m_stages.unread;
        return;
    }
    m_stages.paintedToEngineMs.push_back(sinceStamp(wall, *stamp));
    // The skip count needs the rate from adaptOutputFormat(); at rate 0 only the last stamp is
    // updated.
    if (m_lastStamp && m_fps > 0) {
        // At 30 fps, a step of 100 ms gives floor(3 + 0.25) − 1 = 2 frames skipped; steps of 60 s
        // or more add nothing.
        const auto step = double((*stamp - *m_lastStamp) & 0xffffffffu);
        if (step == 0) {
            ++m_stages.repeats;
        } else if (step < 60'000) {
            // Steps under 1.75 intervals are one frame painted late, not a frame missing.
            m_stages.skipped += std::max(0LL, static_cast<long long>(std::floor(step * m_fps / 1000.0 + 0.25)) - 1);
        }
    }
    m_lastStamp = stamp;
    // The frame's timestamp is on the monotonic clock: moved onto the wall clock by the offset
    // between the two now.
    const double grabbedWall = wall - (monotonic - double(frame.timestampNs) / 1e6);
    m_stages.paintedToGrabMs.push_back(sinceStamp(grabbedWall, *stamp));
}

StampedSource::Stages StampedSource::take()
{
    std::lock_guard lock(m_mutex);
    // Hands over the collected stages and leaves empty ones, so each call covers only the time
    // since the previous call.
    return std::exchange(m_stages, {});
}
