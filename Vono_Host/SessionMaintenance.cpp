// What keeps a running session healthy and observable: ICE recovery, clipboard synchronisation,
// the statistics loop, and the media policy applied to the transceiver, the offer and the sender.
#include "Vono_Host/SessionCoordinator.h"

#include "Platform/Clipboard/Clipboard.h"
#include "Platform/Clock/Clock.h"
#include "Platform/WebRTC/RTCMediaStreamTrack.h"
#include "Platform/WebRTC/RTCPeerConnection.h"
#include "Platform/WebRTC/RTCPeerConnectionFactory.h"
#include "Platform/WebRTC/RTCRtpTransceiver.h"
#include "Vono_Host/SessionDiagnostics.h"
#include "Vono_Host/SessionMediaPolicy.h"

using namespace platform;
using namespace std::chrono_literals;

namespace vono {

namespace {

constexpr auto IceRestartDelay = 4s;
constexpr auto IceGiveUpDelay = 30s;
constexpr auto ClipboardPollInterval = 350ms;
constexpr auto StatisticsInterval = 2s;

} // namespace

// --- ICE recovery

void SessionCoordinator::iceConnectionStateChanged(RTCPeerConnection *from, RTCIceConnectionState state)
{
    // Events of a replaced or closed connection are history.
    if (!m_peer || m_peer.get() != from) {
        return;
    }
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
        scheduleIceDisconnectGrace();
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

// --- clipboard

void SessionCoordinator::startClipboardSyncIfNeeded()
{
    if (m_clipboardSyncTask) {
        return;
    }
    // Text already on the clipboard when the session connects stays private.
    if (!m_lastSentClipboardText) {
        m_lastSentClipboardText = m_deps.clipboard.text();
    }
    QPointer<SessionCoordinator> self(this);
    Clock &clock = m_deps.clock;
    m_clipboardSyncTask = StoredTask::start([self, &clock](CancelToken token) -> QCoro::Task<> {
        while (!token.isCancelled()) {
            if (!co_await clock.sleep(ClipboardPollInterval, token)) {
                co_return;
            }
            if (self) {
                self->pollClipboardForUpdates();
            }
        }
    });
    Q_EMIT sessionObjectsChanged();
}

void SessionCoordinator::pollClipboardForUpdates()
{
    if (!inputChannelIsOpen()) {
        return;
    }
    const std::optional<QString> text = m_deps.clipboard.text();
    if (!text || text->isEmpty() || text == m_lastSentClipboardText || text == m_lastAppliedRemoteClipboardText) {
        return;
    }
    m_lastSentClipboardText = text;
    sendSystemEvent(QStringLiteral("clipboard_update"), {{QStringLiteral("text"), *text}});
}

void SessionCoordinator::applyRemoteClipboardText(const QString &text)
{
    if (text.isEmpty()) {
        return;
    }
    const std::optional<QString> current = m_deps.clipboard.text();
    m_lastAppliedRemoteClipboardText = text;
    m_lastSentClipboardText = text;
    if (current == text) {
        return;
    }
    m_deps.clipboard.clearContents();
    m_deps.clipboard.setText(text);
}

// --- statistics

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

// --- media policy and the lines that record it

void SessionCoordinator::logFactoryCapabilities()
{
    m_logger.info(session_diagnostics::factoryCapabilitiesLine(
        m_factory->rtpReceiverCapabilities(RTCRtpMediaType::Video)));
}

void SessionCoordinator::applyCodecPreferences()
{
    const QList<RTCRtpCodecCapability> codecs = m_factory->rtpReceiverCapabilities(RTCRtpMediaType::Video).codecs;
    if (codecs.isEmpty()) {
        m_logger.error(QStringLiteral("Codec capabilities empty; leaving default preferences"));
        return;
    }
    const QList<RTCRtpCodecCapability> ordered = media_policy::preferredCodecOrder(codecs, m_streamSettings);
    if (ordered.size() != codecs.size()) {
        m_logger.error(QStringLiteral("Codec preference partition lost codecs (in=%1 out=%2); skipping setCodecPreferences")
                           .arg(codecs.size())
                           .arg(ordered.size()));
        return;
    }
    m_logger.info(QStringLiteral("Applying codec preferences: ") + media_policy::codecPreferenceLabels(ordered));
    const auto applied = m_videoTransceiver->setCodecPreferences(ordered);
    if (!applied) {
        m_logger.error(QStringLiteral("Codec preferences refused: ") + applied.error().description);
    }
}

QString SessionCoordinator::applyStreamSettingsToSDP(const QString &sdp)
{
    media_policy::LevelPin pin = media_policy::pinH264Level(sdp);
    if (pin.pinned) {
        m_logger.info(QStringLiteral("SDP H.264 level pinned to 5.1 (hex=33)"));
    } else {
        m_logger.error(QStringLiteral("SDP H.264 profile-level-id not found; level=5.1 pin skipped"));
    }
    return pin.sdp;
}

void SessionCoordinator::configureVideoSender()
{
    if (!m_videoSender) {
        return;
    }
    const RTCRtpParameters parameters =
        media_policy::configuredSenderParameters(m_videoSender->parameters(), m_streamSettings);
    const auto applied = m_videoSender->setParameters(parameters);
    if (!applied) {
        m_logger.error(QStringLiteral("Video sender refused its parameters: ") + applied.error().description);
    }
    const std::shared_ptr<RTCMediaStreamTrack> track = m_videoSender->track();
    m_logger.info(media_policy::configuredSenderLine(m_videoSender->parameters(), m_streamSettings, track.get()));
}

void SessionCoordinator::logVideoTransceiverState(const QString &context)
{
    m_logger.info(session_diagnostics::transceiverStateLine(m_videoTransceiver.get(), context));
}

void SessionCoordinator::logSessionDescription(const RTCSessionDescription &description, const QString &label)
{
    m_logger.info(session_diagnostics::sessionDescriptionLine(label, description.sdp));
}

} // namespace vono
