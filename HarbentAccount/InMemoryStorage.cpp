/*
 * One mutex guards every access to the table. setData replaces any earlier value under the same
 * key, and deleting an absent key does nothing.
 */
#include "HarbentAccount/InMemoryStorage.h"

namespace harbent {

void InMemoryStorage::setData(const QByteArray &data, const QString &key)
{
    const std::lock_guard lock(m_mutex);
    m_items.insert(key, data);
}

std::optional<QByteArray> InMemoryStorage::getData(const QString &key) const
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_items.constFind(key);
    if (it == m_items.cend())
        return std::nullopt;
    return *it;
}

void InMemoryStorage::deleteData(const QString &key)
{
    const std::lock_guard lock(m_mutex);
    m_items.remove(key);
}

} // namespace harbent
