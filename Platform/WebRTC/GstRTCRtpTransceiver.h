#pragma once

#include "Platform/WebRTC/GstSendChain.h"
#include "Platform/WebRTC/RTCRtpTransceiver.h"

#include <memory>

namespace platform {

namespace gst_rtc {
// The offer with the media section of the `ordinal`-th transceiver (application sections not
// counted) naming the track's streams: one a=msid line per stream id ("-" for none), and its
// a=ssrc msid lines rewritten to match. webrtcbin 1.22 names a stream of its own there, which a
// viewer would take for the track's stream. Unchanged when an id is not an SDP token or there is
// no such section.
QString withMediaStreamIds(const QString &sdp, int ordinal, const QStringList &streamIds, const QString &trackId);
} // namespace gst_rtc

class GstRTCRtpSender : public RTCRtpSender {
public:
    GstRTCRtpSender(QString senderId, std::shared_ptr<RTCMediaStreamTrack> track, GstSendChain *chain)
        : m_senderId(std::move(senderId)), m_track(std::move(track)), m_chain(chain) {}

    QString senderId() const override { return m_senderId; }
    RTCRtpParameters parameters() const override { return m_parameters; }
    Expected<void, Error> setParameters(RTCRtpParameters parameters) override;
    std::shared_ptr<RTCMediaStreamTrack> track() const override { return m_track; }

    // What an applied answer settled on.
    void setNegotiatedCodecs(QList<RTCRtpCodecParameters> codecs) { m_parameters.codecs = std::move(codecs); }
    // The chain goes away with the transceiver's release(); the sender keeps its values.
    void detachChain() { m_chain = nullptr; }

private:
    QString m_senderId;
    std::shared_ptr<RTCMediaStreamTrack> m_track;
    GstSendChain *m_chain; // owned by the transceiver
    RTCRtpParameters m_parameters{{RTCRtpEncodingParameters{}}, {}, std::nullopt};
};

// A send-only transceiver of webrtcbin with its send chain. Main thread only.
class GstRTCRtpTransceiver : public RTCRtpTransceiver {
public:
    GstRTCRtpTransceiver(RTCRtpMediaType mediaType, QString senderId, std::shared_ptr<RTCMediaStreamTrack> track,
                         std::unique_ptr<GstSendChain> chain, RTCRtpTransceiverInit init);
    ~GstRTCRtpTransceiver() override;

    RTCRtpMediaType mediaType() const override { return m_mediaType; }
    std::optional<QString> mid() const override;
    std::shared_ptr<RTCRtpSender> sender() const override { return m_sender; }
    RTCRtpTransceiverDirection direction() const override { return m_direction; }
    std::optional<RTCRtpTransceiverDirection> currentDirection() const override { return m_currentDirection; }
    bool isStopped() const override { return m_stopped; }
    Expected<void, Error> setCodecPreferences(QList<RTCRtpCodecCapability> codecs) override;

    // From the peer connection, on the main thread.
    // `ordinal`: this transceiver's place among the connection's transceivers.
    void offerApplied(const QString &offerSdp, int ordinal);
    // False when the answer chose nothing this transceiver can encode. A section the answer
    // rejected stops the transceiver instead.
    bool answerApplied(const QString &answerSdp);
    QString encoderChoice() const { return m_chain ? m_chain->encoderChoice() : QString(); }
    void requestKeyFrame()
    {
        if (m_chain && !m_stopped) {
            m_chain->requestKeyFrame();
        }
    }
    void stop();
    // Stops the transceiver and drops its send chain, and with it every reference into the
    // pipeline (elements, webrtcbin's pad and transceiver, which hold the ICE transport). The
    // connection calls it when it closes or goes: whoever keeps this object keeps no pipeline.
    void release();
    const QStringList &streamIds() const { return m_streamIds; }
    // The SSRC this transceiver sends under, fixed before the first offer names it: the
    // payloader sends under it, and the codec preferences carry it so that webrtcbin keys its
    // retransmission SSRC to it. The retransmission SSRC is the one that offer names.
    void setSsrc(quint32 ssrc);
    void setRtxSsrc(std::optional<quint32> rtxSsrc) { m_rtxSsrc = rtxSsrc; }
    quint32 ssrc() const { return m_ssrc; }
    std::optional<quint32> rtxSsrc() const { return m_rtxSsrc; }
    // "stream track" as the offer's msid names them.
    QString msid() const;
    // See gst_rtc::withMediaStreamIds; `ordinal` as for offerApplied.
    QString withStreamIds(const QString &offerSdp, int ordinal) const;

private:
    void applyCodecPreferences(const GstCaps *caps);

    RTCRtpMediaType m_mediaType;
    std::unique_ptr<GstSendChain> m_chain;
    std::shared_ptr<GstRTCRtpSender> m_sender;
    QStringList m_streamIds;
    std::optional<QString> m_mid; // webrtcbin sets its own only once an answer is applied; kept after release()
    RTCRtpTransceiverDirection m_direction;
    std::optional<RTCRtpTransceiverDirection> m_currentDirection;
    quint32 m_ssrc = 0;
    std::optional<quint32> m_rtxSsrc;
    bool m_stopped = false;
};

} // namespace platform
