#pragma once

#include "Platform/WebRTC/GstHandles.h"
#include "Platform/WebRTC/RTCDataChannel.h"

#include <array>
#include <memory>

namespace platform {

// A webrtcbin data channel. Its GStreamer signals come on SCTP threads and are re-posted to the
// main thread before anything is touched; a channel destroyed in between drops them. Messages
// go into the inbox on the SCTP thread and one posted delivery at a time takes them out.
class GstRTCDataChannel : public RTCDataChannel {
    Q_OBJECT

public:
    // Takes a reference of its own on `channel`.
    explicit GstRTCDataChannel(GstWebRTCDataChannel *channel, QObject *parent = nullptr);
    ~GstRTCDataChannel() override;

    QString label() const override { return m_label; }
    bool isOrdered() const override { return m_ordered; }
    RTCDataChannelState readyState() const override { return m_state; }
    bool sendData(const RTCDataBuffer &buffer) override;
    void close() override;
    void setMergeRule(DataChannelInbox::MergeRule rule) override { m_inbox->setMergeRule(std::move(rule)); }

    // From the peer connection when it closes or goes: drops the engine's channel, which holds
    // its SCTP elements and transport, so whoever keeps this object keeps nothing of the
    // pipeline. Closed from then on (reported posted, like every change); nothing arrives any more.
    void release();

private:
    static void onStateNotify(GstWebRTCDataChannel *channel, GParamSpec *, gpointer data);
    static void onMessageString(GstWebRTCDataChannel *, gchar *text, gpointer data);
    static void onMessageData(GstWebRTCDataChannel *, GBytes *bytes, gpointer data);
    void deliverState(RTCDataChannelState state);
    void deliverMessages();
    static void wake(const QPointer<GstRTCDataChannel> &owner);
    void disconnectHandlers();

    gst_rtc::DataChannelPtr m_channel; // null once released
    // Shared with the message handlers, which may still run on an SCTP thread after we went.
    std::shared_ptr<DataChannelInbox> m_inbox = std::make_shared<DataChannelInbox>();
    std::array<gulong, 3> m_handlers{};
    QString m_label;
    bool m_ordered = true;
    RTCDataChannelState m_state = RTCDataChannelState::Connecting;
};

} // namespace platform
