// The statistics loop: the outbound video statistics line every two seconds.
#include "Vono_Host/Session/SessionCoordinator.h"

#include "Platform/Clock/Clock.h"
#include "Platform/WebRTC/RTCPeerConnection.h"
#include "Vono_Host/Session/SessionDiagnostics.h"

using namespace platform;
using namespace std::chrono_literals;

namespace vono {

namespace {

constexpr auto StatisticsInterval = 2s;

} // namespace

void SessionCoordinator::startVideoStatsIfNeeded()
{
    if (m_videoStatsTask) {
        return;
    }
    QPointer<SessionCoordinator> self(this);
    Clock &clock = m_deps.clock;
    m_videoStatsTask = StoredTask::start([self, &clock](CancelToken token) -> QCoro::Task<> {
        while (!token.isCancelled()) {
            if (self && self->m_peer && self->m_videoSender) {
                self->collectOutboundVideoStats();
            }
            if (!co_await clock.sleep(StatisticsInterval, token)) {
                co_return;
            }
        }
    });
    Q_EMIT sessionObjectsChanged();
}

QCoro::Task<> SessionCoordinator::collectOutboundVideoStats()
{
    QPointer<SessionCoordinator> self(this);
    const std::shared_ptr<RTCPeerConnection> peer = m_peer;
    const auto report = co_await peer->statistics(m_videoSender);
    if (!self || !report) {
        co_return;
    }
    m_logger.info(session_diagnostics::outboundVideoStatsLine(report.value()));
}

} // namespace vono
