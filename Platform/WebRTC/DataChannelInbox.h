#pragma once

#include "Platform/WebRTC/RTCTypes.h"

#include <QByteArrayView>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

// The messages a data channel received and has not delivered yet, between the engine's
// receiving thread and the main thread. Bounded, so a peer that floods the channel grows neither
// memory nor the main loop's queue: a message larger than `maxMessageSize` is dropped before it
// is copied, and while `maxWaitingMessages` or `maxWaitingBytes` wait, newer ones are dropped.
// The main thread takes them in slices, so its loop gets back to other work in between. A
// message that the merge rule marks replaces the one waiting just before it when that one is
// marked too (only the latest pointer position matters); every other message keeps its place.
// Where messages were dropped stays known: a slice ends there and says how many, so that the
// receiver can make up for them (release what a lost key-up would have released) before it
// handles what came after.
//
// push() may be called from any thread; the rest from the thread that delivers.
class DataChannelInbox {
public:
    struct Limits {
        qsizetype maxMessageSize = 256 * 1024;
        qsizetype maxWaitingMessages = 4096;
        qsizetype maxWaitingBytes = 4 * 1024 * 1024;
        qsizetype sliceMessages = 64;
        qsizetype sliceBytes = 64 * 1024; // a slice stops once it holds this much (at least one message)
    };
    // Runs on the thread that pushes; must not touch anything of the main thread.
    using MergeRule = std::function<bool(const RTCDataBuffer &)>;

    struct Slice {
        std::vector<RTCDataBuffer> messages;
        qint64 dropped = 0; // dropped right after these messages, before the next slice's
        bool more = false;  // messages still wait: take another slice later
    };

    explicit DataChannelInbox(Limits limits) : m_limits(limits) {}
    DataChannelInbox() : DataChannelInbox(Limits{}) {}

    const Limits &limits() const { return m_limits; }
    void setMergeRule(MergeRule rule);

    // Keeps the message, merges it or drops it. True when the deliverer must be woken: nothing
    // was pending delivery until now. After a true, no other push returns true until a slice
    // came back without `more`.
    bool push(QByteArrayView data, bool binary);

    Slice takeSlice();
    // Forgets every waiting message (the channel is gone); a later push starts afresh.
    void clear();

    qsizetype waiting() const;

private:
    struct Entry {
        RTCDataBuffer buffer;
        bool mergeable = false;
        qint64 droppedHere = 0; // a marker, not a message: this many were dropped here
    };
    bool wakeIfIdle();   // with the lock held
    void markDropped();  // with the lock held

    const Limits m_limits;
    mutable std::mutex m_mutex;
    std::shared_ptr<const MergeRule> m_rule;
    std::deque<Entry> m_entries;
    qsizetype m_bytes = 0;
    qsizetype m_messages = 0; // entries that are messages, not markers
    bool m_deliveryPending = false;
};

} // namespace platform
