#pragma once

#include "SenderRun.h"

// A browser sharing the screen as the sender: the sender page (bench-sender.html) in a second
// Chromium on the same X display takes the screen with getDisplayMedia and makes the offer; the
// run passes the signalling between it and the viewer, both through the relay, the sender page
// on a session of its own. Main thread only.
class BrowserRun : public SenderRun {
    Q_OBJECT

public:
    // `senderSession` is the relay session the sender page listens on.
    BrowserRun(FakeRelay &relay, Setup setup, QString senderSession);
    // Tells the sender page to close its connection and stop sharing.
    ~BrowserRun() override;

    void start() override;
    void fromSenderPage(const QJsonObject &message) override;
    // From the sender page's latest report (once a second).
    QCoro::Task<std::optional<EncoderCounters>> encoderCounters() override;
    // The browser's latest word on what limits its quality ("cpu", "bandwidth", "none") and
    // the frame rate and size it sends; empty before the first report.
    const QJsonObject &senderStats() const { return m_senderStats; }

protected:
    void answerReceived(const QString &sdp) override;
    void candidateReceived(const QJsonObject &message) override;

private:
    void toSenderPage(QJsonObject message);

    QString m_senderSession;
    QJsonObject m_senderStats;
};
