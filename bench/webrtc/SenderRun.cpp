/*
 * Carries one run's signalling between a sender and the bench viewer over the fake relay. Every
 * outgoing message is stamped with this run's number and sent as compact JSON on the client side
 * of the run's session. Incoming viewer messages of the same run are either dispatched to the
 * subclass's answer and candidate handlers or kept as timeline and stats. Only the first failure
 * reason is kept.
 */
#include "SenderRun.h"

#include "FakeRelay.h"

#include <QDateTime>
#include <QJsonDocument>

namespace {

// Side name passed to the relay with every message this run sends.
const QString Client = QStringLiteral("client");

QString typeOf(const QJsonObject &message)
{
    return message.value(QStringLiteral("type")).toString();
}

} // namespace

SenderRun::SenderRun(FakeRelay &relay, Setup setup) : m_relay(relay), m_setup(std::move(setup)) {}

SenderRun::~SenderRun()
{
    // Goes out through send(), so it too carries this run's number.
    send({{QStringLiteral("type"), QStringLiteral("bye")}});
}

void SenderRun::fromViewer(const QJsonObject &message)
{
    const QString type = typeOf(message);
    // Checked before the run filter, so an error report becomes this run's failure whatever run it
    // names, or if it names none.
    if (type == QLatin1String("error")) {
        fail(QStringLiteral("the viewer failed: ") + message.value(QStringLiteral("message")).toString());
        return;
    }
    // A message without "run" reads as -1 and is dropped, since the run numbers measure() hands
    // out start at 1.
    if (message.value(QStringLiteral("run")).toInt(-1) != m_setup.run) {
        return;
    }
    if (type == QLatin1String("answer")) {
        answerReceived(message.value(QStringLiteral("sdp")).toString());
    } else if (type == QLatin1String("ice")) {
        candidateReceived(message);
    } else if (type == QLatin1String("timeline")) {
        m_timeline = message;
    } else if (type == QLatin1String("stats")) {
        // A stats report also carries the timeline, so the timeline follows the newest report; the
        // report itself is kept whole for viewerFigures().
        m_timeline = message.value(QStringLiteral("timeline")).toObject();
        m_stats.push_back(message);
    }
}

QCoro::Task<std::optional<SenderRun::EncoderCounters>> SenderRun::encoderCounters()
{
    // Base version has no counters, which measure() treats as a sender without encoder figures.
    co_return std::nullopt;
}

void SenderRun::sendOffer(const QString &sdp)
{
    // Taken just before sending, so setup times measured from it include the relay hop.
    m_offerSentAtMs = QDateTime::currentMSecsSinceEpoch();
    send({{QStringLiteral("type"), QStringLiteral("offer")},
          {QStringLiteral("sdp"), sdp},
          {QStringLiteral("codec"), m_setup.codec}});
}

void SenderRun::sendCandidate(const QString &candidate, const QString &sdpMid, int sdpMLineIndex)
{
    send({{QStringLiteral("type"), QStringLiteral("ice")},
          {QStringLiteral("candidate"), candidate},
          {QStringLiteral("sdpMid"), sdpMid},
          {QStringLiteral("sdpMLineIndex"), sdpMLineIndex}});
}

void SenderRun::send(QJsonObject message)
{
    // Overwrites any "run" already present in the message.
    message.insert(QStringLiteral("run"), m_setup.run);
    m_relay.sendSignal(m_setup.session, Client, QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void SenderRun::fail(const QString &why)
{
    // Keeps the first reason only; later calls change nothing, and measure() reports that first
    // one.
    if (m_failure.isEmpty()) {
        m_failure = why;
    }
}
