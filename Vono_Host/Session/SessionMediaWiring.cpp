// The media policy applied to the transceiver, the offer and the sender, and the lines that
// record what was applied.
#include "Vono_Host/Session/SessionCoordinator.h"

#include "Platform/WebRTC/RTCMediaStreamTrack.h"
#include "Platform/WebRTC/RTCPeerConnection.h"
#include "Platform/WebRTC/RTCPeerConnectionFactory.h"
#include "Platform/WebRTC/RTCRtpTransceiver.h"
#include "Vono_Host/Session/SessionDiagnostics.h"
#include "Vono_Host/Session/SessionMediaPolicy.h"

using namespace platform;

namespace vono {

void SessionCoordinator::logFactoryCapabilities()
{
    // Logs the same receiver capability list that applyCodecPreferences orders.
    m_logger.info(session_diagnostics::factoryCapabilitiesLine(
        m_factory->rtpReceiverCapabilities(RTCRtpMediaType::Video)));
}

void SessionCoordinator::applyCodecPreferences()
{
    // The preference list is built from the factory's video receiver capabilities, not from the
    // sender's.
    const QList<RTCRtpCodecCapability> codecs = m_factory->rtpReceiverCapabilities(RTCRtpMediaType::Video).codecs;
    if (codecs.isEmpty()) {
        m_logger.error(QStringLiteral("Codec capabilities empty; leaving default preferences"));
        return;
    }
    const QList<RTCRtpCodecCapability> ordered = media_policy::preferredCodecOrder(codecs, m_streamSettings);
    // preferredCodecOrder returns one entry per input. A shorter list given to setCodecPreferences
    // would narrow what can be negotiated, so the call is skipped on any mismatch.
    if (ordered.size() != codecs.size()) {
        m_logger.error(QStringLiteral("Codec preference partition lost codecs (in=%1 out=%2); skipping setCodecPreferences")
                           .arg(codecs.size())
                           .arg(ordered.size()));
        return;
    }
    m_logger.info(QStringLiteral("Applying codec preferences: ") + media_policy::codecPreferenceLabels(ordered));
    const auto applied = m_videoTransceiver->setCodecPreferences(ordered);
    if (!applied) {
        // A refusal is only logged, and the session goes on with the transceiver's previous
        // preferences.
        m_logger.error(QStringLiteral("Codec preferences refused: ") + applied.error().description);
    }
}

QString SessionCoordinator::applyStreamSettingsToSDP(const QString &sdp)
{
    // pin.sdp is returned in all three cases; it equals the input when nothing was pinned.
    media_policy::LevelPin pin = media_policy::pinH264Level(sdp);
    if (pin.pinned) {
        m_logger.info(QStringLiteral("SDP H.264 level pinned to 5.1 (hex=33)"));
    } else if (pin.found) {
        // x264 at level 5.1 announces that level itself: nothing to rewrite.
        m_logger.info(QStringLiteral("SDP H.264 level already 5.1 (hex=33)"));
    } else {
        m_logger.error(QStringLiteral("SDP H.264 profile-level-id not found; level=5.1 pin skipped"));
    }
    return pin.sdp;
}

void SessionCoordinator::configureVideoSender()
{
    // Without a video sender nothing is configured and nothing is logged.
    if (!m_videoSender) {
        return;
    }
    const RTCRtpParameters parameters =
        media_policy::configuredSenderParameters(m_videoSender->parameters(), m_streamSettings);
    // A refusal is logged and the method goes on to log the sender's state.
    const auto applied = m_videoSender->setParameters(parameters);
    if (!applied) {
        m_logger.error(QStringLiteral("Video sender refused its parameters: ") + applied.error().description);
    }
    const std::shared_ptr<RTCMediaStreamTrack> track = m_videoSender->track();
    // parameters() is read again after setParameters, so the encoding count and codecs show what
    // the sender holds, whether or not the new parameters were accepted.
    m_logger.info(media_policy::configuredSenderLine(m_videoSender->parameters(), m_streamSettings, track.get()));
}

void SessionCoordinator::logVideoTransceiverState(const QString &context)
{
    // A null transceiver is passed through as it is.
    m_logger.info(session_diagnostics::transceiverStateLine(m_videoTransceiver.get(), context));
}

void SessionCoordinator::logSessionDescription(const RTCSessionDescription &description, const QString &label)
{
    m_logger.info(session_diagnostics::sessionDescriptionLine(label, description.sdp));
}

} // namespace vono
