#pragma once

#include "HostTimeline.h"
#include "TrickledCandidates.h"
#include "Platform/WebRTC/RTCPeerConnection.h"
#include "Platform/WebRTC/RTCPeerConnectionFactory.h"

#include <QJsonObject>
#include <QObject>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

class FakeRelay;

// One host session against the bench viewer: a fresh peer connection sending a fresh video
// source, its offer and candidates sent to the viewer through the relay (tagged with the run
// number, so nothing of an earlier run is mistaken for this one), and what the viewer reports
// back. Main thread only. The relay outlives the run.
class BenchRun : public QObject {
    Q_OBJECT

public:
    struct Setup {
        QString session;
        int run = 0;
        int maxBitrateBps = 0;
        int width = 0; // the source's output format, as a session declares it
        int height = 0;
        int fps = 0;
    };

    BenchRun(platform::RTCPeerConnectionFactory &factory, FakeRelay &relay, Setup setup);
    // Closes the connection and tells the viewer to close its own.
    ~BenchRun() override;

    // Builds the connection and sends the offer; failure() says when that did not work.
    void start();
    // A message from the viewer; those of other runs are ignored.
    void fromViewer(const QJsonObject &message);

    const std::shared_ptr<platform::RTCVideoSource> &source() const { return m_source; }
    // Wall clock (ms since the epoch, as the viewer's Date.now()) when the offer went out.
    std::optional<qint64> offerSentAtMs() const { return m_offerSentAtMs; }
    // The viewer's latest timeline of this run, with the host's points (see HostTimeline).
    QJsonObject timeline() const;
    // Main thread: capture delivers frames to the source from now on.
    void captureStarted() { m_host.mark(HostTimeline::CaptureStarted); }
    bool hasFirstFrame() const { return m_timeline.contains(QStringLiteral("firstFrame")); }
    const std::vector<QJsonObject> &statsReports() const { return m_stats; }
    const QString &failure() const { return m_failure; }
    // The engine's own counters of the video sender: frames encoded and their summed time from
    // encoder input to output (s); nothing before the sender reports them.
    struct EncoderCounters {
        double framesEncoded = 0;
        double totalEncodeTimeS = 0;
        QString encoder;
    };
    QCoro::Task<std::optional<EncoderCounters>> encoderCounters();

private:
    QCoro::Task<> negotiate();
    QCoro::Task<> applyAnswer(QString sdp);
    void send(QJsonObject message);
    void fail(const QString &why);

    platform::RTCPeerConnectionFactory &m_factory;
    FakeRelay &m_relay;
    Setup m_setup;
    std::shared_ptr<platform::RTCVideoSource> m_source;
    std::shared_ptr<platform::RTCPeerConnection> m_peer;
    std::shared_ptr<platform::RTCRtpSender> m_sender;
    TrickledCandidates m_candidates;
    std::optional<qint64> m_offerSentAtMs;
    QJsonObject m_timeline;
    HostTimeline m_host;
    std::vector<QJsonObject> m_stats;
    QString m_failure;
};
