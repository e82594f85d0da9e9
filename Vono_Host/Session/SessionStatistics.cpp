#include "Vono_Host/Session/SessionStatistics.h"

#include "Platform/Clock/Clock.h"
#include "Platform/WebRTC/RTCPeerConnection.h"
#include "Vono_Host/Session/SessionDiagnostics.h"

#include <QPointer>

using namespace platform;
using namespace std::chrono_literals;

namespace vono {

namespace {

constexpr auto StatisticsInterval = 2s;

} // namespace

SessionStatistics::SessionStatistics(std::shared_ptr<RTCPeerConnection> peer, std::shared_ptr<RTCRtpSender> videoSender,
                                     Clock &clock, Logger logger, QObject *parent)
    : QObject(parent), m_peer(std::move(peer)), m_videoSender(std::move(videoSender)), m_clock(clock),
      m_logger(std::move(logger))
{
}

bool SessionStatistics::startIfNeeded()
{
    if (m_loop) {
        return false;
    }
    QPointer<SessionStatistics> self(this);
    Clock &clock = m_clock;
    m_loop = StoredTask::start([self, &clock](CancelToken token) -> QCoro::Task<> {
        while (!token.isCancelled()) {
            if (self && self->m_videoSender) {
                self->collectOutboundVideoStats();
            }
            if (!co_await clock.sleep(StatisticsInterval, token)) {
                co_return;
            }
        }
    });
    return true;
}

QCoro::Task<> SessionStatistics::collectOutboundVideoStats()
{
    QPointer<SessionStatistics> self(this);
    const std::shared_ptr<RTCPeerConnection> peer = m_peer;
    const auto report = co_await peer->statistics(m_videoSender);
    // A report for a session that ended is nobody's.
    if (!self || !report) {
        co_return;
    }
    m_logger.info(session_diagnostics::outboundVideoStatsLine(report.value()));
}

} // namespace vono
