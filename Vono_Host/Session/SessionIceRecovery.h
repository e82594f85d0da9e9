#pragma once

#include "Platform/Clock/StoredTask.h"
#include "Platform/Log/Log.h"
#include "Platform/WebRTC/RTCTypes.h"

#include <QObject>

#include <memory>

namespace platform {
class Clock;
class RTCPeerConnection;
} // namespace platform

namespace vono {

// ICE recovery for one session's connection: a disconnected connection gets a grace period,
// then an ICE restart (the session sends a fresh offer); a connection that stays down ends the
// session.
//
// Main thread only. Owns the last ICE state the connection reported and the two timers of a
// grace: the restart after RestartDelay and the end after GiveUpDelay. Listens to its own
// connection only, so events of an earlier connection never reach it.
class SessionIceRecovery : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds RestartDelay{4};
    static constexpr std::chrono::seconds GiveUpDelay{30};

    SessionIceRecovery(std::shared_ptr<platform::RTCPeerConnection> peer, platform::Clock &clock,
                       platform::Logger logger, QObject *parent = nullptr);

    bool hasRestartTimer() const { return bool(m_restartTask); }
    bool hasDisconnectTimer() const { return bool(m_giveUpTask); }

Q_SIGNALS:
    // Connected or completed: any grace is over.
    void connected();
    // ICE was restarted on the connection: the viewer needs a fresh offer.
    void restarted();
    // Closed, or down for GiveUpDelay: the session ends. The receiver may drop this part.
    void closed();
    void gaveUp();
    // A grace timer started or stopped.
    void timersChanged();

private:
    void connectionStateChanged(platform::RTCIceConnectionState state);
    void scheduleGrace();
    void cancelGrace();
    void attemptRestart();

    std::shared_ptr<platform::RTCPeerConnection> m_peer;
    platform::Clock &m_clock;
    platform::Logger m_logger;
    platform::RTCIceConnectionState m_lastState = platform::RTCIceConnectionState::New;
    platform::StoredTask m_giveUpTask;
    platform::StoredTask m_restartTask;
};

} // namespace vono
