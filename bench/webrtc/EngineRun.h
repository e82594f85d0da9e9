#pragma once

#include "HostTimeline.h"
#include "SenderRun.h"
#include "TrickledCandidates.h"
#include "Platform/WebRTC/RTCPeerConnection.h"
#include "Platform/WebRTC/RTCPeerConnectionFactory.h"

#include <memory>

// Our engine as the sender: a fresh peer connection sending a fresh video source, with the
// sender's maximum bitrate set as a session sets it. Main thread only.
class EngineRun : public SenderRun {
    Q_OBJECT

public:
    EngineRun(platform::RTCPeerConnectionFactory &factory, FakeRelay &relay, Setup setup);
    // Closes the connection before the viewer is told to close its own.
    ~EngineRun() override;

    void start() override;
    const std::shared_ptr<platform::RTCVideoSource> &source() const { return m_source; }
    // The viewer's latest timeline of this run, with the host's points (see HostTimeline).
    QJsonObject timeline() const override;
    // Main thread: capture delivers frames to the source from now on.
    void captureStarted() { m_host.mark(HostTimeline::CaptureStarted); }
    // From the engine's statistics of the video sender.
    QCoro::Task<std::optional<EncoderCounters>> encoderCounters() override;

protected:
    void answerReceived(const QString &sdp) override;
    void candidateReceived(const QJsonObject &message) override;

private:
    QCoro::Task<> negotiate();
    QCoro::Task<> applyAnswer(QString sdp);

    platform::RTCPeerConnectionFactory &m_factory;
    std::shared_ptr<platform::RTCVideoSource> m_source;
    std::shared_ptr<platform::RTCPeerConnection> m_peer;
    std::shared_ptr<platform::RTCRtpSender> m_sender;
    TrickledCandidates m_candidates;
    HostTimeline m_host;
};
