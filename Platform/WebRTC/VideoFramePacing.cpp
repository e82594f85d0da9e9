#include "Platform/WebRTC/VideoFramePacing.h"

#include <algorithm>

namespace platform {

std::int64_t FrameTimestamper::stamp(std::optional<std::int64_t> grabbedNs, std::int64_t nowNs)
{
    std::int64_t at = nowNs;
    if (grabbedNs && *grabbedNs <= nowNs && *grabbedNs >= nowNs - OldestGrabNs) {
        at = *grabbedNs;
    }
    at = std::max<std::int64_t>(at, 0);
    if (m_last && at < *m_last + MinimumStepNs) {
        at = *m_last + MinimumStepNs;
    }
    m_last = at;
    return at;
}

void FrameRateGate::setRate(int fps)
{
    const std::int64_t interval = fps > 0 ? 1'000'000'000 / fps : 0;
    if (interval != m_intervalNs) {
        m_intervalNs = interval;
        m_nextDueNs.reset();
    }
}

bool FrameRateGate::admit(std::int64_t timestampNs)
{
    if (m_intervalNs <= 0) {
        return true;
    }
    if (m_nextDueNs) {
        const std::int64_t early = *m_nextDueNs - timestampNs;
        if (early > m_intervalNs / 4 && early <= 2 * m_intervalNs) {
            return false;
        }
        // On the grid while frames keep up with it, never closer than half an interval.
        if (early > -m_intervalNs && early <= m_intervalNs / 4) {
            *m_nextDueNs = std::max(*m_nextDueNs + m_intervalNs, timestampNs + m_intervalNs / 2);
            return true;
        }
    }
    // The first frame, one late by more than an interval, or one from before a clock jump back:
    // a new grid from it.
    m_nextDueNs = timestampNs + m_intervalNs;
    return true;
}

} // namespace platform
