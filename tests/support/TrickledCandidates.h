#pragma once

#include "Platform/WebRTC/RTCPeerConnection.h"

#include <QJsonObject>

#include <utility>
#include <vector>

// The viewer's trickled ICE candidates, for code that plays the host directly over the engine:
// added at once when the viewer's answer is already applied, kept until then (the engine refuses
// a candidate before the remote description).
class TrickledCandidates {
public:
    // `message` is the viewer's {"type": "ice", "candidate", "sdpMid", "sdpMLineIndex"}.
    void received(platform::RTCPeerConnection &peer, const QJsonObject &message)
    {
        const platform::RTCIceCandidate candidate{message.value(QStringLiteral("candidate")).toString(),
                                                  message.value(QStringLiteral("sdpMid")).toString(),
                                                  message.value(QStringLiteral("sdpMLineIndex")).toInt()};
        if (peer.remoteDescription()) {
            peer.addIceCandidate(candidate);
        } else {
            m_pending.push_back(candidate);
        }
    }

    // Call once the answer is applied.
    void answerApplied(platform::RTCPeerConnection &peer)
    {
        for (const platform::RTCIceCandidate &candidate : std::exchange(m_pending, {})) {
            peer.addIceCandidate(candidate);
        }
    }

private:
    std::vector<platform::RTCIceCandidate> m_pending;
};
