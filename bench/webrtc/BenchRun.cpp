/*
 * Runs one host session against the bench viewer, end to end. start builds a send-only video
 * connection with a capped bitrate, then negotiate creates the offer, applies it locally and sends
 * it. fromViewer sorts the viewer's replies by run number: answers go to applyAnswer, candidates
 * go to m_candidates, and timelines and stats are stored. Every outgoing message passes through
 * send, which stamps it with the run number. fail keeps only the first reason, so failure() names
 * the earliest step that went wrong.
 */
#include "BenchRun.h"

#include "FakeRelay.h"

#include "Platform/WebRTC/GstRTCPeerConnection.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QPointer>

using namespace platform;

namespace {

const QString Client = QStringLiteral("client");

// A message without a "type" gives an empty string here, so it matches none of the branches in
// fromViewer.
QString typeOf(const QJsonObject &message)
{
    return message.value(QStringLiteral("type")).toString();
}

} // namespace

BenchRun::BenchRun(RTCPeerConnectionFactory &factory, FakeRelay &relay, Setup setup)
    : m_factory(factory), m_relay(relay), m_setup(std::move(setup))
{
}

BenchRun::~BenchRun()
{
    // m_peer is null when start failed early or never ran, yet the viewer is still told "bye".
    if (m_peer) {
        m_peer->close();
    }
    send({{QStringLiteral("type"), QStringLiteral("bye")}});
}

void BenchRun::start()
{
    // The peer connection is requested even when no source came back; start checks both together
    // just below and reports one failure.
    m_source = m_factory.videoSource(true);
    if (m_source) {
        m_source->adaptOutputFormat(m_setup.width, m_setup.height, m_setup.fps);
    }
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
    // Kept for encoderCounters, which asks the engine for statistics of this sender only.
    m_sender = transceiver->sender();
    RTCRtpParameters parameters = transceiver->sender()->parameters();
    // A sender may report no encodings; appending a default one makes index 0 exist, so the
    // bitrate cap has somewhere to go.
    if (parameters.encodings.isEmpty()) {
        parameters.encodings.append(RTCRtpEncodingParameters{});
    }
    parameters.encodings[0].maxBitrateBps = m_setup.maxBitrateBps;
    // A refused cap stops the run before any offer, so the viewer never sees an uncapped session.
    if (const auto applied = transceiver->sender()->setParameters(parameters); !applied) {
        fail(QStringLiteral("the sender refused its parameters: ") + applied.error().description);
        return;
    }
    // The host timeline only watches the pipeline when the engine is the GStreamer one; with any
    // other engine it has nothing to watch.
    if (const auto *engine = dynamic_cast<GstRTCPeerConnection *>(m_peer.get())) {
        m_host.watch(engine->pipeline());
    }
    // Each local candidate goes to the viewer as an "ice" message as soon as it appears. A missing
    // sdpMid is sent as an empty string.
    connect(m_peer.get(), &RTCPeerConnection::iceCandidateGenerated, this, [this](const RTCIceCandidate &candidate) {
        send({{QStringLiteral("type"), QStringLiteral("ice")},
              {QStringLiteral("candidate"), candidate.sdp},
              {QStringLiteral("sdpMid"), candidate.sdpMid.value_or(QString())},
              {QStringLiteral("sdpMLineIndex"), candidate.sdpMLineIndex}});
    });
    // The task is not awaited, so start returns while the offer is still being made; its failures
    // surface later through failure().
    negotiate();
}

QCoro::Task<> BenchRun::negotiate()
{
    // Every co_await may outlive this run. The QPointer goes null if the run is destroyed
    // meanwhile, and the coroutine then returns without touching members.
    QPointer<BenchRun> self(this);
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
    // Stamped only after the local description took, so offerSentAtMs stays empty for a run whose
    // negotiation failed.
    m_offerSentAtMs = QDateTime::currentMSecsSinceEpoch();
    send({{QStringLiteral("type"), QStringLiteral("offer")}, {QStringLiteral("sdp"), offer.value().sdp}});
}

QCoro::Task<> BenchRun::applyAnswer(QString sdp)
{
    QPointer<BenchRun> self(this);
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
    // Both steps wait until the remote description is set, so m_candidates is told only once the
    // answer is in place.
    m_host.mark(HostTimeline::AnswerApplied);
    m_candidates.answerApplied(*m_peer);
}

QJsonObject BenchRun::timeline() const
{
    // The viewer's points come first and the host's are inserted over them, so the host's value
    // wins when both use the same key.
    QJsonObject timeline = m_timeline;
    const QJsonObject host = m_host.points();
    for (auto point = host.begin(); point != host.end(); ++point) {
        timeline.insert(point.key(), point.value());
    }
    return timeline;
}

void BenchRun::fromViewer(const QJsonObject &message)
{
    const QString type = typeOf(message);
    // Errors are taken before the run check, so an error from the viewer fails this run whatever
    // run number it carries.
    if (type == QLatin1String("error")) {
        fail(QStringLiteral("the viewer failed: ") + message.value(QStringLiteral("message")).toString());
        return;
    }
    // A message without "run" reads as -1 and is dropped. Once start made no peer, every non-error
    // message is dropped as well.
    if (message.value(QStringLiteral("run")).toInt(-1) != m_setup.run || !m_peer) {
        return;
    }
    if (type == QLatin1String("answer")) {
        // Not awaited; a refused answer reaches failure() later.
        applyAnswer(message.value(QStringLiteral("sdp")).toString());
    } else if (type == QLatin1String("ice")) {
        m_candidates.received(*m_peer, message);
    } else if (type == QLatin1String("timeline")) {
        // Each timeline replaces the previous one. A stats report also replaces it, with the
        // timeline it carries, and is kept in full in m_stats.
        m_timeline = message;
    } else if (type == QLatin1String("stats")) {
        m_timeline = message.value(QStringLiteral("timeline")).toObject();
        m_stats.push_back(message);
    }
}

void BenchRun::send(QJsonObject message)
{
    // Overwrites any "run" already in the message, so the viewer always sees this run's number.
    message.insert(QStringLiteral("run"), m_setup.run);
    m_relay.sendSignal(m_setup.session, Client, QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void BenchRun::fail(const QString &why)
{
    // Only the first reason is kept. If the offer fails and the viewer then reports an error,
    // failure() still names the offer.
    if (m_failure.isEmpty()) {
        m_failure = why;
    }
}

QCoro::Task<std::optional<BenchRun::EncoderCounters>> BenchRun::encoderCounters()
{
    // Nothing until start has made both the connection and the sender.
    if (!m_peer || !m_sender) {
        co_return std::nullopt;
    }
    QPointer<BenchRun> self(this);
    const auto report = co_await m_peer->statistics(m_sender);
    if (!self || !report) {
        co_return std::nullopt;
    }
    // The first outbound-rtp entry that carries framesEncoded is the one used; entries without it
    // are passed over.
    for (const RTCStatistics &entry : report->statistics) {
        if (entry.type == QLatin1String("outbound-rtp") && entry.values.contains(QStringLiteral("framesEncoded"))) {
            co_return EncoderCounters{entry.values.value(QStringLiteral("framesEncoded")).toDouble(),
                                      entry.values.value(QStringLiteral("totalEncodeTime")).toDouble(),
                                      entry.values.value(QStringLiteral("encoderImplementation")).toString()};
        }
    }
    co_return std::nullopt;
}
