#pragma once

#include "Platform/Clock/StoredTask.h"
#include "Platform/Core/Completion.h"
#include "Platform/WebRTC/GstHandles.h"
#include "Platform/WebRTC/GstRTCDataChannel.h"
#include "Platform/WebRTC/GstIceAgent.h"
#include "Platform/WebRTC/GstRTCRtpTransceiver.h"
#include "Platform/WebRTC/IceLivenessWatch.h"
#include "Platform/WebRTC/RTCPeerConnection.h"

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace platform {

class Logger;

struct GstRTCOptions {
    // libnice leaves loopback interfaces out; a loopback-only session (tests, a namespace with
    // only lo) needs 127.0.0.1 as its one local address.
    bool loopbackOnly = false;
    const Logger *logger = nullptr; // pipeline errors go here when set; must outlive the connections
    // The microphone element; tests use a generated tone (audiotestsrc).
    QByteArray audioSourceElement = "pulsesrc";
    // What the ICE liveness check runs on; must outlive the connections. Unset: a SystemClock of
    // each connection's own.
    Clock *clock = nullptr;
};

// A webrtcbin pipeline. Main thread only. Every webrtcbin callback arrives on a GStreamer
// thread and is re-posted to the main thread, where it is dropped if the connection is gone.
class GstRTCPeerConnection : public RTCPeerConnection {
    Q_OBJECT

public:
    // Null when webrtcbin (or gstreamer1.0-nice) is missing.
    static std::shared_ptr<GstRTCPeerConnection> create(const RTCConfiguration &configuration, GstRTCOptions options);
    ~GstRTCPeerConnection() override;

    std::shared_ptr<RTCRtpTransceiver> addTransceiver(std::shared_ptr<RTCMediaStreamTrack> track,
                                                      RTCRtpTransceiverInit init) override;
    QList<std::shared_ptr<RTCRtpTransceiver>> transceivers() const override;
    std::shared_ptr<RTCDataChannel> dataChannel(QString label, RTCDataChannelConfiguration config) override;

    QCoro::Task<Expected<RTCSessionDescription, Error>> offer(RTCMediaConstraints constraints) override;
    QCoro::Task<Expected<void, Error>> setLocalDescription(RTCSessionDescription description) override;
    QCoro::Task<Expected<void, Error>> setRemoteDescription(RTCSessionDescription description) override;
    std::optional<RTCSessionDescription> localDescription() const override { return m_local; }
    std::optional<RTCSessionDescription> remoteDescription() const override { return m_remote; }
    QCoro::Task<Expected<void, Error>> addIceCandidate(RTCIceCandidate candidate) override;

    void restartIce() override;
    RTCIceConnectionState iceConnectionState() const override { return m_iceState; }
    QCoro::Task<Expected<RTCStatisticsReport, Error>> statistics(std::shared_ptr<RTCRtpSender> sender) override;
    void close() override;

    // Borrowed, for diagnostics and tests (a weak reference shows the pipeline is freed).
    GstElement *pipeline() const { return m_pipeline.get(); }

private:
    using Reply = Expected<std::shared_ptr<GstStructure>, Error>;
    using ReplyCompletion = completion::Completion<Reply>;

    GstRTCPeerConnection(GstRTCOptions options);
    static Error closedError();
    // A fresh random SSRC for a new transceiver.
    void assignSsrc(GstRTCRtpTransceiver &transceiver);
    // webrtcbin's offer as this engine sends it (see GstRTCOfferEdits.h).
    QString editedOffer(QString sdp);
    bool setUp(const RTCConfiguration &configuration);
    // Emits a webrtcbin action with a promise; completes on the main thread with the reply
    // (null for an empty one) or an error.
    QCoro::Task<Reply> runPromise(std::function<void(GstPromise *)> start);
    void settle(quint64 id, Reply reply);
    void failPending();
    // The transceivers and data channels let go of the pipeline's objects; they stay with
    // their holders, stopped and closed.
    void releaseParts();
    void ensurePlaying();
    void logError(const QString &message) const;
    void resendLocalCandidates();
    // ICE liveness (see IceLivenessWatch): webrtcbin's state and the inbound datagram count
    // feed the rule; the reported state changes only through publishIceState().
    void engineIceStateChanged(RTCIceConnectionState state);
    void noteInboundTraffic();
    void publishIceState();

    static void onPromiseChanged(GstPromise *promise, gpointer data);
    static void onIceCandidate(GstElement *, guint mLineIndex, gchar *candidate, gpointer data);
    static void onIceConnectionState(GstElement *webrtcbin, GParamSpec *, gpointer data);
    static void onDataChannel(GstElement *, GstWebRTCDataChannel *channel, gpointer data);
    static GstBusSyncReply onBusMessage(GstBus *, GstMessage *message, gpointer data);

    GstRTCOptions m_options;
    gst_rtc::ElementPtr m_pipeline;
    gst_rtc::ElementPtr m_webrtcbin;
    std::vector<std::shared_ptr<GstRTCRtpTransceiver>> m_transceivers;
    std::vector<std::weak_ptr<GstRTCDataChannel>> m_channels;
    std::map<quint64, std::shared_ptr<ReplyCompletion>> m_pending;
    quint64 m_nextPromiseId = 1;

    std::optional<RTCSessionDescription> m_local;
    std::optional<RTCSessionDescription> m_remote;
    QString m_localForCandidates; // the local SDP being applied: candidates can arrive first
    RTCIceConnectionState m_iceState = RTCIceConnectionState::New;
    std::unique_ptr<Clock> m_ownClock;
    Clock *m_clock;
    IceLivenessWatch m_liveness;
    gst_rtc::DatagramCounter m_inbound = std::make_shared<std::atomic<quint64>>(0);
    quint64 m_inboundSeen = 0;
    gulong m_inboundHandler = 0;
    gst_rtc::IceSocketWatch m_iceSockets; // counts into m_inbound too
    std::optional<QString> m_firstOffer; // as sent: what later offers offer again
    StoredTask m_livenessTask; // after the clock: cancelled before it goes
    bool m_playing = false;
    bool m_closed = false;
    // ICE restart: libnice's fresh credentials, waiting for the next offer; then, once that
    // offer is applied, the answer it waits for.
    std::optional<std::pair<QString, QString>> m_restartCredentials;
    bool m_restartAwaitingAnswer = false;
};

} // namespace platform
