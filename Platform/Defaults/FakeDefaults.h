#pragma once

#include "Platform/Defaults/Defaults.h"

#include <QMap>
#include <QStringList>

namespace platform {

// In-memory preferences that keep the value types they were given, and record the order of
// writes so a test can check what was written and when.
class FakeDefaults final : public Defaults {
public:
    std::optional<QVariant> object(const QString &key) const override
    {
        const auto it = m_values.constFind(key);
        if (it == m_values.constEnd())
            return std::nullopt;
        return *it;
    }
    void set(const QString &key, const QVariant &value) override
    {
        m_values.insert(key, value);
        m_writes << key;
        didChange(key);
    }
    void remove(const QString &key) override
    {
        m_values.remove(key);
        m_removals << key;
        didChange(key);
    }

    const QMap<QString, QVariant> &values() const { return m_values; }
    // Keys in the order they were set (repeats included).
    const QStringList &writes() const { return m_writes; }
    const QStringList &removals() const { return m_removals; }

private:
    QMap<QString, QVariant> m_values;
    QStringList m_writes;
    QStringList m_removals;
};

} // namespace platform
