/*
 * Declares test doubles for the media source, the tracks, the sender and the transceiver. Each
 * keeps what it is given in plain members for the test to read back, and the sender and
 * transceiver also accept scripted failures. The transceiver holds its sender as the fake type, so
 * a test reaches the sender's records through fakeSender() while the code under test sees only the
 * interface. Only the video source has a mutex, because its capture() may run on any thread.
 */
#pragma once

#include "Platform/WebRTC/RTCMediaSource.h"
#include "Platform/WebRTC/RTCMediaStreamTrack.h"
#include "Platform/WebRTC/RTCRtpTransceiver.h"

#include <QSize>

#include <mutex>
#include <optional>
#include <vector>

// Fakes of the media objects: they keep what they are given, for tests to read.
namespace platform {

class FakeRTCVideoSource : public RTCVideoSource {
public:
    // The last requested width, height and frame rate. The defaulted == lets a test compare a
    // whole format in one expression.
    struct Format {
        int width = 0;
        int height = 0;
        int fps = 0;
        bool operator==(const Format &) const = default;
    };

    void adaptOutputFormat(int width, int height, int fps) override;
    void capture(const RTCVideoFrame &frame) override; // any thread

    // Empty until adaptOutputFormat is first called.
    std::optional<Format> outputFormat() const { return m_format; }
    int frameCount() const;
    // Size and timestamp of the last valid frame, with its pixel format.
    std::optional<RTCVideoFrame> lastFrame() const; // the planes are not kept: null pointers

private:
    std::optional<Format> m_format;
    // Guards m_frames and m_last, which capture() writes from any thread. It is mutable so the
    // const readers can lock it.
    mutable std::mutex m_mutex;
    // Counts valid frames only.
    int m_frames = 0;
    std::optional<RTCVideoFrame> m_last;
};

// Adds nothing to RTCAudioSource: it only gives tests a concrete audio source to construct.
class FakeRTCAudioSource : public RTCAudioSource {};

// Holds its source and id. The track starts enabled, and only setEnabled changes that.
class FakeRTCVideoTrack : public RTCVideoTrack {
public:
    FakeRTCVideoTrack(std::shared_ptr<RTCVideoSource> source, QString trackId)
        : m_source(std::move(source)), m_trackId(std::move(trackId)) {}
    QString trackId() const override { return m_trackId; }
    bool isEnabled() const override { return m_enabled; }
    void setEnabled(bool enabled) override { m_enabled = enabled; }
    std::shared_ptr<RTCVideoSource> source() const override { return m_source; }

private:
    std::shared_ptr<RTCVideoSource> m_source;
    QString m_trackId;
    bool m_enabled = true;
};

// The same as the video track, for an audio source.
class FakeRTCAudioTrack : public RTCAudioTrack {
public:
    FakeRTCAudioTrack(std::shared_ptr<RTCAudioSource> source, QString trackId)
        : m_source(std::move(source)), m_trackId(std::move(trackId)) {}
    QString trackId() const override { return m_trackId; }
    bool isEnabled() const override { return m_enabled; }
    void setEnabled(bool enabled) override { m_enabled = enabled; }
    std::shared_ptr<RTCAudioSource> source() const override { return m_source; }

private:
    std::shared_ptr<RTCAudioSource> m_source;
    QString m_trackId;
    bool m_enabled = true;
};

// Holds a single RTCRtpParameters: the test sets its codecs, setParameters sets its encodings and
// degradation preference, and parameters() returns all of it.
class FakeRTCRtpSender : public RTCRtpSender {
public:
    FakeRTCRtpSender(QString senderId, std::shared_ptr<RTCMediaStreamTrack> track)
        : m_senderId(std::move(senderId)), m_track(std::move(track)) {}

    QString senderId() const override { return m_senderId; }
    RTCRtpParameters parameters() const override { return m_parameters; }
    // Stores the encodings and degradation preference; the codecs stay those set by the test.
    Expected<void, Error> setParameters(RTCRtpParameters parameters) override;
    std::shared_ptr<RTCMediaStreamTrack> track() const override { return m_track; }

    // Scripting.
    void setNegotiatedCodecs(QList<RTCRtpCodecParameters> codecs) { m_parameters.codecs = std::move(codecs); }
    // Only the next setParameters fails, with this error; later calls succeed again.
    void failNextSetParameters(Error error) { m_setParametersError = std::move(error); }
    // Every parameter set that was accepted, in order.
    const std::vector<RTCRtpParameters> &appliedParameters() const { return m_applied; }

private:
    QString m_senderId;
    std::shared_ptr<RTCMediaStreamTrack> m_track;
    // Codecs come from the test; the rest comes from the last accepted setParameters.
    RTCRtpParameters m_parameters;
    std::optional<Error> m_setParametersError;
    // A snapshot of m_parameters after each accepted call, with the test's codecs included.
    std::vector<RTCRtpParameters> m_applied;
};

// A transceiver whose direction is fixed by its init and whose mid, current direction and stopped
// state the test sets.
class FakeRTCRtpTransceiver : public RTCRtpTransceiver {
public:
    FakeRTCRtpTransceiver(RTCRtpMediaType mediaType, std::shared_ptr<FakeRTCRtpSender> sender,
                          RTCRtpTransceiverInit init)
        : m_mediaType(mediaType), m_sender(std::move(sender)), m_init(std::move(init)),
          m_direction(m_init.direction) {}

    RTCRtpMediaType mediaType() const override { return m_mediaType; }
    std::optional<QString> mid() const override { return m_mid; }
    std::shared_ptr<RTCRtpSender> sender() const override { return m_sender; }
    RTCRtpTransceiverDirection direction() const override { return m_direction; }
    std::optional<RTCRtpTransceiverDirection> currentDirection() const override { return m_currentDirection; }
    bool isStopped() const override { return m_stopped; }
    Expected<void, Error> setCodecPreferences(QList<RTCRtpCodecCapability> codecs) override;

    // What the test and the code under test see.
    const std::shared_ptr<FakeRTCRtpSender> &fakeSender() const { return m_sender; }
    const RTCRtpTransceiverInit &init() const { return m_init; }
    const std::optional<QList<RTCRtpCodecCapability>> &codecPreferences() const { return m_preferences; }
    void setMid(std::optional<QString> mid) { m_mid = std::move(mid); }
    void setCurrentDirection(std::optional<RTCRtpTransceiverDirection> direction) { m_currentDirection = direction; }
    void setStopped(bool stopped) { m_stopped = stopped; }
    void failCodecPreferences(Error error) { m_preferencesError = std::move(error); }

private:
    RTCRtpMediaType m_mediaType;
    std::shared_ptr<FakeRTCRtpSender> m_sender;
    RTCRtpTransceiverInit m_init;
    // This must stay declared after m_init, because its initializer reads m_init.direction and
    // members initialize in declaration order. Nothing here changes it after construction.
    RTCRtpTransceiverDirection m_direction;
    std::optional<RTCRtpTransceiverDirection> m_currentDirection;
    // Empty until the test calls setMid.
    std::optional<QString> m_mid;
    bool m_stopped = false;
    // Empty until setCodecPreferences succeeds. Once a failure is scripted, the preferences stay
    // as they were.
    std::optional<QList<RTCRtpCodecCapability>> m_preferences;
    std::optional<Error> m_preferencesError;
};

} // namespace platform
