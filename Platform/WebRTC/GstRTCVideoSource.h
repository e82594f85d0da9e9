#pragma once

#include "Platform/WebRTC/RTCMediaSource.h"

#include <mutex>
#include <optional>
#include <vector>

namespace platform {

// The screen source: it hands each captured frame to the send chains that carry it. Chains
// attach and detach on the main thread; capture() runs on the capture thread; the mutex keeps a
// chain from going away while a frame is being pushed into it.
class GstRTCVideoSource : public RTCVideoSource {
public:
    struct Format {
        int width = 0;
        int height = 0;
        int fps = 0;
    };
    class Sink {
    public:
        virtual ~Sink() = default;
        // Called with the source's lock held, on the capture thread: no calls back into the source.
        virtual void pushFrame(const RTCVideoFrame &frame, const std::optional<Format> &format) = 0;
    };

    explicit GstRTCVideoSource(bool isScreencast) : m_isScreencast(isScreencast) {}

    void adaptOutputFormat(int width, int height, int fps) override;
    void capture(const RTCVideoFrame &frame) override;

    bool isScreencast() const { return m_isScreencast; }
    std::optional<Format> outputFormat() const;
    void attach(Sink *sink);
    void detach(Sink *sink);

private:
    const bool m_isScreencast;
    mutable std::mutex m_mutex;
    std::optional<Format> m_format;
    std::vector<Sink *> m_sinks;
};

} // namespace platform
