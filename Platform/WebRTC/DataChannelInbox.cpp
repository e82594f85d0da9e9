#include "Platform/WebRTC/DataChannelInbox.h"

namespace platform {

void DataChannelInbox::setMergeRule(MergeRule rule)
{
    auto shared = rule ? std::make_shared<const MergeRule>(std::move(rule)) : nullptr;
    const std::lock_guard lock(m_mutex);
    m_rule = std::move(shared);
}

bool DataChannelInbox::wakeIfIdle()
{
    return !std::exchange(m_deliveryPending, true);
}

bool DataChannelInbox::push(QByteArrayView data, bool binary)
{
    if (data.size() > m_limits.maxMessageSize) {
        const std::lock_guard lock(m_mutex);
        ++m_dropped;
        return wakeIfIdle();
    }
    Entry entry{RTCDataBuffer{data.toByteArray(), binary}, false};
    // The rule may parse the message: outside the lock, so delivery never waits for it.
    std::shared_ptr<const MergeRule> rule;
    {
        const std::lock_guard lock(m_mutex);
        rule = m_rule;
    }
    entry.mergeable = rule && (*rule)(entry.buffer);

    const std::lock_guard lock(m_mutex);
    if (entry.mergeable && !m_entries.empty() && m_entries.back().mergeable) {
        m_bytes += entry.buffer.data.size() - m_entries.back().buffer.data.size();
        m_entries.back() = std::move(entry);
        return wakeIfIdle();
    }
    if (qsizetype(m_entries.size()) >= m_limits.maxWaitingMessages
        || m_bytes + entry.buffer.data.size() > m_limits.maxWaitingBytes) {
        ++m_dropped;
        return wakeIfIdle();
    }
    m_bytes += entry.buffer.data.size();
    m_entries.push_back(std::move(entry));
    return wakeIfIdle();
}

DataChannelInbox::Slice DataChannelInbox::takeSlice()
{
    Slice slice;
    const std::lock_guard lock(m_mutex);
    qsizetype bytes = 0;
    while (!m_entries.empty() && qsizetype(slice.messages.size()) < m_limits.sliceMessages
           && bytes < m_limits.sliceBytes) {
        bytes += m_entries.front().buffer.data.size();
        slice.messages.push_back(std::move(m_entries.front().buffer));
        m_entries.pop_front();
    }
    m_bytes -= bytes;
    slice.dropped = std::exchange(m_dropped, 0);
    slice.more = !m_entries.empty();
    m_deliveryPending = slice.more;
    return slice;
}

void DataChannelInbox::clear()
{
    const std::lock_guard lock(m_mutex);
    m_entries.clear();
    m_bytes = 0;
    m_dropped = 0;
    m_deliveryPending = false;
}

qsizetype DataChannelInbox::waiting() const
{
    const std::lock_guard lock(m_mutex);
    return qsizetype(m_entries.size());
}

} // namespace platform
