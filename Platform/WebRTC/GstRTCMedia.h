#pragma once

#include "Platform/WebRTC/GstRTCVideoSource.h"
#include "Platform/WebRTC/RTCMediaStreamTrack.h"

#include <atomic>
#include <memory>

namespace platform {

// Tracks of the GStreamer engine. `enabled` is read by the send chain on the capture thread.
class GstRTCVideoTrack : public RTCVideoTrack {
public:
    GstRTCVideoTrack(std::shared_ptr<GstRTCVideoSource> source, QString trackId)
        : m_source(std::move(source)), m_trackId(std::move(trackId)) {}

    QString trackId() const override { return m_trackId; }
    bool isEnabled() const override { return m_enabled.load(); }
    void setEnabled(bool enabled) override { m_enabled.store(enabled); }
    std::shared_ptr<RTCVideoSource> source() const override { return m_source; }
    const std::shared_ptr<GstRTCVideoSource> &gstSource() const { return m_source; }

private:
    std::shared_ptr<GstRTCVideoSource> m_source;
    QString m_trackId;
    std::atomic<bool> m_enabled{true};
};

// The microphone (pulsesrc) is opened by the send chain of an audio transceiver.
class GstRTCAudioSource : public RTCAudioSource {};

class GstRTCAudioTrack : public RTCAudioTrack {
public:
    GstRTCAudioTrack(std::shared_ptr<RTCAudioSource> source, QString trackId)
        : m_source(std::move(source)), m_trackId(std::move(trackId)) {}

    QString trackId() const override { return m_trackId; }
    bool isEnabled() const override { return m_enabled.load(); }
    void setEnabled(bool enabled) override { m_enabled.store(enabled); }
    std::shared_ptr<RTCAudioSource> source() const override { return m_source; }

private:
    std::shared_ptr<RTCAudioSource> m_source;
    QString m_trackId;
    std::atomic<bool> m_enabled{true};
};

} // namespace platform
