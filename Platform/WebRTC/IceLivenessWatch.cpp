/*
 * Reports an ICE state that combines webrtcbin's own state with how long the path has been quiet,
 * so a silent path turns Disconnected and then Failed even while the engine still says Connected.
 * Engine states, arriving traffic and restarts come in with their times, and state() derives the
 * answer from them at a given time. A restart makes the engine's state stale until traffic
 * arriving after it proves the new path.
 */
#include "Platform/WebRTC/IceLivenessWatch.h"

#include <algorithm>

namespace platform {

using State = RTCIceConnectionState;

void IceLivenessWatch::engineStateChanged(RTCIceConnectionState state, TimePoint now)
{
    m_engine = state;
    // A state reported while a restart is pending is not treated as current.
    m_engineIsCurrent = !m_restartedAt;
    if (state == State::Closed) {
        m_closed = true;
    }
    if (!isWatching() && (state == State::Connected || state == State::Completed)) {
        m_lastTraffic = now; // the checks that just succeeded were traffic
    }
}

void IceLivenessWatch::trafficArrived(TimePoint now)
{
    if (!isWatching()) {
        return;
    }
    // The max keeps a late report of older traffic from moving the last-traffic time backwards.
    m_lastTraffic = std::max(*m_lastTraffic, now);
    // Only traffic that came after the restart began shows the new path works.
    if (m_restartedAt && now > *m_restartedAt) {
        m_restartedAt.reset();
    }
}

void IceLivenessWatch::restartStarted(TimePoint now)
{
    if (isWatching()) {
        m_restartedAt = now;
        m_engineIsCurrent = false;
    }
}

RTCIceConnectionState IceLivenessWatch::state(TimePoint now) const
{
    if (m_closed) {
        return State::Closed;
    }
    if (!isWatching()) {
        return m_engine;
    }
    const Clock::Duration quiet = now - *m_lastTraffic;
    // During a restart, failure is timed from the restart itself, and an engine Failed counts only
    // as Disconnected.
    if (m_restartedAt) {
        if (now - *m_restartedAt >= FailedAfter) {
            return State::Failed;
        }
        if (quiet >= DisconnectedAfter || m_engine == State::Disconnected || m_engine == State::Failed) {
            return State::Disconnected;
        }
        return liveState();
    }
    const bool engineFailed = m_engineIsCurrent && m_engine == State::Failed;
    const bool engineDisconnected = m_engineIsCurrent && m_engine == State::Disconnected;
    if (engineFailed || quiet >= FailedAfter) {
        return State::Failed;
    }
    if (engineDisconnected || quiet >= DisconnectedAfter) {
        return State::Disconnected;
    }
    return liveState();
}

RTCIceConnectionState IceLivenessWatch::liveState() const
{
    // Traffic is flowing: webrtcbin re-checking (New, Checking) does not make the path any less live.
    return m_engine == State::Completed ? State::Completed : State::Connected;
}

} // namespace platform
