#include "Platform/WebRTC/GstRTCRtpTransceiver.h"

#include "Platform/WebRTC/GstRTCMapping.h"

namespace platform {

using namespace gst_rtc;

Expected<void, Error> GstRTCRtpSender::setParameters(RTCRtpParameters parameters)
{
    if (parameters.encodings.isEmpty()) {
        return Unexpected{rtcError(RTCErrorCode::OperationFailed, QStringLiteral("A sender needs one encoding."))};
    }
    if (parameters.encodings.size() > 1) {
        // One encoder per chain: no simulcast.
        return Unexpected{rtcError(RTCErrorCode::Unsupported, QStringLiteral("Only one encoding can be sent."))};
    }
    m_parameters.encodings = parameters.encodings;
    m_parameters.degradationPreference = parameters.degradationPreference;
    if (m_chain) {
        m_chain->applyEncoding(m_parameters.encodings.first());
    }
    return {};
}

GstRTCRtpTransceiver::GstRTCRtpTransceiver(RTCRtpMediaType mediaType, QString senderId,
                                           std::shared_ptr<RTCMediaStreamTrack> track, std::unique_ptr<GstSendChain> chain,
                                           RTCRtpTransceiverInit init)
    : m_mediaType(mediaType), m_chain(std::move(chain)),
      m_sender(std::make_shared<GstRTCRtpSender>(std::move(senderId), std::move(track), m_chain.get())),
      m_streamIds(std::move(init.streamIds)), m_direction(init.direction)
{
}

GstRTCRtpTransceiver::~GstRTCRtpTransceiver()
{
    m_sender->detachChain();
}

std::optional<QString> GstRTCRtpTransceiver::mid() const
{
    if (!m_chain || !m_chain->transceiver()) {
        return std::nullopt;
    }
    gchar *mid = nullptr;
    g_object_get(m_chain->transceiver(), "mid", &mid, nullptr);
    GCharPtr owned(mid);
    return mid ? std::optional<QString>(QString::fromUtf8(mid)) : m_mid;
}

void GstRTCRtpTransceiver::offerApplied(const QString &offerSdp, int ordinal)
{
    // webrtcbin writes one m-line per transceiver in the order they were made, then the data
    // channels' line; its own mline index is not filled in before an answer.
    const auto summary = summarizeSdp(offerSdp);
    if (!summary) {
        return;
    }
    int seen = 0;
    for (const SdpMedia &media : summary->media) {
        if (media.media != QLatin1String("application") && seen++ == ordinal) {
            m_mid = media.mid;
            return;
        }
    }
}

Expected<void, Error> GstRTCRtpTransceiver::setCodecPreferences(QList<RTCRtpCodecCapability> codecs)
{
    if (m_stopped || !m_chain) {
        return Unexpected{rtcError(RTCErrorCode::InvalidState, QStringLiteral("The transceiver is stopped."))};
    }
    const QStringList strings = codecPreferenceCaps(codecs);
    if (strings.isEmpty()) {
        return Unexpected{rtcError(RTCErrorCode::Unsupported, QStringLiteral("None of the preferred codecs can be sent."))};
    }
    CapsPtr caps(gst_caps_new_empty());
    for (const QString &text : strings) {
        if (GstCaps *one = gst_caps_from_string(text.toUtf8().constData())) {
            gst_caps_append(caps.get(), one);
        }
    }
    g_object_set(m_chain->transceiver(), "codec-preferences", caps.get(), nullptr);
    return {};
}

bool GstRTCRtpTransceiver::answerApplied(const QString &answerSdp)
{
    const auto ourMid = mid();
    if (ourMid) {
        m_currentDirection = answeredDirection(answerSdp, *ourMid);
    }
    const QList<RTCRtpCodecParameters> codecs = ourMid ? negotiatedCodecs(answerSdp, *ourMid) : QList<RTCRtpCodecParameters>{};
    m_sender->setNegotiatedCodecs(codecs);
    if (!m_chain || m_stopped) {
        return true;
    }
    for (const RTCRtpCodecParameters &codec : codecs) {
        const QString name = codec.name.toLower();
        if (name != QLatin1String("rtx") && name != QLatin1String("red") && name != QLatin1String("ulpfec")) {
            return m_chain->startEncoder(codec);
        }
    }
    return false;
}

void GstRTCRtpTransceiver::stop()
{
    m_stopped = true;
    m_direction = RTCRtpTransceiverDirection::Stopped;
    m_currentDirection = RTCRtpTransceiverDirection::Stopped;
    if (m_chain) {
        m_chain->stop();
    }
}

} // namespace platform
