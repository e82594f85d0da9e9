#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"
#include "Platform/WebRTC/RTCMediaStreamTrack.h"
#include "Platform/WebRTC/RTCTypes.h"

#include <memory>
#include <optional>

namespace platform {

// The sending half of a transceiver. Main thread only.
class RTCRtpSender {
public:
    virtual ~RTCRtpSender() = default;

    virtual QString senderId() const = 0;
    // The encodings, the codecs negotiated so far (empty before an answer) and the
    // degradation preference.
    virtual RTCRtpParameters parameters() const = 0;
    // Takes effect on the running stream, without renegotiation. The codecs are read-only: the
    // ones given are ignored.
    virtual Expected<void, Error> setParameters(RTCRtpParameters parameters) = 0;
    virtual std::shared_ptr<RTCMediaStreamTrack> track() const = 0;
};

// Main thread only.
class RTCRtpTransceiver {
public:
    virtual ~RTCRtpTransceiver() = default;

    virtual RTCRtpMediaType mediaType() const = 0;
    // Absent until a local description has given it one.
    virtual std::optional<QString> mid() const = 0;
    virtual std::shared_ptr<RTCRtpSender> sender() const = 0;
    virtual RTCRtpTransceiverDirection direction() const = 0;
    // What the last applied answer settled on; absent before that.
    virtual std::optional<RTCRtpTransceiverDirection> currentDirection() const = 0;
    virtual bool isStopped() const = 0;
    // The codecs to offer, most preferred first. Fails with Unsupported when none of them can be
    // sent; codecs this engine cannot send are left out.
    virtual Expected<void, Error> setCodecPreferences(QList<RTCRtpCodecCapability> codecs) = 0;
};

} // namespace platform
