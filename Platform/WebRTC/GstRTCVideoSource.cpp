/*
 * Keeps the output format and the attached sinks under one mutex, and hands each valid captured
 * frame, with that format, to every sink.
 */
#include "Platform/WebRTC/GstRTCVideoSource.h"

#include <algorithm>

namespace platform {

void GstRTCVideoSource::adaptOutputFormat(int width, int height, int fps)
{
    std::lock_guard lock(m_mutex);
    // A zero or negative size clears the format, so sinks get none; a negative rate is stored as 0
    // (fps -5 becomes 0).
    if (width <= 0 || height <= 0) {
        m_format.reset();
        return;
    }
    m_format = Format{width, height, std::max(fps, 0)};
}

void GstRTCVideoSource::capture(const RTCVideoFrame &frame)
{
    if (!frame.isValid()) {
        return;
    }
    // Held across every push, so detach() waits until no frame is inside a sink.
    std::lock_guard lock(m_mutex);
    for (Sink *sink : m_sinks) {
        sink->pushFrame(frame, m_format);
    }
}

std::optional<GstRTCVideoSource::Format> GstRTCVideoSource::outputFormat() const
{
    std::lock_guard lock(m_mutex);
    return m_format;
}

void GstRTCVideoSource::attach(Sink *sink)
{
    std::lock_guard lock(m_mutex);
    // A sink attached twice is kept once and gets each frame only once.
    if (std::find(m_sinks.begin(), m_sinks.end(), sink) == m_sinks.end()) {
        m_sinks.push_back(sink);
    }
}

void GstRTCVideoSource::detach(Sink *sink)
{
    std::lock_guard lock(m_mutex);
    m_sinks.erase(std::remove(m_sinks.begin(), m_sinks.end(), sink), m_sinks.end());
}

} // namespace platform
