#pragma once

#include "HarbentAccount/KeychainStorage.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <mutex>
#include <optional>

namespace harbent {

// KeychainStorage's operations over a table in memory, for callers that want no keychain.
// Thread-safe; the lock is never held while encoding or decoding.
class InMemoryStorage {
public:
    void setData(const QByteArray &data, const QString &key);
    std::optional<QByteArray> getData(const QString &key) const;
    void deleteData(const QString &key);

    template <StorableRecord T>
    void setJSON(const T &value, const QString &key)
    {
        setData(value.encoded(), key);
    }
    template <StorableRecord T>
    std::optional<T> getJSON(const QString &key) const
    {
        const auto bytes = getData(key);
        return bytes ? T::decode(*bytes) : std::nullopt;
    }

private:
    mutable std::mutex m_mutex;
    QHash<QString, QByteArray> m_items;
};

} // namespace harbent
