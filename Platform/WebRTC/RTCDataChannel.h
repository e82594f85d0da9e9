#pragma once

#include "Platform/WebRTC/DataChannelInbox.h"
#include "Platform/WebRTC/RTCTypes.h"

#include <QObject>

namespace platform {

// One SCTP data channel. Main thread only; the signals are emitted on the main thread, never
// from inside a call on the channel. Received messages pass through a DataChannelInbox: they
// arrive in order, a few dozen per turn of the event loop; those over its limits are dropped
// and counted in messagesDropped().
class RTCDataChannel : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual QString label() const = 0;
    virtual bool isOrdered() const = 0;
    virtual RTCDataChannelState readyState() const = 0;
    // False when the channel is not open or the engine refused the message.
    virtual bool sendData(const RTCDataBuffer &buffer) = 0;
    virtual void close() = 0;
    // Marks messages that may merge into the latest while they wait (see DataChannelInbox).
    virtual void setMergeRule(DataChannelInbox::MergeRule rule) = 0;

Q_SIGNALS:
    void stateChanged(platform::RTCDataChannelState state);
    void messageReceived(const platform::RTCDataBuffer &buffer);
    // Messages left out, too large or arriving faster than taken: emitted in their place, after
    // the messages that came before them and before those that came after.
    void messagesDropped(qint64 count);
};

} // namespace platform
