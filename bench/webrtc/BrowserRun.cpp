/*
 * Passes signalling between a browser sender page and the viewer, both over the relay but on
 * separate sessions. start tells the page the format and bitrate to use, and the page then sends
 * back an offer and candidates. fromSenderPage hands those to sendOffer and sendCandidate. The
 * viewer's answer and candidates come back through answerReceived and candidateReceived and go to
 * the page. Every message to the page passes through toSenderPage, which stamps it with the run
 * number.
 */
#include "BrowserRun.h"

#include "FakeRelay.h"

#include <QJsonDocument>

BrowserRun::BrowserRun(FakeRelay &relay, Setup setup, QString senderSession)
    : SenderRun(relay, std::move(setup)), m_senderSession(std::move(senderSession))
{
}

BrowserRun::~BrowserRun()
{
    // Sent unconditionally, even if start was never called.
    toSenderPage({{QStringLiteral("type"), QStringLiteral("bye")}});
}

void BrowserRun::start()
{
    toSenderPage({{QStringLiteral("type"), QStringLiteral("start")},
                  {QStringLiteral("width"), setup().width},
                  {QStringLiteral("height"), setup().height},
                  {QStringLiteral("fps"), setup().fps},
                  {QStringLiteral("maxBitrate"), setup().maxBitrateBps}});
}

void BrowserRun::fromSenderPage(const QJsonObject &message)
{
    const QString type = message.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("error")) {
        fail(QStringLiteral("the sender page failed: ") + message.value(QStringLiteral("message")).toString());
        return;
    }
    // Checked after the error case, so any error from the page fails this run; other messages
    // without this run's number are ignored.
    if (message.value(QStringLiteral("run")).toInt(-1) != setup().run) {
        return;
    }
    if (type == QLatin1String("offer")) {
        sendOffer(message.value(QStringLiteral("sdp")).toString());
    } else if (type == QLatin1String("stats")) {
        // Each report replaces the last; encoderCounters and senderStats read only the latest.
        m_senderStats = message;
    } else if (type == QLatin1String("ice")) {
        sendCandidate(message.value(QStringLiteral("candidate")).toString(),
                      message.value(QStringLiteral("sdpMid")).toString(),
                      message.value(QStringLiteral("sdpMLineIndex")).toInt());
    }
}

QCoro::Task<std::optional<SenderRun::EncoderCounters>> BrowserRun::encoderCounters()
{
    // Nothing until the page's first stats report has arrived.
    if (m_senderStats.isEmpty()) {
        co_return std::nullopt;
    }
    co_return EncoderCounters{m_senderStats.value(QStringLiteral("framesEncoded")).toDouble(),
                              m_senderStats.value(QStringLiteral("totalEncodeTime")).toDouble(),
                              m_senderStats.value(QStringLiteral("encoder")).toString()};
}

void BrowserRun::answerReceived(const QString &sdp)
{
    toSenderPage({{QStringLiteral("type"), QStringLiteral("answer")}, {QStringLiteral("sdp"), sdp}});
}

void BrowserRun::candidateReceived(const QJsonObject &message)
{
    QJsonObject forwarded = message;
    // The viewer's run tag is dropped, and toSenderPage writes this run's own number in its place.
    forwarded.remove(QStringLiteral("run"));
    toSenderPage(forwarded);
}

void BrowserRun::toSenderPage(QJsonObject message)
{
    message.insert(QStringLiteral("run"), setup().run);
    relay().sendSignal(m_senderSession, QStringLiteral("client"),
                       QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}
