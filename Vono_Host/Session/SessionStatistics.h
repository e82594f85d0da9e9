#pragma once

#include "Platform/Clock/StoredTask.h"
#include "Platform/Log/Log.h"

#include <QObject>
#include <qcoro/qcorotask.h>

#include <memory>

namespace platform {
class Clock;
class RTCPeerConnection;
class RTCRtpSender;
} // namespace platform

namespace vono {

// The statistics loop of one session: once started, the outbound video statistics of the
// session's video sender are logged at once and then every two seconds, until the part is
// dropped with its session.
//
// Main thread only. Owns the loop; the peer connection and sender are the session's.
class SessionStatistics : public QObject {
    Q_OBJECT
public:
    SessionStatistics(std::shared_ptr<platform::RTCPeerConnection> peer,
                      std::shared_ptr<platform::RTCRtpSender> videoSender, platform::Clock &clock,
                      platform::Logger logger, QObject *parent = nullptr);

    // Starts the loop unless it runs; true when it started now.
    bool startIfNeeded();
    bool isRunning() const { return bool(m_loop); }

private:
    QCoro::Task<> collectOutboundVideoStats();

    std::shared_ptr<platform::RTCPeerConnection> m_peer;
    std::shared_ptr<platform::RTCRtpSender> m_videoSender;
    platform::Clock &m_clock;
    platform::Logger m_logger;
    platform::StoredTask m_loop;
};

} // namespace vono
