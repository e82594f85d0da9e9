#pragma once

#include "Platform/Log/Log.h"
#include "Platform/Log/LogText.h"
#include "Platform/Core/Completion.h"
#include "Platform/WebRTC/IceServer.h"
#include "Platform/WebRTC/RTCTypes.h"
#include "Vono_Host/Relay/RelayClient.h"
#include "Vono_Host/Capture/StreamQualitySettings.h"
#include "Vono_Host/Session/SessionClipboardSync.h"
#include "Vono_Host/Session/SessionControlChannel.h"
#include "Vono_Host/Session/SessionIceRecovery.h"
#include "Vono_Host/Session/SessionStatistics.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace platform {
class Clipboard;
class Clock;
class Defaults;
class Keychain;
class NetSession;
class PermissionProbe;
class RandomSource;
class RTCAudioSource;
class RTCDataChannel;
class RTCLibrary;
class RTCMediaStream;
class RTCPeerConnection;
class RTCPeerConnectionFactory;
class RTCRtpSender;
class RTCRtpTransceiver;
class RTCVideoSource;
class RTCVideoTrack;
class WebSocketTask;
struct WebSocketMessage;
} // namespace platform

namespace vono {

class InputInjectionService;
class ScreenCaptureService;

// Runs the one remote-viewing session of the host: a send-only peer connection carrying the
// captured display (and, when the user allows it, the microphone) plus the "vono-input" control
// channel, negotiated over the relay's signalling socket for the session.
//
// Main thread only. The WebRTC engine, the sockets and capture deliver their events on the main
// thread; every coroutine started here holds the coordinator through a QPointer and ends quietly
// once it is gone. Starts and teardowns requested by callers run one at a time, in the order
// requested, each to completion.
//
// The coordinator holds the session's lifecycle: the request queue, the state, session id and
// stream settings, the peer connection and media objects it makes at start and releases at
// teardown, and their negotiation over the signalling socket (SessionSignalling.cpp) with the
// media policy applied to transceiver, offer and sender (SessionMediaWiring.cpp). The rest are
// parts with state of their own, made for each session once its connection exists and dropped
// as its teardown begins: SessionControlChannel, SessionClipboardSync, SessionIceRecovery and
// SessionStatistics. Work of a part that completes after its session ended finds it gone.
class SessionCoordinator : public QObject {
    Q_OBJECT
public:
    struct State {
        enum class Kind { error, idle, negotiating, connected, ended };
        Kind kind = Kind::idle;
        QString message; // error only

        static State error(QString message) { return {Kind::error, std::move(message)}; }
        static State idle() { return {Kind::idle, {}}; }
        static State negotiating() { return {Kind::negotiating, {}}; }
        static State connected() { return {Kind::connected, {}}; }
        static State ended() { return {Kind::ended, {}}; }
        bool operator==(const State &) const = default;
    };

    using TokenProvider = RelayClient::TokenProvider;
    using ClientInfoCallback = std::function<void(const std::optional<QString> &)>;

    struct Dependencies {
        ScreenCaptureService &capture;
        InputInjectionService &input;
        platform::RTCLibrary &webrtc;
        platform::NetSession &net; // the relay's HTTPS calls and the signalling socket
        platform::Defaults &defaults;
        platform::Keychain &keychain;
        platform::Clock &clock;
        platform::RandomSource &random;
        platform::Log &log;
        platform::Clipboard &clipboard;
        platform::PermissionProbe &permissions;
    };

    static constexpr const char *VideoTrackId = "vono-screen";
    static constexpr const char *MediaStreamId = "vono-stream";
    static constexpr const char *AudioTrackId = "vono-audio";
    static constexpr const char *ControlChannelLabel = "vono-input";
    static constexpr const char *SignalingRole = "host";
    static constexpr const char *MicrophoneEnabledKey = "vono.host.microphoneEnabled";
    static constexpr const char *LogCategory = "webrtc-stats";
    // Remote candidates that wait for the answer; later ones are dropped until it is applied.
    static constexpr qsizetype MaxPendingRemoteCandidates = 256;

    // What the application says of itself: the log subsystem, and the one ICE server a session
    // uses when the relay offers none (empty: none).
    struct Identity {
        QString appIdentifier;
        QString publicStunUrl;
    };

    // The only ICE server when the relay offers none.
    platform::RTCIceServer publicStunFallback() const;

    SessionCoordinator(Dependencies dependencies, QUrl relayOrigin, TokenProvider tokenProvider, Identity identity,
                       QObject *parent = nullptr);
    ~SessionCoordinator() override;

    // Ends whatever runs and builds a session for the relay session id. Failures end in the error
    // state; nothing is thrown.
    QCoro::Task<> start(QString sessionId);
    // Ends the running session, if any, and settles in `finalState`. The end of a session is
    // logged with why: an error final state's message, else `reason`.
    QCoro::Task<> teardown(State finalState, QString reason = QStringLiteral("the host ended it"));

    const State &state() const { return m_state; }
    const std::optional<QString> &sessionId() const { return m_sessionId; }
    const StreamQualitySettings &streamSettings() const { return m_streamSettings; }
    bool clientInfoRequested() const;
    bool offerSent() const { return m_offerSent; }

    // Receives the viewer's address, and none at teardown.
    void setOnClientInfo(ClientInfoCallback callback) { m_onClientInfo = std::move(callback); }

    // The session's objects, for observers and tests; empty between sessions.
    const std::shared_ptr<platform::RTCPeerConnection> &peer() const { return m_peer; }
    const std::shared_ptr<platform::RTCPeerConnectionFactory> &factory() const { return m_factory; }
    const std::shared_ptr<platform::RTCVideoSource> &videoSource() const { return m_videoSource; }
    const std::shared_ptr<platform::RTCRtpSender> &videoSender() const { return m_videoSender; }
    const std::shared_ptr<platform::RTCRtpSender> &audioSender() const { return m_audioSender; }
    const std::shared_ptr<platform::RTCDataChannel> &inputChannel() const { return m_inputChannel; }
    const std::shared_ptr<platform::WebSocketTask> &signalTask() const { return m_signalTask; }
    const QList<platform::RTCIceCandidate> &pendingRemoteCandidates() const { return m_pendingRemoteCandidates; }
    std::optional<QString> lastSentClipboardText() const;
    std::optional<QString> lastAppliedRemoteClipboardText() const;
    bool hasIceRestartTimer() const;
    bool hasIceDisconnectTimer() const;
    bool hasClipboardSync() const;
    bool hasVideoStats() const;

Q_SIGNALS:
    void stateChanged();
    void sessionIdChanged();
    void streamSettingsChanged();
    // Any of the session's objects (peer connection, sources, senders, channel, socket, timers)
    // came or went.
    void sessionObjectsChanged();

private:
    // --- building and tearing down (SessionCoordinator.cpp)
    struct Parts;
    struct Request {
        enum class Kind { start, teardown };
        Kind kind = Kind::teardown;
        QString sessionId{};
        State finalState{};
        QString reason{}; // of a teardown to a final state that is not an error
        // Set for teardowns the session asks for itself ("bye", ICE given up, capture lost):
        // they apply only while the parts of the session that asked are still there.
        std::optional<std::weak_ptr<const Parts>> forSession{};
    };
    QCoro::Task<> perform(Request request);
    void teardownCurrentSession(State finalState, QString reason = {}); // queued, for the session's own reasons
    QCoro::Task<> startNow(QString sessionId);
    QCoro::Task<> teardownNow(State finalState, QString reason);
    // After a session's media objects are gone: what their threads freed goes back to the system,
    // so the host's memory stays flat over many sessions. Sessions that end close together share
    // one hand-back.
    void returnFreedMemorySoon();
    static constexpr int FreedMemoryDelay = 2000; // ms
    QCoro::Task<QList<platform::RTCIceServer>> fetchIceServersOrFallback(QString token);
    void setupMicrophone();
    void captureFailedAtRuntime(const QString &message);
    void setState(State state);
    void setSessionId(std::optional<QString> sessionId);
    void setStreamSettings(StreamQualitySettings settings);
    // A message from the relay or the viewer that was not understood: logged at a limited rate
    // per `kind`, with the start of its text escaped.
    void logIgnoredRemoteMessage(const QString &kind, QStringView text);

    // --- signalling (SessionSignalling.cpp)
    QCoro::Task<> listenSignal(std::shared_ptr<platform::WebSocketTask> task);
    void handleSignal(const QString &text);
    void sendSignal(const QJsonObject &message);
    void scheduleOfferIfNeeded();
    // After an ICE restart: the viewer gets a fresh offer.
    void restartNegotiation();
    QCoro::Task<> sendOfferAfterDelay();
    QCoro::Task<> sendOfferIfNeeded();
    void dropMicrophoneIfDeclined();
    QCoro::Task<> applyAnswer(platform::RTCSessionDescription answer);
    void addOrQueueRemoteCandidate(platform::RTCIceCandidate candidate);
    void localCandidateGenerated(platform::RTCPeerConnection *from, const platform::RTCIceCandidate &candidate);

    // --- the control channel's lifecycle; its messages are the part's
    void adoptInputChannel(std::shared_ptr<platform::RTCDataChannel> channel);
    void remoteDataChannelOpened(platform::RTCPeerConnection *from, std::shared_ptr<platform::RTCDataChannel> channel);
    // Once the channel is open or the connection up: what the session does from then on.
    void runSessionStarters();

    // --- media policy applied (SessionMediaWiring.cpp)
    void logFactoryCapabilities();
    void applyCodecPreferences();
    QString applyStreamSettingsToSDP(const QString &sdp);
    void configureVideoSender();
    void logVideoTransceiverState(const QString &context);
    void logSessionDescription(const platform::RTCSessionDescription &description, const QString &label);

    Dependencies m_deps;
    QUrl m_relayOrigin;
    Identity m_identity;
    TokenProvider m_tokenProvider;
    platform::Logger m_logger;
    std::unique_ptr<RelayClient> m_relay; // ICE servers only; presence is never opened on it

    State m_state = State::idle();
    std::optional<QString> m_sessionId;
    ClientInfoCallback m_onClientInfo;
    std::shared_ptr<platform::RTCPeerConnectionFactory> m_factory;
    std::shared_ptr<platform::RTCPeerConnection> m_peer;
    std::shared_ptr<platform::RTCVideoSource> m_videoSource;
    std::shared_ptr<platform::RTCVideoTrack> m_videoTrack;
    std::shared_ptr<platform::RTCMediaStream> m_mediaStream;
    std::shared_ptr<platform::RTCRtpTransceiver> m_videoTransceiver;
    std::shared_ptr<platform::RTCRtpSender> m_videoSender;
    std::shared_ptr<platform::RTCAudioSource> m_audioSource;
    std::shared_ptr<platform::RTCRtpSender> m_audioSender;
    std::shared_ptr<platform::RTCDataChannel> m_inputChannel;
    StreamQualitySettings m_streamSettings;
    std::shared_ptr<platform::WebSocketTask> m_signalTask;
    QList<platform::RTCIceCandidate> m_pendingRemoteCandidates;
    bool m_droppedCandidatesLogged = false; // once per filled queue
    bool m_offerSent = false;
    platform::LogRateLimiter m_remoteNoise;
    QTimer m_freedMemoryHandBack{this}; // at most one pending, and none once the coordinator is gone

    // The last queued start or teardown; the next one waits for it.
    std::shared_ptr<platform::completion::Completion<bool>> m_lastRequest;

    // The parts of the running session, made once its connection and video sender exist and
    // dropped as its teardown begins: work of theirs that completes later finds them gone.
    struct Parts {
        std::unique_ptr<SessionControlChannel> control;
        std::unique_ptr<SessionClipboardSync> clipboard; // sends through control
        std::unique_ptr<SessionIceRecovery> ice;
        std::unique_ptr<SessionStatistics> statistics;
    };
    std::shared_ptr<Parts> m_parts;
    void makeParts();
    void dropParts();
};

} // namespace vono
