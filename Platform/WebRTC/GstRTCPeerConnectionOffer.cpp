// The offers: webrtcbin's text with what 1.22 leaves out or gets wrong put right, and the SSRCs
// they name held to what goes on the wire.
#include "Platform/WebRTC/GstRTCPeerConnection.h"

#include "Platform/WebRTC/GstIceAgent.h"
#include "Platform/WebRTC/GstRTCMapping.h"
#include "Platform/WebRTC/GstRTCOfferEdits.h"
#include "Platform/WebRTC/GstRTCStatistics.h"
#include "Platform/WebRTC/PlayoutDelayExtension.h"

#include <QRandomGenerator>
#include <QSet>

namespace platform {

using namespace gst_rtc;

void GstRTCPeerConnection::assignSsrc(GstRTCRtpTransceiver &transceiver)
{
    QSet<quint32> taken;
    for (const auto &other : m_transceivers) {
        taken.insert(other->ssrc());
    }
    quint32 ssrc = 0;
    while (ssrc == 0 || taken.contains(ssrc)) {
        ssrc = QRandomGenerator::system()->generate();
    }
    transceiver.setSsrc(ssrc);
}

QString GstRTCPeerConnection::editedOffer(QString sdp)
{
    // A later offer offers what the first did: webrtcbin narrows it to the codec being sent
    // (and repeats fmtp parameters) once its payloader runs.
    if (m_firstOffer) {
        sdp = withCodecsOf(sdp, *m_firstOffer);
    } else {
        sdp = withRetransmissionForEveryCodec(sdp);
        // The retransmission SSRC is webrtcbin's choice, made for this offer and given to its RTX
        // sender, which keeps it once media flows; later offers make up new ones that never go
        // out, so the first one is what every offer names.
        for (std::size_t i = 0; i < m_transceivers.size(); ++i) {
            m_transceivers[i]->setRtxSsrc(retransmissionSsrc(sdp, int(i), m_transceivers[i]->ssrc()));
        }
    }
    sdp = withoutBundleOnly(sdp);
    sdp = withMidExtension(sdp);
    // Asks the viewer to render each frame as soon as it is complete (see PlayoutDelayExtension.h).
    sdp = withHeaderExtension(sdp, QLatin1String(PlayoutDelayExtensionUri), QStringLiteral("video"));
    QList<SenderSsrcs> senders;
    for (std::size_t i = 0; i < m_transceivers.size(); ++i) {
        const auto &transceiver = m_transceivers[i];
        senders.append(SenderSsrcs{int(i), transceiver->ssrc(), transceiver->rtxSsrc(), transceiver->msid()});
    }
    QString cname;
    if (const ElementPtr rtpbin = rtpbinOf(m_webrtcbin.get())) {
        GstStructure *sdes = nullptr;
        g_object_get(rtpbin.get(), "sdes", &sdes, nullptr);
        const StructurePtr owned(sdes);
        cname = QString::fromUtf8(sdes ? gst_structure_get_string(sdes, "cname") : nullptr);
    }
    sdp = withSenderSsrcs(sdp, senders, cname);
    if (m_restartCredentials) {
        sdp = withIceCredentials(sdp, m_restartCredentials->first, m_restartCredentials->second);
    }
    // webrtcbin 1.22 cannot name a track's streams: the offer says them itself.
    for (std::size_t i = 0; i < m_transceivers.size(); ++i) {
        sdp = m_transceivers[i]->withStreamIds(sdp, int(i));
    }
    if (!m_firstOffer) {
        m_firstOffer = sdp;
    }
    return sdp;
}

QCoro::Task<Expected<RTCSessionDescription, Error>> GstRTCPeerConnection::offer(RTCMediaConstraints)
{
    // The constraints can only ask to receive, and this engine only sends: nothing to apply.
    if (m_closed) {
        co_return Unexpected{closedError()};
    }
    ensurePlaying();
    QPointer<GstRTCPeerConnection> self(this);
    GstElement *webrtcbin = m_webrtcbin.get();
    const Reply reply = co_await runPromise(
        [webrtcbin](GstPromise *promise) { g_signal_emit_by_name(webrtcbin, "create-offer", nullptr, promise); });
    if (!self || self->m_closed) {
        co_return Unexpected{closedError()};
    }
    if (!reply) {
        co_return Unexpected{reply.error()};
    }
    GstWebRTCSessionDescription *description = nullptr;
    if (!reply.value() || !gst_structure_get(reply.value().get(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                                             &description, nullptr)) {
        co_return Unexpected{rtcError(RTCErrorCode::OperationFailed, QStringLiteral("The engine made no offer."))};
    }
    DescriptionPtr owned(description);
    GCharPtr text(gst_sdp_message_as_text(owned->sdp));
    QString sdp = QString::fromUtf8(text.get());
    co_return RTCSessionDescription{RTCSdpType::Offer, self->editedOffer(sdp)};
}

} // namespace platform
