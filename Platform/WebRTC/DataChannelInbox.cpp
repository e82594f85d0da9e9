/*
 * Implements the inbox. push() builds the entry outside the lock where it can, then, under the
 * mutex, merges it into the last entry, appends it, or turns it into a dropped marker. takeSlice()
 * drains entries from the front until a slice limit or a marker stops it. The wake flag
 * m_deliveryPending ties the two together: push() returns true only when the flag goes from false
 * to true, and takeSlice() clears it only once nothing is left, so one wake covers every message
 * until the queue empties.
 */
#include "Platform/WebRTC/DataChannelInbox.h"

namespace platform {

void DataChannelInbox::setMergeRule(MergeRule rule)
{
    // The rule is wrapped once in a shared constant, so push() can copy the pointer under the lock
    // and call the rule after releasing it. A rule replaced meanwhile stays alive for that call.
    // An empty rule is stored as null, which push() reads as no merging.
    auto shared = rule ? std::make_shared<const MergeRule>(std::move(rule)) : nullptr;
    const std::lock_guard lock(m_mutex);
    m_rule = std::move(shared);
}

bool DataChannelInbox::wakeIfIdle()
{
    // Sets the flag and reports whether it was clear. For example, the first push after an empty
    // takeSlice returns true and the second returns false.
    return !std::exchange(m_deliveryPending, true);
}

void DataChannelInbox::markDropped()
{
    // Consecutive losses add up in the one marker at the back instead of one entry each, so a
    // flood of drops costs no memory.
    if (!m_entries.empty() && m_entries.back().droppedHere > 0) {
        ++m_entries.back().droppedHere;
    } else {
        m_entries.push_back(Entry{{}, false, 1});
    }
}

bool DataChannelInbox::push(QByteArrayView data, bool binary)
{
    // Oversize messages are counted as dropped before toByteArray copies them.
    if (data.size() > m_limits.maxMessageSize) {
        const std::lock_guard lock(m_mutex);
        markDropped();
        return wakeIfIdle();
    }
    Entry entry{RTCDataBuffer{data.toByteArray(), binary}, false, 0};
    // The rule may parse the message: outside the lock, so delivery never waits for it.
    std::shared_ptr<const MergeRule> rule;
    {
        const std::lock_guard lock(m_mutex);
        rule = m_rule;
    }
    entry.mergeable = rule && (*rule)(entry.buffer);

    const std::lock_guard lock(m_mutex);
    // A merge keeps m_messages and adjusts m_bytes by the size difference: a waiting 100-byte
    // message replaced by a 40-byte one lowers it by 60. A marker has mergeable false, so a merge
    // never crosses a loss, and a merge skips the limit check below.
    if (entry.mergeable && !m_entries.empty() && m_entries.back().mergeable) {
        m_bytes += entry.buffer.data.size() - m_entries.back().buffer.data.size();
        m_entries.back() = std::move(entry);
        return wakeIfIdle();
    }
    // Markers count towards neither limit; only new messages are checked here.
    if (m_messages >= m_limits.maxWaitingMessages || m_bytes + entry.buffer.data.size() > m_limits.maxWaitingBytes) {
        markDropped();
        return wakeIfIdle();
    }
    m_bytes += entry.buffer.data.size();
    ++m_messages;
    m_entries.push_back(std::move(entry));
    return wakeIfIdle();
}

DataChannelInbox::Slice DataChannelInbox::takeSlice()
{
    Slice slice;
    const std::lock_guard lock(m_mutex);
    qsizetype bytes = 0;
    // The byte check runs before each message, so a slice holds at least one message and may pass
    // sliceBytes with its last one. With 64 KiB, a 60 KiB message and then a 10 KiB one both go
    // in.
    while (!m_entries.empty() && qsizetype(slice.messages.size()) < m_limits.sliceMessages
           && bytes < m_limits.sliceBytes) {
        if (const qint64 dropped = m_entries.front().droppedHere) {
            // A slice ends where messages were lost: what came after must be handled after the
            // loss is known.
            slice.dropped = dropped;
            // The marker leaves with this slice; it was never counted in m_messages or m_bytes.
            m_entries.pop_front();
            break;
        }
        bytes += m_entries.front().buffer.data.size();
        slice.messages.push_back(std::move(m_entries.front().buffer));
        m_entries.pop_front();
        --m_messages;
    }
    m_bytes -= bytes;
    slice.more = !m_entries.empty();
    // The flag stays set while entries remain, so pushes stay silent and the deliverer, told by
    // `more`, comes back on its own.
    m_deliveryPending = slice.more;
    return slice;
}

void DataChannelInbox::clear()
{
    const std::lock_guard lock(m_mutex);
    m_entries.clear();
    m_bytes = 0;
    m_messages = 0;
    // Clearing the flag lets the next push return true again.
    m_deliveryPending = false;
}

qsizetype DataChannelInbox::waiting() const
{
    const std::lock_guard lock(m_mutex);
    return m_messages;
}

} // namespace platform
