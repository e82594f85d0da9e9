/*
 * Declares the fake factory and a fake library that makes such factories. Each holds shared_ptrs
 * to what it hands out, so the objects stay reachable after the code under test drops them. The
 * scripting setters affect only later calls, and objects already recorded stay as they are. The
 * library's makeFactory follows the same order as peerConnection: null while failing, otherwise
 * record, prepare, then return.
 */
#pragma once

#include "Platform/WebRTC/FakeRTCMedia.h"
#include "Platform/WebRTC/FakeRTCPeerConnection.h"
#include "Platform/WebRTC/RTCPeerConnectionFactory.h"

#include <functional>
#include <vector>

namespace platform {

// Hands out fakes and keeps them, so a test reaches every object the code under test made.
class FakeRTCPeerConnectionFactory : public RTCPeerConnectionFactory {
public:
    FakeRTCPeerConnectionFactory();

    RTCRtpCapabilities rtpReceiverCapabilities(RTCRtpMediaType kind) const override;
    std::shared_ptr<RTCPeerConnection> peerConnection(RTCConfiguration configuration,
                                                      RTCMediaConstraints constraints) override;
    std::shared_ptr<RTCVideoSource> videoSource(bool isScreencast) override;
    std::shared_ptr<RTCVideoTrack> videoTrack(std::shared_ptr<RTCVideoSource> source, QString trackId) override;
    std::shared_ptr<RTCAudioSource> audioSource(RTCMediaConstraints constraints) override;
    std::shared_ptr<RTCAudioTrack> audioTrack(std::shared_ptr<RTCAudioSource> source, QString trackId) override;

    // Scripting.
    void setVideoCapabilities(QList<RTCRtpCodecCapability> codecs) { m_videoCodecs = std::move(codecs); }
    // Only later peerConnection calls give null, and connections already made stay in
    // peerConnections().
    void setFailsPeerConnection(bool fails) { m_failsPeerConnection = fails; }
    // Prepares each new peer connection before the code under test gets it.
    void onPeerConnection(std::function<void(FakeRTCPeerConnection &)> prepare) { m_onPeerConnection = std::move(prepare); }

    // Records.
    const std::vector<std::shared_ptr<FakeRTCPeerConnection>> &peerConnections() const { return m_peerConnections; }
    // Holds every source from videoSource(), in creation order.
    const std::vector<std::shared_ptr<FakeRTCVideoSource>> &videoSources() const { return m_videoSources; }
    const std::vector<std::shared_ptr<FakeRTCVideoTrack>> &videoTracks() const { return m_videoTracks; }
    const std::vector<std::shared_ptr<FakeRTCAudioTrack>> &audioTracks() const { return m_audioTracks; }
    // Number of audioSource() calls, for each of which a new fake was made but not kept.
    int audioSourceCount() const { return m_audioSources; }
    // Counts every rtpReceiverCapabilities() call, whatever kind was asked for.
    int capabilityQueries() const { return m_capabilityQueries; }

private:
    // Filled with H264 and VP8 by the constructor, and replaced as a whole by
    // setVideoCapabilities.
    QList<RTCRtpCodecCapability> m_videoCodecs;
    bool m_failsPeerConnection = false;
    // May be empty, in which case peerConnection skips it.
    std::function<void(FakeRTCPeerConnection &)> m_onPeerConnection;
    std::vector<std::shared_ptr<FakeRTCPeerConnection>> m_peerConnections;
    std::vector<std::shared_ptr<FakeRTCVideoSource>> m_videoSources;
    std::vector<std::shared_ptr<FakeRTCVideoTrack>> m_videoTracks;
    std::vector<std::shared_ptr<FakeRTCAudioTrack>> m_audioTracks;
    int m_audioSources = 0;
    mutable int m_capabilityQueries = 0;
};

// The library: every makeFactory() hands out a new fake factory, kept for the test.
class FakeRTCLibrary : public RTCLibrary {
public:
    // Each call is counted, even when the scripted result is false. The result defaults to true.
    bool initializeSSL() override
    {
        ++m_sslInitializations;
        return m_sslResult;
    }
    std::shared_ptr<RTCPeerConnectionFactory> makeFactory() override
    {
        // A scripted failure records no factory and skips onFactory.
        if (m_failsFactory) {
            return nullptr;
        }
        m_factories.push_back(std::make_shared<FakeRTCPeerConnectionFactory>());
        // Runs before the caller gets the factory, so, for example, setVideoCapabilities or
        // setFailsPeerConnection applied here already holds at the first query.
        if (m_onFactory) {
            m_onFactory(*m_factories.back());
        }
        return m_factories.back();
    }

    void setSslResult(bool ok) { m_sslResult = ok; }
    void setFailsFactory(bool fails) { m_failsFactory = fails; }
    // Prepares each new factory before the code under test gets it.
    void onFactory(std::function<void(FakeRTCPeerConnectionFactory &)> prepare) { m_onFactory = std::move(prepare); }
    const std::vector<std::shared_ptr<FakeRTCPeerConnectionFactory>> &factories() const { return m_factories; }
    // Number of initializeSSL() calls so far.
    int sslInitializations() const { return m_sslInitializations; }

private:
    bool m_sslResult = true;
    bool m_failsFactory = false;
    std::function<void(FakeRTCPeerConnectionFactory &)> m_onFactory;
    std::vector<std::shared_ptr<FakeRTCPeerConnectionFactory>> m_factories;
    int m_sslInitializations = 0;
};

} // namespace platform
