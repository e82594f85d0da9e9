#pragma once

#include <QJsonObject>
#include <QObject>
#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

class FakeRelay;

// One session of a sender against the bench viewer: the sender's offer and candidates go to the
// viewer through the relay (tagged with the run number, so nothing of an earlier run is mistaken
// for this one), the viewer's answer and candidates come back, and what the viewer reports is
// kept. The senders differ in what makes the offer: our engine, a bare GStreamer pipeline or a
// browser sharing the screen. Main thread only. The relay outlives the run.
class SenderRun : public QObject {
    Q_OBJECT

public:
    struct Setup {
        QString session;
        int run = 0;
        int maxBitrateBps = 0;
        int width = 0; // the picture sent, as a session declares it
        int height = 0;
        int fps = 0;
        QString codec; // H264 or VP8: the one the viewer's answer takes
    };

    SenderRun(FakeRelay &relay, Setup setup);
    // Tells the viewer to close its connection; a subclass has closed its own by then.
    ~SenderRun() override;

    // Builds the connection and sends the offer; failure() says when that did not work.
    virtual void start() = 0;
    // A message from the viewer; those of other runs are ignored.
    void fromViewer(const QJsonObject &message);
    // A message from the sending browser's page, for the sender that has one.
    virtual void fromSenderPage(const QJsonObject &) {}

    // Wall clock (ms since the epoch, as the viewer's Date.now()) when the offer went out.
    std::optional<qint64> offerSentAtMs() const { return m_offerSentAtMs; }
    // The viewer's latest timeline of this run, with the sender's own points where it notes them.
    virtual QJsonObject timeline() const { return m_timeline; }
    bool hasFirstFrame() const { return m_timeline.contains(QStringLiteral("firstFrame")); }
    const std::vector<QJsonObject> &statsReports() const { return m_stats; }
    const QString &failure() const { return m_failure; }

    // The sender's own counters of its video encoder: frames encoded and their summed time from
    // encoder input to output (s); nothing from a sender that does not report them.
    struct EncoderCounters {
        double framesEncoded = 0;
        double totalEncodeTimeS = 0;
        QString encoder;
    };
    virtual QCoro::Task<std::optional<EncoderCounters>> encoderCounters();

protected:
    virtual void answerReceived(const QString &sdp) = 0;
    // `message` is the viewer's {"type": "ice", "candidate", "sdpMid", "sdpMLineIndex"}.
    virtual void candidateReceived(const QJsonObject &message) = 0;

    const Setup &setup() const { return m_setup; }
    FakeRelay &relay() const { return m_relay; }
    // Sends the offer to the viewer and notes when.
    void sendOffer(const QString &sdp);
    void sendCandidate(const QString &candidate, const QString &sdpMid, int sdpMLineIndex);
    void fail(const QString &why);

private:
    void send(QJsonObject message);

    FakeRelay &m_relay;
    Setup m_setup;
    std::optional<qint64> m_offerSentAtMs;
    QJsonObject m_timeline;
    std::vector<QJsonObject> m_stats;
    QString m_failure;
};
