/*
 * Makes our engine the sender of one run. start builds a send-only video connection with a capped
 * bitrate and starts negotiate, and the offer and local candidates go to sendOffer and
 * sendCandidate. The viewer's answer and candidates arrive through answerReceived and
 * candidateReceived, which apply them to m_peer. timeline adds the host's points to the base
 * class's timeline. encoderCounters reads the engine's own statistics for the sender.
 */
#include "EngineRun.h"

#include "Platform/WebRTC/GstRTCPeerConnection.h"

#include <QPointer>

using namespace platform;

EngineRun::EngineRun(RTCPeerConnectionFactory &factory, FakeRelay &relay, Setup setup)
    : SenderRun(relay, std::move(setup)), m_factory(factory)
{
}

EngineRun::~EngineRun()
{
    // Closed only when start got as far as making the connection.
    if (m_peer) {
        m_peer->close();
    }
}

void EngineRun::start()
{
    m_source = m_factory.videoSource(true);
    if (m_source) {
        m_source->adaptOutputFormat(setup().width, setup().height, setup().fps);
    }
    // Requested even without a source; both are checked together, giving a single failure.
    m_peer = m_factory.peerConnection(RTCConfiguration{}, RTCMediaConstraints{});
    if (!m_source || !m_peer) {
        fail(QStringLiteral("the engine made no peer connection"));
        return;
    }
    auto transceiver = m_peer->addTransceiver(m_factory.videoTrack(m_source, QStringLiteral("bench-screen")),
                                              RTCRtpTransceiverInit{RTCRtpTransceiverDirection::SendOnly,
                                                                    {QStringLiteral("bench-stream")}});
    if (!transceiver) {
        fail(QStringLiteral("the engine took no video transceiver"));
        return;
    }
    // Kept so encoderCounters can ask for this sender's statistics alone.
    m_sender = transceiver->sender();
    RTCRtpParameters parameters = transceiver->sender()->parameters();
    // Adds a default encoding when there is none, so index 0 exists for the bitrate cap.
    if (parameters.encodings.isEmpty()) {
        parameters.encodings.append(RTCRtpEncodingParameters{});
    }
    parameters.encodings[0].maxBitrateBps = setup().maxBitrateBps;
    if (const auto applied = transceiver->sender()->setParameters(parameters); !applied) {
        fail(QStringLiteral("the sender refused its parameters: ") + applied.error().description);
        return;
    }
    // The host timeline watches the pipeline only when the engine is the GStreamer one.
    if (const auto *engine = dynamic_cast<GstRTCPeerConnection *>(m_peer.get())) {
        m_host.watch(engine->pipeline());
    }
    connect(m_peer.get(), &RTCPeerConnection::iceCandidateGenerated, this, [this](const RTCIceCandidate &candidate) {
        // Each local candidate is handed on at once; a missing sdpMid becomes an empty string.
        sendCandidate(candidate.sdp, candidate.sdpMid.value_or(QString()), candidate.sdpMLineIndex);
    });
    // Not awaited: start returns while the offer is pending, and later failures reach failure().
    negotiate();
}

QCoro::Task<> EngineRun::negotiate()
{
    // The QPointer goes null if the run is destroyed during an await; each resume checks it before
    // touching members.
    QPointer<EngineRun> self(this);
    const auto offer = co_await m_peer->offer(RTCMediaConstraints{});
    if (!self) {
        co_return;
    }
    if (!offer) {
        fail(QStringLiteral("no offer: ") + offer.error().description);
        co_return;
    }
    const auto applied = co_await m_peer->setLocalDescription(offer.value());
    if (!self) {
        co_return;
    }
    if (!applied) {
        fail(QStringLiteral("the local offer was refused: ") + applied.error().description);
        co_return;
    }
    // Sent only after the local description took, so the viewer never gets an offer this side
    // refused.
    sendOffer(offer.value().sdp);
}

QCoro::Task<> EngineRun::applyAnswer(QString sdp)
{
    QPointer<EngineRun> self(this);
    // Named, not a braced temporary inside the co_await: GCC 12 destroys such a temporary while
    // the callee's parameter still refers to it.
    const RTCSessionDescription answer{RTCSdpType::Answer, sdp};
    const auto applied = co_await m_peer->setRemoteDescription(answer);
    if (!self) {
        co_return;
    }
    if (!applied) {
        fail(QStringLiteral("the viewer's answer was refused: ") + applied.error().description);
        co_return;
    }
    // Both wait for the remote description, so m_candidates is told only once the answer is in
    // place.
    m_host.mark(HostTimeline::AnswerApplied);
    m_candidates.answerApplied(*m_peer);
}

QJsonObject EngineRun::timeline() const
{
    // The base timeline comes first and the host points are inserted over it, so the host wins on
    // a shared key.
    QJsonObject timeline = SenderRun::timeline();
    const QJsonObject host = m_host.points();
    for (auto point = host.begin(); point != host.end(); ++point) {
        timeline.insert(point.key(), point.value());
    }
    return timeline;
}

void EngineRun::answerReceived(const QString &sdp)
{
    // An answer or candidate that arrives after start made no peer is dropped.
    if (m_peer) {
        applyAnswer(sdp);
    }
}

void EngineRun::candidateReceived(const QJsonObject &message)
{
    if (m_peer) {
        m_candidates.received(*m_peer, message);
    }
}

QCoro::Task<std::optional<EngineRun::EncoderCounters>> EngineRun::encoderCounters()
{
    if (!m_peer || !m_sender) {
        co_return std::nullopt;
    }
    QPointer<EngineRun> self(this);
    const auto report = co_await m_peer->statistics(m_sender);
    if (!self || !report) {
        co_return std::nullopt;
    }
    // The first outbound-rtp entry carrying framesEncoded is used; with none, the result is
    // nothing.
    for (const RTCStatistics &entry : report->statistics) {
        if (entry.type == QLatin1String("outbound-rtp") && entry.values.contains(QStringLiteral("framesEncoded"))) {
            co_return EncoderCounters{entry.values.value(QStringLiteral("framesEncoded")).toDouble(),
                                      entry.values.value(QStringLiteral("totalEncodeTime")).toDouble(),
                                      entry.values.value(QStringLiteral("encoderImplementation")).toString()};
        }
    }
    co_return std::nullopt;
}
