#pragma once

#include "Platform/WebRTC/RTCTypes.h"

#include <QObject>

namespace platform {

// One SCTP data channel. Main thread only; the signals are emitted on the main thread, never
// from inside a call on the channel.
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

Q_SIGNALS:
    void stateChanged(platform::RTCDataChannelState state);
    void messageReceived(const platform::RTCDataBuffer &buffer);
};

} // namespace platform
