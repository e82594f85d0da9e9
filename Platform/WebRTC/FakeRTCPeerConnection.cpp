/*
 * Implements the fake peer connection. Factory calls build fake transceivers and channels and keep
 * them. Asynchronous calls record their argument and complete at once with the next scripted
 * result, or a default success. Event methods emit their signals directly, except close(), which
 * posts its Closed change. The ICE state doubles as the closed flag: once it is Closed,
 * transceivers, channels and offers are refused, while descriptions, candidates and statistics
 * still answer.
 */
#include "Platform/WebRTC/FakeRTCPeerConnection.h"

#include <QMetaObject>
#include <QPointer>

namespace platform {

namespace {

// Takes the oldest scripted value, or the fallback when none is queued. Each queued result is
// therefore used once, and after that success is the default.
template <typename T>
T takeOr(std::deque<T> &queue, T fallback)
{
    if (queue.empty()) {
        return fallback;
    }
    T front = std::move(queue.front());
    queue.pop_front();
    return front;
}

Error closedError()
{
    return rtcError(RTCErrorCode::InvalidState, QStringLiteral("The peer connection is closed."));
}

// Only the kind "audio" maps to audio; any other kind, an empty one included, counts as video.
RTCRtpMediaType mediaTypeOf(const RTCMediaStreamTrack &track)
{
    return track.kind() == QLatin1String("audio") ? RTCRtpMediaType::Audio : RTCRtpMediaType::Video;
}

} // namespace

FakeRTCPeerConnection::FakeRTCPeerConnection(RTCConfiguration configuration, RTCMediaConstraints constraints,
                                             QObject *parent)
    : RTCPeerConnection(parent), m_configuration(std::move(configuration)), m_constraints(std::move(constraints)),
      m_offerSdp(QStringLiteral("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                                "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video0\r\na=sendonly\r\n"
                                "a=rtpmap:96 H264/90000\r\n"
                                "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n"))
{
}

std::shared_ptr<RTCRtpTransceiver> FakeRTCPeerConnection::addTransceiver(std::shared_ptr<RTCMediaStreamTrack> track,
                                                                         RTCRtpTransceiverInit init)
{
    // A refused call returns null, records nothing and uses up no sender number.
    if (m_failsAddTransceiver || !track || m_iceState == RTCIceConnectionState::Closed) {
        return nullptr;
    }
    const RTCRtpMediaType type = mediaTypeOf(*track);
    // Sender ids count the transceivers already made: the first is sender-0, the second sender-1.
    auto sender = std::make_shared<FakeRTCRtpSender>(QStringLiteral("sender-%1").arg(m_transceivers.size()),
                                                     std::move(track));
    auto transceiver = std::make_shared<FakeRTCRtpTransceiver>(type, std::move(sender), std::move(init));
    m_transceivers.push_back(transceiver);
    return transceiver;
}

QList<std::shared_ptr<RTCRtpTransceiver>> FakeRTCPeerConnection::transceivers() const
{
    QList<std::shared_ptr<RTCRtpTransceiver>> list;
    // Copies the fake pointers into base-class pointers, because the stored vector holds the fake
    // type.
    for (const auto &transceiver : m_transceivers) {
        list.append(transceiver);
    }
    return list;
}

std::shared_ptr<RTCDataChannel> FakeRTCPeerConnection::dataChannel(QString label, RTCDataChannelConfiguration config)
{
    if (m_failsDataChannel || m_iceState == RTCIceConnectionState::Closed) {
        return nullptr;
    }
    // Kept so the test can reach, through createdDataChannels(), the channels the code under test
    // created.
    auto channel = std::make_shared<FakeRTCDataChannel>(std::move(label), config);
    m_channels.push_back(channel);
    return channel;
}

QCoro::Task<Expected<RTCSessionDescription, Error>> FakeRTCPeerConnection::offer(RTCMediaConstraints constraints)
{
    // The constraints are recorded even when the offer fails because the connection is closed.
    m_offerConstraints.push_back(std::move(constraints));
    if (m_iceState == RTCIceConnectionState::Closed) {
        co_return Unexpected{closedError()};
    }
    // The default offer carries m_offerSdp, whether set by the constructor or by setOfferSdp.
    co_return takeOr(m_offerResults, Expected<RTCSessionDescription, Error>(
                                         RTCSessionDescription{RTCSdpType::Offer, m_offerSdp}));
}

QCoro::Task<Expected<void, Error>> FakeRTCPeerConnection::setLocalDescription(RTCSessionDescription description)
{
    // Every attempt is recorded, but only a successful one becomes the local description, so a
    // scripted failure keeps the previous one.
    m_localSet.push_back(description);
    auto result = takeOr(m_setLocalResults, Expected<void, Error>());
    if (result) {
        m_local = std::move(description);
    }
    co_return result;
}

QCoro::Task<Expected<void, Error>> FakeRTCPeerConnection::setRemoteDescription(RTCSessionDescription description)
{
    m_remoteSet.push_back(description);
    // As with the local description, a failed result keeps the earlier remote one.
    auto result = takeOr(m_setRemoteResults, Expected<void, Error>());
    if (result) {
        m_remote = std::move(description);
    }
    co_return result;
}

QCoro::Task<Expected<void, Error>> FakeRTCPeerConnection::addIceCandidate(RTCIceCandidate candidate)
{
    // The candidate is recorded before the check, so rejected candidates also appear in
    // addedCandidates.
    m_candidates.push_back(std::move(candidate));
    // As the engine: no candidates before the answer, so a caller that forgets to queue shows.
    if (!m_remote) {
        co_return Unexpected{rtcError(RTCErrorCode::InvalidState, QStringLiteral("No remote description yet."))};
    }
    co_return Expected<void, Error>();
}

QCoro::Task<Expected<RTCStatisticsReport, Error>> FakeRTCPeerConnection::statistics(std::shared_ptr<RTCRtpSender> sender)
{
    // Every request is recorded, and every call returns the same scripted report.
    m_statisticsRequests.push_back(std::move(sender));
    // A copy: QCoro 0.8 moves from a named member handed to co_return.
    Expected<RTCStatisticsReport, Error> result = m_statisticsResult;
    co_return result;
}

void FakeRTCPeerConnection::close()
{
    // Every call counts, repeats included, but only the first one changes the state and posts the
    // event.
    ++m_closeCount;
    if (m_iceState == RTCIceConnectionState::Closed) {
        return;
    }
    // The state is set before the event is posted, so iceConnectionState() reads Closed as soon as
    // close() returns. Passing this as the context drops the posted call if the object is
    // destroyed first.
    m_iceState = RTCIceConnectionState::Closed;
    // Posted, as the interface promises: never from inside close().
    QMetaObject::invokeMethod(
        this, [this] { Q_EMIT iceConnectionStateChanged(RTCIceConnectionState::Closed); }, Qt::QueuedConnection);
}

void FakeRTCPeerConnection::fireIceConnectionState(RTCIceConnectionState state)
{
    // Skips the checks close() makes: firing Closed here emits at once and makes later creation
    // calls fail, but leaves closeCount unchanged.
    m_iceState = state;
    Q_EMIT iceConnectionStateChanged(state);
}

std::shared_ptr<FakeRTCDataChannel> FakeRTCPeerConnection::fireRemoteDataChannel(QString label)
{
    // The channel is only emitted and returned, not added to createdDataChannels. It starts
    // Connecting with a default configuration.
    auto channel = std::make_shared<FakeRTCDataChannel>(std::move(label), RTCDataChannelConfiguration{});
    Q_EMIT dataChannelOpened(channel);
    return channel;
}

} // namespace platform
