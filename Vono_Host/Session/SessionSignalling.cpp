// The host's side of the session's signalling socket: the receive loop, the delayed offer, the
// viewer's answer and trickled candidates both ways.
#include "Vono_Host/Session/SessionCoordinator.h"

#include "Platform/Clock/Clock.h"
#include "Platform/Core/JsonNumber.h"
#include "Platform/Core/Utf8.h"
#include "Platform/Log/LogText.h"
#include "Platform/Net/Net.h"
#include "Platform/WebRTC/RTCPeerConnection.h"
#include "Platform/WebRTC/RTCRtpTransceiver.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace platform;
using namespace std::chrono_literals;

namespace vono {

namespace {

// The wait between a viewer appearing and the offer being created.
constexpr auto OfferDelay = 600ms;
// Kind label for signalling messages that logIgnoredRemoteMessage reports.
const QString SignallingKind = QStringLiteral("signalling");

} // namespace

QCoro::Task<> SessionCoordinator::listenSignal(std::shared_ptr<WebSocketTask> task)
{
    QPointer<SessionCoordinator> self(this);
    while (true) {
        // Each iteration awaits one frame. The checks below run after the coroutine resumes,
        // because the coordinator or its socket may have changed in the meantime.
        auto received = co_await task->receive();
        // A replaced or closed socket ends its loop without a word.
        if (!self || !m_signalTask || m_signalTask != task) {
            co_return;
        }
        if (!received) {
            // A receive error on the current socket puts the coordinator in the error state and
            // ends the loop.
            setState(State::error(QStringLiteral("signal closed: ") + received.error().description));
            co_return;
        }
        const WebSocketMessage &message = received.value();
        if (message.kind == WebSocketMessage::Kind::Text) {
            handleSignal(message.text);
        } else if (const std::optional<QString> text = strictUtf8(message.data)) {
            handleSignal(*text);
        }
    }
}

void SessionCoordinator::handleSignal(const QString &text)
{
    // Unknown types and events are quietly left alone (a newer viewer may send them); what
    // cannot be one of the messages at all is logged, at a limited rate.
    const auto malformed = [this, &text] { logIgnoredRemoteMessage(SignallingKind, text); };
    // Text that is not JSON, or is JSON but not an object (an array, for example), counts as
    // malformed.
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject()) {
        malformed();
        return;
    }
    const QJsonObject message = document.object();
    const QJsonValue type = message.value(QStringLiteral("type"));
    if (!type.isString()) {
        malformed();
        return;
    }
    const QString kind = type.toString();

    // Each known type checks its own fields, and a wrong field type is reported as malformed. A
    // type string that matches no branch is ignored.
    if (kind == QStringLiteral("answer")) {
        const QJsonValue sdp = message.value(QStringLiteral("sdp"));
        if (sdp.isString()) {
            applyAnswer(RTCSessionDescription{RTCSdpType::Answer, sdp.toString()});
        } else {
            malformed();
        }
    } else if (kind == QStringLiteral("ice")) {
        const QJsonValue candidate = message.value(QStringLiteral("candidate"));
        const QJsonValue mid = message.value(QStringLiteral("sdpMid"));
        // When exactInteger yields nothing for sdpMLineIndex, including when the key is missing,
        // the whole candidate is malformed.
        const std::optional<int> index = platform::json::exactInteger<int>(message.value(QStringLiteral("sdpMLineIndex")));
        if (candidate.isString() && mid.isString() && index) {
            addOrQueueRemoteCandidate(RTCIceCandidate{candidate.toString(), mid.toString(), *index});
        } else {
            malformed();
        }
    } else if (kind == QStringLiteral("bye")) {
        // bye ends the session without looking at any other field.
        teardownCurrentSession(State::ended(), QStringLiteral("the viewer ended it"));
    } else if (kind == QStringLiteral("system")) {
        const QJsonValue event = message.value(QStringLiteral("event"));
        if (!event.isString()) {
            malformed();
            return;
        }
        const QString name = event.toString();
        if (name == QStringLiteral("ready")) {
            // A missing or non-array roles value becomes an empty array, so such a ready message
            // does nothing.
            const QJsonArray roles = message.value(QStringLiteral("roles")).toArray();
            if (roles.contains(QJsonValue(QStringLiteral("client")))) {
                scheduleOfferIfNeeded();
            }
        } else if (name == QStringLiteral("peer_joined")) {
            // Only the client role counts; other roles joining or leaving are ignored.
            if (message.value(QStringLiteral("role")) == QJsonValue(QStringLiteral("client"))) {
                scheduleOfferIfNeeded();
            }
        } else if (name == QStringLiteral("peer_left")) {
            if (message.value(QStringLiteral("role")) == QJsonValue(QStringLiteral("client"))) {
                teardownCurrentSession(State::ended(), QStringLiteral("the viewer left"));
            }
        } else if (name == QStringLiteral("stream_settings_request")) {
            // Without session parts the request is dropped. Otherwise the whole message goes to
            // the control part.
            if (m_parts) {
                m_parts->control->applyStreamSettings(message, false);
            }
        }
    }
}

void SessionCoordinator::addOrQueueRemoteCandidate(RTCIceCandidate candidate)
{
    // Remote candidates can only be added once a remote description is set. Until then they wait,
    // in arrival order, for applyAnswer.
    if (m_peer && m_peer->remoteDescription()) {
        m_peer->addIceCandidate(std::move(candidate));
    } else if (m_pendingRemoteCandidates.size() < MaxPendingRemoteCandidates) {
        m_pendingRemoteCandidates.append(std::move(candidate));
    } else if (!std::exchange(m_droppedCandidatesLogged, true)) {
        // A viewer has a handful of candidates; thousands before its answer are not one.
        m_logger.error(QStringLiteral("Dropping remote ICE candidates: %1 already wait for the answer")
                           .arg(MaxPendingRemoteCandidates));
    }
}

void SessionCoordinator::sendSignal(const QJsonObject &message)
{
    // Without a socket the message is dropped without a log.
    if (!m_signalTask) {
        return;
    }
    m_signalTask->send(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void SessionCoordinator::scheduleOfferIfNeeded()
{
    // Each call starts its own delayed attempt. Repeated ready or peer_joined events are harmless,
    // because m_offerSent lets only the first attempt through.
    sendOfferAfterDelay();
}

// Never cancelled: an attempt that fires after a teardown finds no peer connection, and one that
// fires after a new start belongs to the new session.
QCoro::Task<> SessionCoordinator::sendOfferAfterDelay()
{
    QPointer<SessionCoordinator> self(this);
    Clock &clock = m_deps.clock;
    // A default token means the sleep is never cancelled, and its result is not checked.
    co_await clock.sleep(OfferDelay, CancelToken());
    // Ends the attempt if the coordinator was destroyed during the wait.
    if (!self) {
        co_return;
    }
    co_await sendOfferIfNeeded();
}

void SessionCoordinator::restartNegotiation()
{
    // Clearing the flag lets the offer after an ICE restart go out at once, without waiting for
    // OfferDelay.
    m_offerSent = false;
    sendOfferIfNeeded();
}

QCoro::Task<> SessionCoordinator::sendOfferIfNeeded()
{
    // The flag is set before the first await, so an attempt that arrives while the offer is being
    // created stops here. It stays set after a failure, so only restartNegotiation allows another
    // offer.
    if (m_offerSent || !m_peer) {
        co_return;
    }
    m_offerSent = true;
    QPointer<SessionCoordinator> self(this);
    // The local copy keeps this connection alive across the awaits and is compared with m_peer
    // after each one.
    const std::shared_ptr<RTCPeerConnection> peer = m_peer;

    RTCMediaConstraints constraints;
    // The host only sends, so the offer asks to receive neither audio nor video.
    constraints.mandatory.insert(QStringLiteral("OfferToReceiveAudio"), QStringLiteral("false"));
    constraints.mandatory.insert(QStringLiteral("OfferToReceiveVideo"), QStringLiteral("false"));
    auto offer = co_await peer->offer(constraints);
    // A result for a connection that has since been replaced belongs to nobody.
    if (!self || m_peer != peer) {
        co_return;
    }
    if (!offer) {
        setState(State::error(QStringLiteral("offer failed: ") + offer.error().description));
        co_return;
    }

    // The level pin is applied before the description is set locally, so the local description and
    // the text sent to the viewer are the same.
    const RTCSessionDescription rewritten{RTCSdpType::Offer, applyStreamSettingsToSDP(offer.value().sdp)};
    logSessionDescription(rewritten, QStringLiteral("Local offer"));
    const auto applied = co_await peer->setLocalDescription(rewritten);
    if (!self || m_peer != peer) {
        co_return;
    }
    if (!applied) {
        setState(State::error(QStringLiteral("offer failed: ") + applied.error().description));
        co_return;
    }
    logVideoTransceiverState(QStringLiteral("after local offer"));
    sendSignal(QJsonObject{{QStringLiteral("type"), QStringLiteral("offer")},
                           {QStringLiteral("sdp"), rewritten.sdp}});
}

QCoro::Task<> SessionCoordinator::applyAnswer(RTCSessionDescription answer)
{
    if (!m_peer) {
        co_return;
    }
    QPointer<SessionCoordinator> self(this);
    const std::shared_ptr<RTCPeerConnection> peer = m_peer;
    logSessionDescription(answer, QStringLiteral("Remote answer"));
    const auto applied = co_await peer->setRemoteDescription(answer);
    if (!self || m_peer != peer) {
        co_return;
    }
    if (!applied) {
        // The engine's reason may quote the viewer's description.
        setState(State::error(QStringLiteral("setRemoteDescription failed: ") + loggableText(applied.error().description)));
        co_return;
    }
    // The microphone check and the sender configuration run only once the answer is applied, and
    // the queued candidates are added after them.
    dropMicrophoneIfDeclined();
    if (m_videoSender) {
        configureVideoSender();
    }
    logVideoTransceiverState(QStringLiteral("after remote answer"));
    // std::exchange empties the queue before the candidates are added, so later candidates go
    // straight to the peer. Resetting the flag lets a later overflow be logged again.
    const QList<RTCIceCandidate> queued = std::exchange(m_pendingRemoteCandidates, {});
    m_droppedCandidatesLogged = false;
    for (const RTCIceCandidate &candidate : queued) {
        peer->addIceCandidate(candidate);
    }
}

void SessionCoordinator::dropMicrophoneIfDeclined()
{
    // Microphone trouble never fails a session: a viewer that turned the audio section down
    // (one without bundle-only support does) gets the session without it.
    if (!m_audioSender || !m_peer) {
        return;
    }
    // Finds the transceiver that carries the audio sender. A stopped transceiver, or a current
    // direction of Stopped, means the viewer turned the audio down.
    for (const std::shared_ptr<RTCRtpTransceiver> &transceiver : m_peer->transceivers()) {
        if (transceiver->sender() == m_audioSender &&
            (transceiver->isStopped() || transceiver->currentDirection() == RTCRtpTransceiverDirection::Stopped)) {
            m_logger.info(QStringLiteral("Host microphone declined by the viewer; sharing it is off for this session"));
            m_audioSender.reset();
            m_audioSource.reset();
            // Announces that the audio sender and source are gone; the loop ends at the first
            // match.
            Q_EMIT sessionObjectsChanged();
            return;
        }
    }
}

void SessionCoordinator::localCandidateGenerated(RTCPeerConnection *from, const RTCIceCandidate &candidate)
{
    // Candidates from a replaced or absent peer connection are not sent.
    if (!m_peer || m_peer.get() != from) {
        return;
    }
    // A missing sdpMid is sent as an empty string.
    sendSignal(QJsonObject{{QStringLiteral("type"), QStringLiteral("ice")},
                           {QStringLiteral("candidate"), candidate.sdp},
                           {QStringLiteral("sdpMid"), candidate.sdpMid.value_or(QString())},
                           {QStringLiteral("sdpMLineIndex"), candidate.sdpMLineIndex}});
}

} // namespace vono
