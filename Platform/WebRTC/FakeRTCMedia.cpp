/*
 * Records what the fake video source receives, under its mutex. Fake senders and transceivers
 * accept settings or refuse them, as the test scripted.
 */
#include "Platform/WebRTC/FakeRTCMedia.h"

#include <utility>

namespace platform {

void FakeRTCVideoSource::adaptOutputFormat(int width, int height, int fps)
{
    m_format = Format{width, height, fps};
}

void FakeRTCVideoSource::capture(const RTCVideoFrame &frame)
{
    // Invalid frames are neither counted nor kept.
    if (!frame.isValid()) {
        return;
    }
    std::lock_guard lock(m_mutex);
    ++m_frames;
    RTCVideoFrame kept = frame;
    // Plane pointers are cleared along with the storage, so the kept copy points at no pixels of
    // the caller's.
    kept.planes = {};
    kept.storage.reset(); // a capture stream gets its buffer back as soon as capture() returns
    m_last = kept;
}

int FakeRTCVideoSource::frameCount() const
{
    std::lock_guard lock(m_mutex);
    return m_frames;
}

std::optional<RTCVideoFrame> FakeRTCVideoSource::lastFrame() const
{
    std::lock_guard lock(m_mutex);
    return m_last;
}

Expected<void, Error> FakeRTCRtpSender::setParameters(RTCRtpParameters parameters)
{
    if (m_setParametersError) {
        // An error from failNextSetParameters fails one call only: exchange clears it, and that
        // call adds nothing to appliedParameters.
        return Unexpected{*std::exchange(m_setParametersError, std::nullopt)};
    }
    m_parameters.encodings = parameters.encodings;
    m_parameters.degradationPreference = parameters.degradationPreference;
    m_applied.push_back(m_parameters);
    return {};
}

Expected<void, Error> FakeRTCRtpTransceiver::setCodecPreferences(QList<RTCRtpCodecCapability> codecs)
{
    if (m_preferencesError) {
        // Unlike the sender's error, this one stays set, so every later call fails.
        return Unexpected{*m_preferencesError};
    }
    m_preferences = std::move(codecs);
    return {};
}

} // namespace platform
