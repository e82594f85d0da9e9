/*
 * Builds the typed readers and the observer list on the abstract object() lookup. Each reader
 * fetches the stored QVariant once and converts it by its type id; boolean() falls back to
 * integer() for numeric text.
 */
#include "Platform/Defaults/Defaults.h"

namespace platform {

std::optional<QString> Defaults::string(const QString &key) const
{
    const auto value = object(key);
    if (!value)
        return std::nullopt;
    // QByteArray reads as text; any other type, such as a list or a map, reads as no string.
    switch (value->typeId()) {
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return value->toString();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return value->toString();
    case QMetaType::Bool:
        // Booleans give "1" or "0", the same numbers integer() gives for them.
        return value->toBool() ? QStringLiteral("1") : QStringLiteral("0");
    default:
        return std::nullopt;
    }
}

qint64 Defaults::integer(const QString &key) const
{
    const auto value = object(key);
    if (!value)
        return 0;
    if (value->typeId() == QMetaType::Bool)
        return value->toBool() ? 1 : 0;
    bool ok = false;
    if (value->typeId() != QMetaType::Double) { // QVariant would round a double, not truncate
        const qint64 n = value->toLongLong(&ok);
        if (ok)
            return n;
    }
    // 2.5, "2.5" or " 42 ": the number's integer part.
    const double d = value->toString().trimmed().toDouble(&ok);
    // The bounds keep the cast inside qint64 (about ±9.22e18); a NaN fails both comparisons and
    // gives 0.
    if (ok && d >= -9.2e18 && d <= 9.2e18)
        return qint64(d);
    return 0;
}

bool Defaults::boolean(const QString &key) const
{
    const auto value = object(key);
    if (!value)
        return false;
    if (value->typeId() == QMetaType::QString || value->typeId() == QMetaType::QByteArray) {
        const QString text = value->toString().trimmed().toLower();
        // Text such as "2" or " -1 " is true through integer(), which reads the key again; "no" or
        // "abc" is false.
        return text == QLatin1String("true") || text == QLatin1String("yes") || integer(key) != 0;
    }
    return value->toBool();
}

std::shared_ptr<Defaults::Observer> Defaults::observe(Observer observer)
{
    auto handle = std::make_shared<Observer>(std::move(observer));
    m_observers.push_back(handle);
    return handle;
}

void Defaults::didChange(const QString &key)
{
    // An observer may add or release observers while it runs: call a snapshot.
    std::vector<std::shared_ptr<Observer>> live;
    // Expired handles are pruned first, so the list does not keep growing with released observers.
    std::erase_if(m_observers, [](const std::weak_ptr<Observer> &o) { return o.expired(); });
    for (const std::weak_ptr<Observer> &o : m_observers) {
        if (auto locked = o.lock())
            live.push_back(std::move(locked));
    }
    for (const std::shared_ptr<Observer> &observer : live)
        (*observer)(key);
}

} // namespace platform
