/*
 * Declares the fake peer connection that tests use in place of the engine. Its members fall into
 * three groups: scripted answers the calls consume, live state (the descriptions and the ICE
 * state) the calls change, and records of every call for the test to check. A result must be
 * queued before the call meant to use it, because each call takes its result when it runs.
 */
#pragma once

#include "Platform/WebRTC/FakeRTCDataChannel.h"
#include "Platform/WebRTC/FakeRTCMedia.h"
#include "Platform/WebRTC/RTCPeerConnection.h"

#include <deque>
#include <vector>

namespace platform {

// A peer connection that records every call and answers asynchronous ones at once, with what
// the test scripted (success by default; a candidate before the remote description fails, as
// with the engine). The test fires the events; close() posts Closed like the engine.
class FakeRTCPeerConnection : public RTCPeerConnection {
    Q_OBJECT

public:
    FakeRTCPeerConnection(RTCConfiguration configuration, RTCMediaConstraints constraints,
                          QObject *parent = nullptr);

    std::shared_ptr<RTCRtpTransceiver> addTransceiver(std::shared_ptr<RTCMediaStreamTrack> track,
                                                      RTCRtpTransceiverInit init) override;
    QList<std::shared_ptr<RTCRtpTransceiver>> transceivers() const override;
    std::shared_ptr<RTCDataChannel> dataChannel(QString label, RTCDataChannelConfiguration config) override;

    QCoro::Task<Expected<RTCSessionDescription, Error>> offer(RTCMediaConstraints constraints) override;
    QCoro::Task<Expected<void, Error>> setLocalDescription(RTCSessionDescription description) override;
    QCoro::Task<Expected<void, Error>> setRemoteDescription(RTCSessionDescription description) override;
    // Holds only descriptions whose set call succeeded.
    std::optional<RTCSessionDescription> localDescription() const override { return m_local; }
    std::optional<RTCSessionDescription> remoteDescription() const override { return m_remote; }
    QCoro::Task<Expected<void, Error>> addIceCandidate(RTCIceCandidate candidate) override;

    // Only counts the call; the ICE state does not change.
    void restartIce() override { ++m_restartIceCount; }
    RTCIceConnectionState iceConnectionState() const override { return m_iceState; }
    QCoro::Task<Expected<RTCStatisticsReport, Error>> statistics(std::shared_ptr<RTCRtpSender> sender) override;
    void close() override;

    // --- scripting: each queued result is used once, in order; then success.
    void queueOfferResult(Expected<RTCSessionDescription, Error> result) { m_offerResults.push_back(std::move(result)); }
    void queueSetLocalResult(Expected<void, Error> result) { m_setLocalResults.push_back(std::move(result)); }
    void queueSetRemoteResult(Expected<void, Error> result) { m_setRemoteResults.push_back(std::move(result)); }
    // Unlike the queues, this single result answers every statistics call until it is replaced.
    void setStatisticsResult(Expected<RTCStatisticsReport, Error> result) { m_statisticsResult = std::move(result); }
    // While this is set, addTransceiver returns null for every track.
    void setFailsAddTransceiver(bool fails) { m_failsAddTransceiver = fails; }
    void setFailsDataChannel(bool fails) { m_failsDataChannel = fails; }
    // The SDP of the default offer.
    void setOfferSdp(QString sdp) { m_offerSdp = std::move(sdp); }

    // --- events, emitted at once.
    void fireIceConnectionState(RTCIceConnectionState state);
    // Emits directly, so handlers run inside this call.
    void fireLocalCandidate(const RTCIceCandidate &candidate) { Q_EMIT iceCandidateGenerated(candidate); }
    // Returns the channel so the test can fire its state changes and messages.
    std::shared_ptr<FakeRTCDataChannel> fireRemoteDataChannel(QString label);

    // --- records.
    const RTCConfiguration &configuration() const { return m_configuration; }
    const RTCMediaConstraints &constraints() const { return m_constraints; }
    // Holds the fake types, so a test can script each transceiver or read its sender's applied
    // parameters.
    const std::vector<std::shared_ptr<FakeRTCRtpTransceiver>> &fakeTransceivers() const { return m_transceivers; }
    const std::vector<std::shared_ptr<FakeRTCDataChannel>> &createdDataChannels() const { return m_channels; }
    const std::vector<RTCMediaConstraints> &offerConstraints() const { return m_offerConstraints; }
    // Every description passed, failed ones included, in call order.
    const std::vector<RTCSessionDescription> &localDescriptionsSet() const { return m_localSet; }
    const std::vector<RTCSessionDescription> &remoteDescriptionsSet() const { return m_remoteSet; }
    const std::vector<RTCIceCandidate> &addedCandidates() const { return m_candidates; }
    // The sender passed to each statistics call, stored as given.
    const std::vector<std::shared_ptr<RTCRtpSender>> &statisticsRequests() const { return m_statisticsRequests; }
    int restartIceCount() const { return m_restartIceCount; }
    // Counts every close() call, repeats included.
    int closeCount() const { return m_closeCount; }

private:
    RTCConfiguration m_configuration;
    RTCMediaConstraints m_constraints;
    std::deque<Expected<RTCSessionDescription, Error>> m_offerResults;
    std::deque<Expected<void, Error>> m_setLocalResults;
    std::deque<Expected<void, Error>> m_setRemoteResults;
    // Success with an empty report until the test sets another result.
    Expected<RTCStatisticsReport, Error> m_statisticsResult{RTCStatisticsReport{}};
    bool m_failsAddTransceiver = false;
    bool m_failsDataChannel = false;
    // Set by the constructor to a fixed SDP with one send-only video section.
    QString m_offerSdp;

    // Set only by a successful set call. An empty m_remote is what makes addIceCandidate fail.
    std::optional<RTCSessionDescription> m_local;
    std::optional<RTCSessionDescription> m_remote;
    // Starts as New. Closed here also marks the connection as closed, whether close() or
    // fireIceConnectionState set it.
    RTCIceConnectionState m_iceState = RTCIceConnectionState::New;

    // These are the same objects the code under test got back, so any change it makes to them
    // shows here.
    std::vector<std::shared_ptr<FakeRTCRtpTransceiver>> m_transceivers;
    std::vector<std::shared_ptr<FakeRTCDataChannel>> m_channels;
    std::vector<RTCMediaConstraints> m_offerConstraints;
    std::vector<RTCSessionDescription> m_localSet;
    std::vector<RTCSessionDescription> m_remoteSet;
    std::vector<RTCIceCandidate> m_candidates;
    std::vector<std::shared_ptr<RTCRtpSender>> m_statisticsRequests;
    int m_restartIceCount = 0;
    int m_closeCount = 0;
};

} // namespace platform
