#pragma once

#include "Platform/WebRTC/RTCDataChannel.h"

#include <vector>

namespace platform {

// A data channel that records what is sent on it; the test fires its events.
class FakeRTCDataChannel : public RTCDataChannel {
    Q_OBJECT

public:
    FakeRTCDataChannel(QString label, RTCDataChannelConfiguration config, QObject *parent = nullptr)
        : RTCDataChannel(parent), m_label(std::move(label)), m_config(config) {}

    QString label() const override { return m_label; }
    bool isOrdered() const override { return m_config.isOrdered; }
    RTCDataChannelState readyState() const override { return m_state; }
    // Recorded only while open, like a real channel.
    bool sendData(const RTCDataBuffer &buffer) override
    {
        if (m_state != RTCDataChannelState::Open) {
            return false;
        }
        m_sent.push_back(buffer);
        return true;
    }
    void close() override { ++m_closeCount; }
    void setMergeRule(DataChannelInbox::MergeRule rule) override { m_inbox.setMergeRule(std::move(rule)); }

    const RTCDataChannelConfiguration &configuration() const { return m_config; }
    const std::vector<RTCDataBuffer> &sent() const { return m_sent; }
    int closeCount() const { return m_closeCount; }

    // Events as the engine would deliver them.
    void fireState(RTCDataChannelState state)
    {
        m_state = state;
        Q_EMIT stateChanged(state);
    }
    // A message delivered at once, through the same inbox as the engine's.
    void fireMessage(const RTCDataBuffer &buffer)
    {
        queueMessage(buffer);
        while (deliverSlice()) {
        }
    }
    // A flood as the engine sees it: messages wait in the inbox until the test delivers them,
    // one slice per turn of the event loop.
    void queueMessage(const RTCDataBuffer &buffer) { m_inbox.push(buffer.data, buffer.isBinary); }
    // Delivers one slice; true when more wait.
    bool deliverSlice()
    {
        DataChannelInbox::Slice slice = m_inbox.takeSlice();
        for (const RTCDataBuffer &message : slice.messages) {
            Q_EMIT messageReceived(message);
        }
        if (slice.dropped > 0) {
            Q_EMIT messagesDropped(slice.dropped);
        }
        return slice.more;
    }
    const DataChannelInbox &inbox() const { return m_inbox; }

private:
    QString m_label;
    RTCDataChannelConfiguration m_config;
    RTCDataChannelState m_state = RTCDataChannelState::Connecting;
    std::vector<RTCDataBuffer> m_sent;
    int m_closeCount = 0;
    DataChannelInbox m_inbox;
};

} // namespace platform
