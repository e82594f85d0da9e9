// ICE recovery: a disconnected connection gets a grace period, then a restart with a fresh
// offer; a connection that stays down ends the session.
#include "Vono_Host/Session/SessionCoordinator.h"

#include "Platform/Clock/Clock.h"
#include "Platform/WebRTC/RTCPeerConnection.h"

#include <utility>

using namespace platform;
using namespace std::chrono_literals;

namespace vono {

namespace {

constexpr auto IceRestartDelay = 4s;
constexpr auto IceGiveUpDelay = 30s;

} // namespace

void SessionCoordinator::iceConnectionStateChanged(RTCPeerConnection *from, RTCIceConnectionState state)
{
    // Events of a replaced or closed connection are history.
    if (!m_peer || m_peer.get() != from) {
        return;
    }
    const RTCIceConnectionState previous = std::exchange(m_lastIceState, state);
    switch (state) {
    case RTCIceConnectionState::New:
    case RTCIceConnectionState::Checking:
        break;
    case RTCIceConnectionState::Connected:
    case RTCIceConnectionState::Completed:
        cancelIceDisconnectGrace();
        setState(State::connected());
        runSessionStarters();
        break;
    case RTCIceConnectionState::Disconnected:
        // A restart that begins after a failure reports disconnected again: the same outage,
        // so a running grace keeps its deadline. Restarting it here would let an outage with
        // a restart every 15 s (a viewer that is gone) keep the session, and capture, forever.
        if (!(previous == RTCIceConnectionState::Failed && m_iceDisconnectTask)) {
            scheduleIceDisconnectGrace();
        }
        break;
    case RTCIceConnectionState::Failed:
        // A grace already running keeps its deadline.
        if (!m_iceDisconnectTask) {
            scheduleIceDisconnectGrace();
        }
        attemptIceRestart();
        break;
    case RTCIceConnectionState::Closed:
        cancelIceDisconnectGrace();
        if (m_state == State::connected()) {
            setState(State::ended());
        }
        teardownCurrentSession(State::ended());
        break;
    }
}

void SessionCoordinator::scheduleIceDisconnectGrace()
{
    cancelIceDisconnectGrace();
    QPointer<SessionCoordinator> self(this);
    Clock &clock = m_deps.clock;
    m_iceRestartTask = StoredTask::start([self, &clock](CancelToken token) -> QCoro::Task<> {
        if (!co_await clock.sleep(IceRestartDelay, token) || !self) {
            co_return;
        }
        co_await self->attemptIceRestart();
    });
    m_iceDisconnectTask = StoredTask::start([self, &clock](CancelToken token) -> QCoro::Task<> {
        if (!co_await clock.sleep(IceGiveUpDelay, token) || !self) {
            co_return;
        }
        self->teardownCurrentSession(State::ended());
    });
    Q_EMIT sessionObjectsChanged();
}

void SessionCoordinator::cancelIceDisconnectGrace()
{
    if (!m_iceRestartTask && !m_iceDisconnectTask) {
        return;
    }
    m_iceRestartTask.reset();
    m_iceDisconnectTask.reset();
    Q_EMIT sessionObjectsChanged();
}

QCoro::Task<> SessionCoordinator::attemptIceRestart()
{
    if (!m_peer) {
        co_return;
    }
    const RTCIceConnectionState state = m_peer->iceConnectionState();
    if (state != RTCIceConnectionState::Failed && state != RTCIceConnectionState::Disconnected) {
        co_return;
    }
    m_logger.info(QStringLiteral("Attempting ICE restart after disconnect"));
    m_peer->restartIce();
    m_offerSent = false;
    co_await sendOfferIfNeeded();
}

} // namespace vono
