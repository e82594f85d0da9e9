#include "Platform/WebRTC/GstRTCDataChannel.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstring>

namespace platform {

using namespace gst_rtc;

namespace {

RTCDataChannelState stateOf(GstWebRTCDataChannelState state)
{
    switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return RTCDataChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return RTCDataChannelState::Closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return RTCDataChannelState::Closed;
    default: return RTCDataChannelState::Connecting;
    }
}

RTCDataChannelState currentState(GstWebRTCDataChannel *channel)
{
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(channel, "ready-state", &state, nullptr);
    return stateOf(state);
}

// Runs `work` on the main thread if the channel still exists then.
template <typename Work>
void post(gpointer data, Work work)
{
    const QPointer<GstRTCDataChannel> owner = *static_cast<QPointer<GstRTCDataChannel> *>(data);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [owner, work = std::move(work)]() mutable {
            if (owner) {
                work(*owner);
            }
        },
        Qt::QueuedConnection);
}

// What a message handler holds: the inbox it fills on the SCTP thread, and the channel to wake.
struct MessageSink {
    QPointer<GstRTCDataChannel> owner;
    std::shared_ptr<DataChannelInbox> inbox;
};

gulong connectMessages(GstWebRTCDataChannel *channel, const char *signal, GCallback handler, MessageSink sink)
{
    return g_signal_connect_data(
        channel, signal, handler, new MessageSink(std::move(sink)),
        [](gpointer data, GClosure *) { delete static_cast<MessageSink *>(data); }, GConnectFlags(0));
}

} // namespace

GstRTCDataChannel::GstRTCDataChannel(GstWebRTCDataChannel *channel, QObject *parent)
    : RTCDataChannel(parent), m_channel(retained(channel))
{
    gchar *label = nullptr;
    gboolean ordered = TRUE;
    g_object_get(channel, "label", &label, "ordered", &ordered, nullptr);
    GCharPtr ownedLabel(label);
    m_label = QString::fromUtf8(label);
    m_ordered = ordered;
    m_handlers = {connectGuarded(channel, "notify::ready-state", G_CALLBACK(onStateNotify), this),
                  connectMessages(channel, "on-message-string", G_CALLBACK(onMessageString), {this, m_inbox}),
                  connectMessages(channel, "on-message-data", G_CALLBACK(onMessageData), {this, m_inbox})};
    // A channel the remote side announced may be open already: report that as a change, posted
    // like every event, so a receiver connected right after construction sees it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_channel) {
                deliverState(currentState(m_channel.get()));
            }
        },
        Qt::QueuedConnection);
}

GstRTCDataChannel::~GstRTCDataChannel()
{
    disconnectHandlers();
}

void GstRTCDataChannel::disconnectHandlers()
{
    if (!m_channel) {
        return;
    }
    // Frees the handlers' guards; a handler running on an SCTP thread right now still posts,
    // and its event is dropped on the main thread (see deliverState and the message handlers).
    for (gulong &handler : m_handlers) {
        g_clear_signal_handler(&handler, m_channel.get());
    }
}

void GstRTCDataChannel::release()
{
    disconnectHandlers();
    m_channel.reset();
    m_inbox->clear();
    if (m_state != RTCDataChannelState::Closed) {
        m_state = RTCDataChannelState::Closed;
        QMetaObject::invokeMethod(
            this, [this] { Q_EMIT stateChanged(RTCDataChannelState::Closed); }, Qt::QueuedConnection);
    }
}

bool GstRTCDataChannel::sendData(const RTCDataBuffer &buffer)
{
    if (!m_channel || m_state != RTCDataChannelState::Open) {
        return false;
    }
    GError *error = nullptr;
    gboolean sent = FALSE;
    if (buffer.isBinary) {
        GBytes *bytes = g_bytes_new(buffer.data.constData(), gsize(buffer.data.size()));
        sent = gst_webrtc_data_channel_send_data_full(m_channel.get(), bytes, &error);
        g_bytes_unref(bytes);
    } else {
        // The engine takes a C string: text with a NUL in it cannot go as one message.
        if (buffer.data.contains('\0')) {
            return false;
        }
        sent = gst_webrtc_data_channel_send_string_full(m_channel.get(), buffer.data.constData(), &error);
    }
    if (error) {
        g_error_free(error);
    }
    return sent;
}

void GstRTCDataChannel::close()
{
    if (!m_channel || m_state == RTCDataChannelState::Closed || m_state == RTCDataChannelState::Closing) {
        return;
    }
    gst_webrtc_data_channel_close(m_channel.get());
}

void GstRTCDataChannel::deliverState(RTCDataChannelState state)
{
    // Released: closed for good, whatever the engine said before it let go.
    if (!m_channel || state == m_state) {
        return;
    }
    m_state = state;
    Q_EMIT stateChanged(state);
}

void GstRTCDataChannel::onStateNotify(GstWebRTCDataChannel *channel, GParamSpec *, gpointer data)
{
    const RTCDataChannelState state = currentState(channel);
    post(data, [state](GstRTCDataChannel &self) { self.deliverState(state); });
}

void GstRTCDataChannel::onMessageString(GstWebRTCDataChannel *, gchar *text, gpointer data)
{
    const auto *sink = static_cast<MessageSink *>(data);
    if (sink->inbox->push(text ? QByteArrayView(text, qsizetype(std::strlen(text))) : QByteArrayView(), false)) {
        wake(sink->owner);
    }
}

void GstRTCDataChannel::onMessageData(GstWebRTCDataChannel *, GBytes *bytes, gpointer data)
{
    const auto *sink = static_cast<MessageSink *>(data);
    gsize size = 0;
    const auto *raw = bytes ? static_cast<const char *>(g_bytes_get_data(bytes, &size)) : nullptr;
    if (sink->inbox->push(QByteArrayView(raw, qsizetype(size)), true)) {
        wake(sink->owner);
    }
}

// One delivery waits in the main loop at a time, however fast messages come.
void GstRTCDataChannel::wake(const QPointer<GstRTCDataChannel> &owner)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [owner] {
            if (owner) {
                owner->deliverMessages();
            }
        },
        Qt::QueuedConnection);
}

void GstRTCDataChannel::deliverMessages()
{
    if (!m_channel) {
        return;
    }
    DataChannelInbox::Slice slice = m_inbox->takeSlice();
    // Posted behind whatever else waits, so other work runs between slices.
    if (slice.more) {
        wake(this);
    }
    const QPointer<GstRTCDataChannel> self(this);
    for (const RTCDataBuffer &message : slice.messages) {
        // A receiver may release or destroy the channel while handling a message.
        if (!self || !m_channel) {
            return;
        }
        Q_EMIT messageReceived(message);
    }
    // After the messages that came before the loss, before any that came after it.
    if (slice.dropped > 0 && self && m_channel) {
        Q_EMIT messagesDropped(slice.dropped);
    }
}

} // namespace platform
