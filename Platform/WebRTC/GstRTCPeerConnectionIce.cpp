// ICE restart and the liveness check that makes the reported ICE connection state truthful:
// webrtcbin keeps saying "completed" through an outage, so inbound traffic is watched here:
// every datagram on the ICE sockets, the viewer's consent checks and its answers to ours
// included, so a viewer with no media to report stays connected while the path answers.
#include "Platform/WebRTC/GstRTCPeerConnection.h"

#include "Platform/Clock/Clock.h"
#include "Platform/WebRTC/GstIceAgent.h"
#include "Platform/WebRTC/GstRTCMapping.h"

#include <QMetaObject>
#include <QPointer>

namespace platform {

using namespace gst_rtc;
using namespace std::chrono_literals;

void GstRTCPeerConnection::restartIce()
{
    if (m_closed) {
        return;
    }
    m_restartCredentials = restartIceStreams(m_webrtcbin.get());
    if (!m_restartCredentials) {
        logError(QStringLiteral("ICE restart: no ICE stream to restart"));
        return;
    }
    // Traffic counted so far came before the restart: it must not pass for the new path's.
    noteInboundTraffic();
    m_liveness.restartStarted(m_clock->now());
    // Posted: no signal from inside a call on the connection.
    QMetaObject::invokeMethod(this, [this] { publishIceState(); }, Qt::QueuedConnection);
}

void GstRTCPeerConnection::engineIceStateChanged(RTCIceConnectionState state)
{
    m_liveness.engineStateChanged(state, m_clock->now());
    if (m_liveness.isWatching() && !m_livenessTask) {
        // Once a second is fine-grained enough for gaps of 5 and 15 s.
        QPointer<GstRTCPeerConnection> self(this);
        m_livenessTask = StoredTask::start([self](CancelToken token) -> QCoro::Task<> {
            while (self && co_await self->m_clock->sleep(1s, token)) {
                if (!self) {
                    co_return;
                }
                self->noteInboundTraffic();
                self->publishIceState();
            }
        });
    }
    publishIceState();
}

void GstRTCPeerConnection::noteInboundTraffic()
{
    if (!m_closed) {
        m_iceSockets.refresh(m_webrtcbin.get(), m_inbound);
    }
    const quint64 count = m_inbound->load(std::memory_order_relaxed);
    if (count != m_inboundSeen) {
        m_inboundSeen = count;
        m_liveness.trafficArrived(m_clock->now());
    }
}

void GstRTCPeerConnection::publishIceState()
{
    if (m_closed) {
        return;
    }
    const RTCIceConnectionState state = m_liveness.state(m_clock->now());
    if (state != m_iceState) {
        m_iceState = state;
        Q_EMIT iceConnectionStateChanged(state);
    }
}

void GstRTCPeerConnection::resendLocalCandidates()
{
    if (!m_local) {
        return;
    }
    QList<RTCIceCandidate> candidates;
    const std::optional<QString> mid = midAt(m_local->sdp, 0);
    for (const QString &line : localCandidateLines(m_webrtcbin.get())) {
        // Bundled: every candidate belongs to the first m-line.
        candidates.append(RTCIceCandidate{line, mid, 0});
    }
    // Posted like every event: the answer's caller resumes first.
    QMetaObject::invokeMethod(
        this,
        [this, candidates] {
            for (const RTCIceCandidate &candidate : candidates) {
                if (!m_closed) {
                    Q_EMIT iceCandidateGenerated(candidate);
                }
            }
        },
        Qt::QueuedConnection);
}

} // namespace platform
