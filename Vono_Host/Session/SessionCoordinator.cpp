/*
 * Runs host sessions one at a time: start and teardown requests are chained and executed in order,
 * and each start first tears down whatever ran before. A start gets a token and ICE servers, then
 * builds the peer connection, the video and optional audio senders and the control data channel.
 * It then makes the per-session parts, starts capture and finally opens the signaling socket. The
 * parts (control channel, clipboard sync, ICE recovery, statistics) share one Parts object, and
 * their signals drive state changes and teardowns. Teardown drops that object, stops capture,
 * closes socket, channel and peer, releases every media object and later hands freed memory back
 * on a pool thread.
 */
#include "Vono_Host/Session/SessionCoordinator.h"

#include "Platform/Clock/Clock.h"
#include "Platform/Core/FreedMemory.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Display/PermissionProbe.h"
#include "Platform/Net/Net.h"
#include "Platform/WebRTC/RTCDataChannel.h"
#include "Platform/WebRTC/RTCMediaStreamTrack.h"
#include "Platform/WebRTC/RTCPeerConnection.h"
#include "Platform/WebRTC/RTCPeerConnectionFactory.h"
#include "Platform/WebRTC/RTCRtpTransceiver.h"
#include "Vono_Host/Core/HostError.h"
#include "Vono_Host/Input/InputInjectionService.h"
#include "Vono_Host/Capture/ScreenCaptureService.h"
#include "Vono_Host/Session/SessionDiagnostics.h"

#include <QThreadPool>
#include <QTimer>

using namespace platform;

namespace vono {

// The identity's public STUN server with no username or credential; its URL may be empty, which
// fetchIceServersOrFallback checks before using it.
RTCIceServer SessionCoordinator::publicStunFallback() const
{
    return RTCIceServer{{m_identity.publicStunUrl}, std::nullopt, std::nullopt};
}

// The relay client, stream settings and rate limiter are built once here and serve every session.
// Capture's runtime-error callback goes through a QPointer, so a call after destruction does
// nothing; the destructor also clears it.
SessionCoordinator::SessionCoordinator(Dependencies dependencies, QUrl relayOrigin, TokenProvider tokenProvider,
                                       Identity identity, QObject *parent)
    : QObject(parent), m_deps(dependencies), m_relayOrigin(std::move(relayOrigin)), m_identity(std::move(identity)),
      m_tokenProvider(std::move(tokenProvider)),
      m_logger(dependencies.log, m_identity.appIdentifier, QString::fromLatin1(LogCategory)),
      m_relay(std::make_unique<RelayClient>(
          RelayClient::Dependencies{dependencies.net, dependencies.defaults, dependencies.keychain,
                                    dependencies.clock, dependencies.random},
          m_relayOrigin)),
      m_streamSettings(StreamQualitySettings::load(dependencies.defaults)),
      m_remoteNoise(dependencies.clock)
{
    // Single-shot, so a second teardown within the delay restarts the wait instead of queueing
    // another hand-back.
    m_freedMemoryHandBack.setSingleShot(true);
    m_freedMemoryHandBack.setInterval(FreedMemoryDelay);
    connect(&m_freedMemoryHandBack, &QTimer::timeout, this,
            [] { QThreadPool::globalInstance()->start(&platform::returnFreedMemory); });
    QPointer<SessionCoordinator> self(this);
    m_deps.capture.setOnRuntimeError([self](const QString &message) {
        if (self) {
            self->captureFailedAtRuntime(message);
        }
    });
}

// Parts go first, so their loops and pending requests stop before the transport closes. The peer
// is disconnected from this object before closing, so none of its last signals reach a handler
// here.
SessionCoordinator::~SessionCoordinator()
{
    m_parts.reset();
    m_deps.capture.setOnRuntimeError({});
    if (m_signalTask) {
        m_signalTask->cancel(1001, {});
    }
    if (m_inputChannel) {
        m_inputChannel->close();
    }
    if (m_peer) {
        m_peer->disconnect(this);
        m_peer->close();
    }
}

QCoro::Task<> SessionCoordinator::start(QString sessionId)
{
    return perform(Request{Request::Kind::start, std::move(sessionId), State::ended(), {}, std::nullopt});
}

QCoro::Task<> SessionCoordinator::teardown(State finalState, QString reason)
{
    return perform(Request{Request::Kind::teardown, {}, std::move(finalState), std::move(reason), std::nullopt});
}

// Bound to the session whose parts exist now. Example: parts A exist when this is called, but a
// start replaces them with B before the request runs; the weak pointer to A has expired, and
// perform skips the teardown. The returned task is not awaited by this caller.
void SessionCoordinator::teardownCurrentSession(State finalState, QString reason)
{
    perform(Request{Request::Kind::teardown, {}, std::move(finalState), std::move(reason),
                    std::weak_ptr<const Parts>(m_parts)});
}

// Requests form a chain: each waits for the one queued before it, so a start that suspends
// (token, ICE servers, capture) is never overtaken by a later start or teardown.
QCoro::Task<> SessionCoordinator::perform(Request request)
{
    QPointer<SessionCoordinator> self(this);
    // Each request swaps in its own completion and waits on the one before. Example: start S1 is
    // waiting for its token when teardown T and start S2 arrive. T waits on S1's completion, and
    // S2 waits on T's.
    auto previous = std::exchange(m_lastRequest, std::make_shared<completion::Completion<bool>>());
    const auto mine = m_lastRequest;
    if (previous) {
        co_await previous->wait();
    }
    if (self) {
        if (request.kind == Request::Kind::start) {
            co_await startNow(request.sessionId);
        } else if (!request.forSession || !request.forSession->expired()) {
            co_await teardownNow(request.finalState, request.reason);
        }
    }
    // Completed even when the work was skipped, so a request waiting behind this one is not left
    // stalled.
    mine->complete(true, completion::Resume::Posted);
}

QCoro::Task<> SessionCoordinator::startNow(QString sessionId)
{
    QPointer<SessionCoordinator> self(this);
    // Ends any earlier session first. With none, it still stops capture and sets the state to
    // ended, which the next line replaces with negotiating.
    co_await teardownNow(State::ended(), QStringLiteral("another session was requested"));
    if (!self) {
        co_return;
    }

    setSessionId(sessionId);
    setState(State::negotiating());
    m_offerSent = false;
    // Reread from the defaults, so each session starts from what was last saved, including
    // settings a viewer stored through the control channel.
    setStreamSettings(StreamQualitySettings::load(m_deps.defaults));

    m_deps.webrtc.initializeSSL();
    m_factory = m_deps.webrtc.makeFactory();
    Q_EMIT sessionObjectsChanged();

    // Requests run one at a time: between this start's awaits only the coordinator's end can
    // come, so that is all they check.
    QString token;
    // A token failure sets an error state without tearing down; the factory made above stays until
    // the next teardown.
    try {
        token = co_await m_tokenProvider();
    } catch (const std::exception &error) {
        if (self) {
            setState(State::error(QStringLiteral("auth token unavailable: ") + describeError(error)));
        }
        co_return;
    }
    if (!self) {
        co_return;
    }

    const QList<RTCIceServer> iceServers = co_await fetchIceServersOrFallback(token);
    if (!self) {
        co_return;
    }
    RTCConfiguration configuration;
    configuration.iceServers = iceServers;
    configuration.sdpSemantics = RTCSdpSemantics::UnifiedPlan;
    configuration.continualGatheringPolicy = RTCContinualGatheringPolicy::GatherContinually;
    std::shared_ptr<RTCPeerConnection> peer =
        m_factory ? m_factory->peerConnection(configuration, RTCMediaConstraints{}) : nullptr;
    if (!peer) {
        setState(State::error(QStringLiteral("failed to create peer connection")));
        co_return;
    }
    RTCPeerConnection *const peerPointer = peer.get();
    // The handlers capture the raw peer pointer so that a callback can be matched against the
    // current m_peer; remoteDataChannelOpened ignores any peer that was replaced.
    connect(peerPointer, &RTCPeerConnection::iceCandidateGenerated, this,
            [this, peerPointer](const RTCIceCandidate &candidate) { localCandidateGenerated(peerPointer, candidate); });
    connect(peerPointer, &RTCPeerConnection::dataChannelOpened, this,
            [this, peerPointer](std::shared_ptr<RTCDataChannel> channel) {
                remoteDataChannelOpened(peerPointer, std::move(channel));
            });
    m_peer = std::move(peer);

    m_videoSource = m_factory->videoSource(true);
    // Without a video source there is no track, and a missing track fails below because no
    // transceiver can be made.
    m_videoTrack = m_videoSource ? m_factory->videoTrack(m_videoSource, QString::fromLatin1(VideoTrackId)) : nullptr;
    if (m_videoTrack) {
        m_videoTrack->setEnabled(true);
    }
    m_mediaStream = m_factory->mediaStream(QString::fromLatin1(MediaStreamId));
    if (m_videoTrack) {
        m_mediaStream->addVideoTrack(m_videoTrack);
    }
    Q_EMIT sessionObjectsChanged();
    std::shared_ptr<RTCRtpTransceiver> transceiver =
        m_videoTrack ? m_peer->addTransceiver(m_videoTrack, RTCRtpTransceiverInit{RTCRtpTransceiverDirection::SendOnly,
                                                                                   {m_mediaStream->streamId()}})
                     : nullptr;
    if (!transceiver) {
        setState(State::error(QStringLiteral("failed to create video sender")));
        co_return;
    }
    m_videoTransceiver = std::move(transceiver);
    m_videoSender = m_videoTransceiver->sender();
    // Parts are made only once the sender exists: statistics take the video sender, and ICE
    // recovery takes the peer.
    makeParts();
    Q_EMIT sessionObjectsChanged();
    logFactoryCapabilities();
    applyCodecPreferences();
    configureVideoSender();

    setupMicrophone();

    // The host opens the control channel itself. If this yields nothing, a channel the viewer
    // opens with the same label is adopted in remoteDataChannelOpened.
    if (auto channel = m_peer->dataChannel(QString::fromLatin1(ControlChannelLabel),
                                           RTCDataChannelConfiguration{true, false, std::nullopt})) {
        adoptInputChannel(std::move(channel));
    }

    // The stored settings reach capture before it starts. As in applyStreamSettings, the second
    // argument tells whether capture has an active display; it is false here because capture only
    // starts below. The result is not checked.
    co_await m_deps.capture.applyQualitySettings(m_streamSettings, false);
    if (!self) {
        co_return;
    }
    const bool captureRuns = co_await m_deps.capture.start(m_videoSource);
    if (!self) {
        co_return;
    }
    if (!captureRuns) {
        const auto &captureState = m_deps.capture.state();
        const QString message = captureState.kind == ScreenCaptureService::State::Kind::error
                                    ? captureState.message
                                    : QStringLiteral("Screen capture did not start.");
        // A failed capture start tears the whole session down with an error. The reason can stay
        // empty because setState logs the error itself.
        co_await teardownNow(State::error(message), {});
        co_return;
    }

    // Input is bound only once capture runs and has a display to bind to.
    m_parts->control->bindInput();

    const std::optional<QUrl> url = RelayClient::signalingURL(m_relayOrigin, sessionId,
                                                              QString::fromLatin1(SignalingRole), token);
    if (!url) {
        setState(State::error(QStringLiteral("bad signaling URL")));
        co_return;
    }
    // The signaling socket is made only after capture runs, so a session that fails earlier never
    // opens it.
    m_signalTask = m_deps.net.webSocketTask(*url);
    Q_EMIT sessionObjectsChanged();
    m_signalTask->resume();
    listenSignal(m_signalTask);
}

void SessionCoordinator::setupMicrophone()
{
    // Audio is shared only when the saved preference is on and the platform reports an audio
    // source; otherwise the session sends video only.
    if (!m_deps.defaults.boolean(QString::fromLatin1(MicrophoneEnabledKey)) || !m_deps.permissions.hasAudioSource()) {
        m_logger.info(QStringLiteral("Host microphone sharing disabled for this session"));
        return;
    }
    m_audioSource = m_factory->audioSource(RTCMediaConstraints{});
    std::shared_ptr<RTCAudioTrack> track =
        m_audioSource ? m_factory->audioTrack(m_audioSource, QString::fromLatin1(AudioTrackId)) : nullptr;
    std::shared_ptr<RTCRtpTransceiver> transceiver;
    if (track) {
        track->setEnabled(true);
        m_mediaStream->addAudioTrack(track);
        transceiver = m_peer->addTransceiver(
            track, RTCRtpTransceiverInit{RTCRtpTransceiverDirection::SendOnly, {m_mediaStream->streamId()}});
    }
    // Emitted on failure too, since m_audioSource may already have been set above.
    Q_EMIT sessionObjectsChanged();
    if (!transceiver) {
        m_logger.error(QStringLiteral("Host microphone sharing was enabled, but WebRTC failed to create an audio sender"));
        return;
    }
    m_audioSender = transceiver->sender();
    m_logger.info(QStringLiteral("Host microphone sharing enabled for this session"));
}

namespace {

// One ICE-server request: the servers, or why there are none and whether the token was refused.
struct IceFetch {
    std::optional<QList<RTCIceServer>> servers;
    QString failure;
    bool tokenRefused = false;
};

QCoro::Task<IceFetch> fetchIceServersOnce(RelayClient *relay, QString token)
{
    // Named before it goes into the result: GCC 12 mishandles a co_await inside a braced
    // initialiser.
    IceFetch fetched;
    try {
        QList<RTCIceServer> servers = co_await relay->fetchIceServers(token, false);
        fetched.servers = std::move(servers);
    } catch (const RelayClient::RelayError &error) {
        fetched.failure = error.description();
        // Only a 401 from the relay counts as a refused token, which earns one retry.
        fetched.tokenRefused = error.status() == 401;
    } catch (const std::exception &error) {
        fetched.failure = describeError(error);
    }
    co_return fetched;
}

} // namespace

// Never fails: ICE-server trouble degrades to the public STUN server, after one retry with a
// fresh token when the relay refused the first.
QCoro::Task<QList<RTCIceServer>> SessionCoordinator::fetchIceServersOrFallback(QString token)
{
    QPointer<SessionCoordinator> self(this);
    // The relay client lives as long as this coordinator; hold it for the awaits.
    RelayClient *relay = m_relay.get();
    // The logger and the fallback server are copied before any await, so the fallback lambda
    // touches no members. The token provider is read only after self is checked.
    const platform::Logger logger = m_logger;
    const RTCIceServer stun = publicStunFallback();
    const auto fallBack = [&logger, stun](const std::optional<QString> &errorLine) {
        if (errorLine) {
            logger.error(*errorLine);
        }
        // An empty first URL means there is no fallback, and the peer is built with no ICE servers
        // at all.
        if (stun.urls.value(0).isEmpty()) {
            logger.info(QStringLiteral("No ICE servers for host peer connection: this build has no public STUN fallback"));
            return QList<RTCIceServer>{};
        }
        logger.info(QStringLiteral("Using public STUN ICE fallback for host peer connection"));
        return QList<RTCIceServer>{stun};
    };

    const IceFetch first = co_await fetchIceServersOnce(relay, token);
    if (first.servers) {
        // An empty relay list falls back without logging an error.
        if (first.servers->isEmpty()) {
            co_return fallBack(std::nullopt);
        }
        logger.info(QStringLiteral("Using relay-provided ICE servers for host peer connection"));
        co_return *first.servers;
    }
    // Retries only after a 401, and only while the coordinator lives, because the token provider
    // is a member. Example: a 500 or a network error falls back at once.
    if (!first.tokenRefused || !self) {
        co_return fallBack(QStringLiteral("ICE server fetch failed: ") + first.failure);
    }

    QString freshToken;
    try {
        freshToken = co_await m_tokenProvider();
    } catch (const std::exception &error) {
        co_return fallBack(QStringLiteral("ICE server refresh failed: ") + describeError(error));
    }
    const IceFetch second = co_await fetchIceServersOnce(relay, freshToken);
    if (!second.servers) {
        co_return fallBack(QStringLiteral("ICE server refresh failed: ") + second.failure);
    }
    if (second.servers->isEmpty()) {
        co_return fallBack(std::nullopt);
    }
    logger.info(QStringLiteral("Using relay-provided ICE servers after token refresh"));
    co_return *second.servers;
}

QCoro::Task<> SessionCoordinator::teardownNow(State finalState, QString reason)
{
    QPointer<SessionCoordinator> self(this);
    // One line for every session that ends: an error says why as it is set (setState); a
    // session already failed said so then.
    const bool failing = finalState.kind == State::Kind::error;
    // Logs an end line only for a session that had an id, and only when neither its current state
    // nor the final one is an error. Errors were already logged by setState.
    if (m_sessionId && !failing && m_state.kind != State::Kind::error) {
        m_logger.info(QStringLiteral("Session ended: ") + (reason.isEmpty() ? QStringLiteral("the host ended it") : reason));
    }
    // The viewer hears why before the socket closes; the relay forwards it as any message.
    if (failing && m_signalTask) {
        // Only failures send bye, carrying the error message, and only while a signaling socket
        // exists.
        sendSignal({{QStringLiteral("type"), QStringLiteral("bye")}, {QStringLiteral("reason"), finalState.message}});
    }
    // The session ends here, not when capture has stopped: a request still waiting for capture
    // finds its part gone and leaves capture and input alone.
    dropParts();

    // Capture is stopped and awaited before the transport goes. If the coordinator vanishes during
    // the wait, the destructor closes what is left.
    co_await m_deps.capture.stop();
    if (!self) {
        co_return;
    }
    // Clears input's display and bounds; the next start binds them again after its capture runs.
    m_deps.input.setActiveDisplay(std::nullopt, std::nullopt);

    if (auto task = std::exchange(m_signalTask, nullptr)) {
        task->cancel(1001, {});
    }
    if (auto channel = std::exchange(m_inputChannel, nullptr)) {
        // A message still in flight on it reaches nothing: the part that handled them is gone.
        channel->close();
    }
    // Read before the exchange: only a session that built a peer schedules the memory hand-back.
    const bool hadPeer = m_peer != nullptr;
    if (auto peer = std::exchange(m_peer, nullptr)) {
        peer->close();
    }
    m_videoSource.reset();
    m_videoTrack.reset();
    m_mediaStream.reset();
    m_videoTransceiver.reset();
    m_videoSender.reset();
    m_audioSource.reset();
    m_audioSender.reset();
    m_factory.reset();
    Q_EMIT sessionObjectsChanged();

    // Candidates queued for the old peer and the once-per-session dropped-candidates flag are
    // reset, and the rate limiter is flushed to this log.
    m_pendingRemoteCandidates.clear();
    m_droppedCandidatesLogged = false;
    m_remoteNoise.flush(m_logger);
    setSessionId(std::nullopt);
    // The client-info callback is told there is no viewer address any more.
    if (m_onClientInfo) {
        m_onClientInfo(std::nullopt);
    }
    // Set last, after every object is gone, so a stateChanged listener sees the session fully torn
    // down.
    setState(std::move(finalState));
    if (hadPeer) {
        returnFreedMemorySoon();
    }
}

void SessionCoordinator::makeParts()
{
    // All parts share one Parts object. teardownCurrentSession keeps a weak pointer to it and
    // runSessionStarters checks it, so replacing or dropping it ends the old session's hold.
    auto parts = std::make_shared<Parts>();
    parts->control = std::make_unique<SessionControlChannel>(SessionControlChannel::Dependencies{
        m_deps.capture, m_deps.input, m_deps.defaults, m_logger, m_remoteNoise, m_streamSettings});
    // Clipboard sync sends through the control part made just above, which lives in the same
    // Parts.
    parts->clipboard =
        std::make_unique<SessionClipboardSync>(m_deps.clipboard, m_deps.clock, m_logger, *parts->control);
    parts->ice = std::make_unique<SessionIceRecovery>(m_peer, m_deps.clock, m_logger);
    parts->statistics = std::make_unique<SessionStatistics>(m_peer, m_videoSender, m_deps.clock, m_logger);

    SessionControlChannel *control = parts->control.get();
    connect(control, &SessionControlChannel::opened, this, &SessionCoordinator::runSessionStarters);
    connect(control, &SessionControlChannel::clientInfoReceived, this, [this](const std::optional<QString> &address) {
        if (m_onClientInfo) {
            m_onClientInfo(address);
        }
    });
    connect(control, &SessionControlChannel::clipboardTextReceived, parts->clipboard.get(),
            &SessionClipboardSync::applyRemoteText);
    connect(control, &SessionControlChannel::streamSettingsChosen, this, &SessionCoordinator::setStreamSettings);
    connect(control, &SessionControlChannel::streamSettingsApplied, this, [this] {
        if (m_videoSender) {
            configureVideoSender();
        }
    });
    connect(control, &SessionControlChannel::captureLost, this,
            [this](const QString &message) { teardownCurrentSession(State::error(message)); });

    SessionIceRecovery *ice = parts->ice.get();
    connect(ice, &SessionIceRecovery::timersChanged, this, &SessionCoordinator::sessionObjectsChanged);
    connect(ice, &SessionIceRecovery::connected, this, [this] {
        setState(State::connected());
        runSessionStarters();
    });
    connect(ice, &SessionIceRecovery::restarted, this, &SessionCoordinator::restartNegotiation);
    // The state becomes ended at once when it was connected; the teardown itself goes through the
    // request chain.
    connect(ice, &SessionIceRecovery::closed, this, [this] {
        if (m_state == State::connected()) {
            setState(State::ended());
        }
        teardownCurrentSession(State::ended(), QStringLiteral("the connection closed"));
    });
    connect(ice, &SessionIceRecovery::gaveUp, this, [this] {
        teardownCurrentSession(State::ended(),
                               QStringLiteral("the connection did not come back within %1 s")
                                   .arg(SessionIceRecovery::GiveUpDelay.count()));
    });
    m_parts = std::move(parts);
}

void SessionCoordinator::dropParts()
{
    // Their timers, loops and waiting requests go with them.
    if (std::exchange(m_parts, nullptr)) {
        Q_EMIT sessionObjectsChanged();
    }
}

void SessionCoordinator::adoptInputChannel(std::shared_ptr<RTCDataChannel> channel)
{
    m_inputChannel = channel;
    // Dereferences m_parts, so this is called only after makeParts; remoteDataChannelOpened checks
    // first.
    m_parts->control->adopt(std::move(channel));
    Q_EMIT sessionObjectsChanged();
}

void SessionCoordinator::remoteDataChannelOpened(RTCPeerConnection *from, std::shared_ptr<RTCDataChannel> channel)
{
    // Ignores channels from a replaced peer, null channels, and any that arrive after the
    // session's parts were dropped.
    if (!m_peer || m_peer.get() != from || !channel || !m_parts) {
        return;
    }
    // Only the first control channel is adopted; a later one with the same label, or one with any
    // other label, is dropped.
    if (channel->label() == QString::fromLatin1(ControlChannelLabel) && !m_inputChannel) {
        adoptInputChannel(std::move(channel));
    }
}

// Runs when the control channel opens and when ICE connects, in either order. Each step guards
// itself (once per session, only when open, only when not running), so the second call only does
// what the first could not.
void SessionCoordinator::runSessionStarters()
{
    // Whoever heard the state change may have ended the session already.
    if (!m_parts) {
        return;
    }
    m_parts->control->requestClientInfoIfNeeded();
    m_parts->control->sendDisplayInventoryIfNeeded();
    if (m_parts->clipboard->startIfNeeded()) {
        Q_EMIT sessionObjectsChanged();
    }
    if (m_parts->statistics->startIfNeeded()) {
        Q_EMIT sessionObjectsChanged();
    }
}

bool SessionCoordinator::hasClipboardSync() const
{
    // These accessors report on the current parts and read as false or none between sessions.
    return m_parts && m_parts->clipboard->isRunning();
}

std::optional<QString> SessionCoordinator::lastSentClipboardText() const
{
    return m_parts ? m_parts->clipboard->lastSentText() : std::nullopt;
}

std::optional<QString> SessionCoordinator::lastAppliedRemoteClipboardText() const
{
    return m_parts ? m_parts->clipboard->lastAppliedRemoteText() : std::nullopt;
}

bool SessionCoordinator::clientInfoRequested() const
{
    return m_parts && m_parts->control->clientInfoRequested();
}

bool SessionCoordinator::hasIceRestartTimer() const
{
    return m_parts && m_parts->ice->hasRestartTimer();
}

bool SessionCoordinator::hasIceDisconnectTimer() const
{
    return m_parts && m_parts->ice->hasDisconnectTimer();
}

bool SessionCoordinator::hasVideoStats() const
{
    return m_parts && m_parts->statistics->isRunning();
}

void SessionCoordinator::returnFreedMemorySoon()
{
    // Once the pipeline's and the ICE agent's last references are gone too (some are dropped on
    // later turns of the loop), without holding up the main thread.
    m_freedMemoryHandBack.start();
}

void SessionCoordinator::captureFailedAtRuntime(const QString &message)
{
    // A runtime capture error while no peer exists is ignored.
    if (!m_peer) {
        return;
    }
    teardownCurrentSession(State::error(message));
}

void SessionCoordinator::logIgnoredRemoteMessage(const QString &kind, QStringView text)
{
    // A flood of them costs a few lines per window.
    m_remoteNoise.write(m_logger, platform::LogLevel::Error, kind, session_diagnostics::ignoredMessageLine(kind, text));
}

void SessionCoordinator::setState(State state)
{
    // An equal state emits nothing and logs nothing, so setting the same error twice logs it once.
    if (m_state == state) {
        return;
    }
    m_state = std::move(state);
    if (m_state.kind == State::Kind::error) {
        m_logger.error(QStringLiteral("Session failed: ") + m_state.message);
    }
    Q_EMIT stateChanged();
}

void SessionCoordinator::setSessionId(std::optional<QString> sessionId)
{
    if (m_sessionId == sessionId) {
        return;
    }
    m_sessionId = std::move(sessionId);
    Q_EMIT sessionIdChanged();
}

void SessionCoordinator::setStreamSettings(StreamQualitySettings settings)
{
    if (m_streamSettings == settings) {
        return;
    }
    m_streamSettings = std::move(settings);
    Q_EMIT streamSettingsChanged();
}

} // namespace vono
