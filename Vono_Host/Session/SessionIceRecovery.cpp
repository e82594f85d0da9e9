#include "Vono_Host/Session/SessionIceRecovery.h"

#include "Platform/Clock/Clock.h"
#include "Platform/WebRTC/RTCPeerConnection.h"

#include <QPointer>

#include <utility>

using namespace platform;

namespace vono {

SessionIceRecovery::SessionIceRecovery(std::shared_ptr<RTCPeerConnection> peer, Clock &clock, Logger logger,
                                       QObject *parent)
    : QObject(parent), m_peer(std::move(peer)), m_clock(clock), m_logger(std::move(logger))
{
    connect(m_peer.get(), &RTCPeerConnection::iceConnectionStateChanged, this,
            &SessionIceRecovery::connectionStateChanged);
}

void SessionIceRecovery::connectionStateChanged(RTCIceConnectionState state)
{
    const RTCIceConnectionState previous = std::exchange(m_lastState, state);
    switch (state) {
    case RTCIceConnectionState::New:
    case RTCIceConnectionState::Checking:
        break;
    case RTCIceConnectionState::Connected:
    case RTCIceConnectionState::Completed:
        cancelGrace();
        Q_EMIT connected();
        break;
    case RTCIceConnectionState::Disconnected:
        // A restart that begins after a failure reports disconnected again: the same outage,
        // so a running grace keeps its deadline. Restarting it here would let an outage with
        // a restart every 15 s (a viewer that is gone) keep the session, and capture, forever.
        if (!(previous == RTCIceConnectionState::Failed && m_giveUpTask)) {
            scheduleGrace();
        }
        break;
    case RTCIceConnectionState::Failed:
        // A grace already running keeps its deadline.
        if (!m_giveUpTask) {
            scheduleGrace();
        }
        attemptRestart();
        break;
    case RTCIceConnectionState::Closed:
        cancelGrace();
        // Last: the session may end here, and this part with it.
        Q_EMIT closed();
        break;
    }
}

void SessionIceRecovery::scheduleGrace()
{
    cancelGrace();
    QPointer<SessionIceRecovery> self(this);
    Clock &clock = m_clock;
    m_restartTask = StoredTask::start([self, &clock](CancelToken token) -> QCoro::Task<> {
        if (!co_await clock.sleep(RestartDelay, token) || !self) {
            co_return;
        }
        self->attemptRestart();
    });
    m_giveUpTask = StoredTask::start([self, &clock](CancelToken token) -> QCoro::Task<> {
        if (!co_await clock.sleep(GiveUpDelay, token) || !self) {
            co_return;
        }
        Q_EMIT self->gaveUp();
    });
    Q_EMIT timersChanged();
}

void SessionIceRecovery::cancelGrace()
{
    if (!m_restartTask && !m_giveUpTask) {
        return;
    }
    m_restartTask.reset();
    m_giveUpTask.reset();
    Q_EMIT timersChanged();
}

void SessionIceRecovery::attemptRestart()
{
    const RTCIceConnectionState state = m_peer->iceConnectionState();
    if (state != RTCIceConnectionState::Failed && state != RTCIceConnectionState::Disconnected) {
        return;
    }
    m_logger.info(QStringLiteral("Attempting ICE restart after disconnect"));
    m_peer->restartIce();
    Q_EMIT restarted();
}

} // namespace vono
