#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"
#include "Platform/WebRTC/RTCDataChannel.h"
#include "Platform/WebRTC/RTCMediaStreamTrack.h"
#include "Platform/WebRTC/RTCRtpTransceiver.h"
#include "Platform/WebRTC/RTCTypes.h"

#include <QObject>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace platform {

// One send-only peer connection. Main thread only. Its signals are emitted on the main thread
// and never from inside a call on the connection, so a receiver may call back into it or drop
// it. Every asynchronous operation completes, with an error once the connection is closed or
// destroyed.
class RTCPeerConnection : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Absent when the track's kind cannot be sent or the connection is closed.
    virtual std::shared_ptr<RTCRtpTransceiver> addTransceiver(std::shared_ptr<RTCMediaStreamTrack> track,
                                                              RTCRtpTransceiverInit init) = 0;
    virtual QList<std::shared_ptr<RTCRtpTransceiver>> transceivers() const = 0;
    // Absent when the engine cannot make the channel (closed connection, bad configuration).
    virtual std::shared_ptr<RTCDataChannel> dataChannel(QString label, RTCDataChannelConfiguration config) = 0;

    virtual QCoro::Task<Expected<RTCSessionDescription, Error>> offer(RTCMediaConstraints constraints) = 0;
    virtual QCoro::Task<Expected<void, Error>> setLocalDescription(RTCSessionDescription description) = 0;
    // An answer that cannot be parsed or that rejects a media line fails here, with
    // InvalidDescription; the connection stays usable for another offer.
    virtual QCoro::Task<Expected<void, Error>> setRemoteDescription(RTCSessionDescription description) = 0;
    virtual std::optional<RTCSessionDescription> localDescription() const = 0;
    virtual std::optional<RTCSessionDescription> remoteDescription() const = 0;
    // Fails with InvalidState before a remote description (callers queue until the answer) and
    // with InvalidDescription for a line or m-line index that cannot be right. An empty line
    // (end of candidates) succeeds and does nothing.
    virtual QCoro::Task<Expected<void, Error>> addIceCandidate(RTCIceCandidate candidate) = 0;

    // Fresh ICE credentials go into the next offer; once its answer is applied, the local
    // candidates are reported again for the remote side.
    virtual void restartIce() = 0;
    virtual RTCIceConnectionState iceConnectionState() const = 0;

    virtual QCoro::Task<Expected<RTCStatisticsReport, Error>> statistics(std::shared_ptr<RTCRtpSender> sender) = 0;

    // Stops media and ICE. Reports Closed once; later operations fail with InvalidState.
    virtual void close() = 0;

Q_SIGNALS:
    void iceConnectionStateChanged(platform::RTCIceConnectionState state);
    void iceCandidateGenerated(const platform::RTCIceCandidate &candidate);
    // A channel the remote side opened; the receiver keeps it alive by holding the pointer.
    void dataChannelOpened(std::shared_ptr<platform::RTCDataChannel> channel);
};

} // namespace platform
