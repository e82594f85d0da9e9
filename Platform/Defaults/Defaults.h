#pragma once

#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

// The user's preferences: a flat store of keys to strings, integers and Booleans. Main thread.
//
// Readers convert the way the host's callers expect of a preferences store: a missing string
// is nothing, a missing or non-numeric integer is 0, a missing Boolean is false; numbers read
// as strings give their decimal text, and numeric strings read as integers give their value.
class Defaults {
public:
    virtual ~Defaults() = default;

    // The stored value as it is, or nothing.
    virtual std::optional<QVariant> object(const QString &key) const = 0;
    virtual void set(const QString &key, const QVariant &value) = 0;
    virtual void remove(const QString &key) = 0;

    std::optional<QString> string(const QString &key) const;
    qint64 integer(const QString &key) const;
    bool boolean(const QString &key) const;
    bool contains(const QString &key) const { return object(key).has_value(); }

    void setString(const QString &key, const QString &value) { set(key, value); }
    void setInteger(const QString &key, qint64 value) { set(key, value); }
    void setBool(const QString &key, bool value) { set(key, value); }

    // Tells `observer` the key of every later write or removal made through this store, until
    // the returned handle is released. Views use it so that a preference changed elsewhere in
    // the application shows at once.
    using Observer = std::function<void(const QString &key)>;
    [[nodiscard]] std::shared_ptr<Observer> observe(Observer observer);

protected:
    // Implementations call this after each write and removal.
    void didChange(const QString &key);

private:
    std::vector<std::weak_ptr<Observer>> m_observers;
};

} // namespace platform
