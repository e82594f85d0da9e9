/*
 * Stands in for the real peer connection factory, keeping a shared_ptr to each video source, each
 * video and audio track and each peer connection it makes so a test can inspect them later, while
 * audio sources are only counted. By default the video receiver capabilities are H264 (with its
 * three fmtp parameters) and VP8, both on a 90000 Hz clock; setVideoCapabilities replaces that
 * list. peerConnection gives null while scripted to fail; otherwise it records the connection,
 * runs the prepare callback on it, and only then returns it.
 */
#include "Platform/WebRTC/FakeRTCPeerConnectionFactory.h"

namespace platform {

FakeRTCPeerConnectionFactory::FakeRTCPeerConnectionFactory()
    : m_videoCodecs{
          RTCRtpCodecCapability{QStringLiteral("H264"), RTCRtpMediaType::Video, 90000,
                                {{QStringLiteral("level-asymmetry-allowed"), QStringLiteral("1")},
                                 {QStringLiteral("packetization-mode"), QStringLiteral("1")},
                                 {QStringLiteral("profile-level-id"), QStringLiteral("42e01f")}}},
          RTCRtpCodecCapability{QStringLiteral("VP8"), RTCRtpMediaType::Video, 90000, {}},
      }
{
}

RTCRtpCapabilities FakeRTCPeerConnectionFactory::rtpReceiverCapabilities(RTCRtpMediaType kind) const
{
    // Counted although the method is const, which is why m_capabilityQueries is mutable.
    ++m_capabilityQueries;
    // Any kind other than Video, audio included, gets an empty codec list. Video gets a copy of
    // the current list, so a later setVideoCapabilities does not change results already handed
    // out.
    return RTCRtpCapabilities{kind == RTCRtpMediaType::Video ? m_videoCodecs : QList<RTCRtpCodecCapability>{}};
}

std::shared_ptr<RTCPeerConnection> FakeRTCPeerConnectionFactory::peerConnection(RTCConfiguration configuration,
                                                                                RTCMediaConstraints constraints)
{
    // A scripted failure records nothing and skips the prepare callback.
    if (m_failsPeerConnection) {
        return nullptr;
    }
    m_peerConnections.push_back(
        std::make_shared<FakeRTCPeerConnection>(std::move(configuration), std::move(constraints)));
    // The callback runs before the caller receives the pointer, so behaviour scripted there is in
    // place for the first use.
    if (m_onPeerConnection) {
        m_onPeerConnection(*m_peerConnections.back());
    }
    return m_peerConnections.back();
}

// The screencast flag is ignored: every video source is the same kind of fake.
std::shared_ptr<RTCVideoSource> FakeRTCPeerConnectionFactory::videoSource(bool)
{
    m_videoSources.push_back(std::make_shared<FakeRTCVideoSource>());
    return m_videoSources.back();
}

std::shared_ptr<RTCVideoTrack> FakeRTCPeerConnectionFactory::videoTrack(std::shared_ptr<RTCVideoSource> source,
                                                                        QString trackId)
{
    m_videoTracks.push_back(std::make_shared<FakeRTCVideoTrack>(std::move(source), std::move(trackId)));
    return m_videoTracks.back();
}

std::shared_ptr<RTCAudioSource> FakeRTCPeerConnectionFactory::audioSource(RTCMediaConstraints)
{
    // Audio sources are counted but not kept, so audioSourceCount() is the only record of them.
    ++m_audioSources;
    return std::make_shared<FakeRTCAudioSource>();
}

std::shared_ptr<RTCAudioTrack> FakeRTCPeerConnectionFactory::audioTrack(std::shared_ptr<RTCAudioSource> source,
                                                                        QString trackId)
{
    m_audioTracks.push_back(std::make_shared<FakeRTCAudioTrack>(std::move(source), std::move(trackId)));
    return m_audioTracks.back();
}

} // namespace platform
