#pragma once

#include "Platform/Core/Expected.h"
#include "Platform/Core/JsonNumber.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QLatin1StringView>

#include <optional>

namespace platform::json {

// The bytes as one JSON object, or a description of why not.
inline Expected<QJsonObject, QString> decodeObject(const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        return Unexpected{error.errorString()};
    if (!doc.isObject())
        return Unexpected{QStringLiteral("not a JSON object")};
    return doc.object();
}

// What a member was expected to hold.
enum class Kind { String, Boolean, Integer, Object, Array };

// "a string", "an integer", ...: for the texts that say what a member is not.
inline QLatin1StringView nounFor(Kind kind)
{
    switch (kind) {
    case Kind::String: return QLatin1StringView("a string");
    case Kind::Boolean: return QLatin1StringView("a Boolean");
    case Kind::Integer: return QLatin1StringView("an integer");
    case Kind::Object: return QLatin1StringView("an object");
    case Kind::Array: return QLatin1StringView("an array");
    }
    return QLatin1StringView("a value");
}

// Reads the members of one record. The first failure is kept and later reads return empty
// values, so a decoder reads every member and checks ok() once at the end. How a failure reads
// is the caller's: each module keeps the wording its own callers see.
class Reader {
public:
    // The text for a member that is missing (`missing`) or holds another kind than `expected`.
    using Describe = QString (*)(const QString &key, Kind expected, bool missing);

    Reader(QJsonObject object, Describe describe) : m_object(std::move(object)), m_describe(describe) {}

    QString string(const QString &key)
    {
        const QJsonValue value = expect(key, Kind::String, &QJsonValue::isString);
        return value.toString();
    }

    std::optional<QString> optionalString(const QString &key)
    {
        if (isAbsent(key))
            return std::nullopt;
        return string(key);
    }

    bool boolean(const QString &key) { return expect(key, Kind::Boolean, &QJsonValue::isBool).toBool(); }

    // Whole numbers within the range a double holds exactly; 1.5 or 1e300 is not an integer.
    std::optional<qint64> optionalInteger(const QString &key)
    {
        if (isAbsent(key))
            return std::nullopt;
        constexpr qint64 exactLimit = 9007199254740992; // 2^53
        const auto number = exactInteger<qint64>(m_object.value(key), -exactLimit, exactLimit);
        if (!number)
            fail(m_describe(key, Kind::Integer, false));
        return number;
    }

    // A required nested object.
    QJsonObject object(const QString &key) { return expect(key, Kind::Object, &QJsonValue::isObject).toObject(); }
    // A required array.
    QJsonArray array(const QString &key) { return expect(key, Kind::Array, &QJsonValue::isArray).toArray(); }

    // Absent or null gives none; any other kind than the expected one is a failure.
    bool isAbsent(const QString &key) const
    {
        const QJsonValue value = m_object.value(key);
        return value.isUndefined() || value.isNull();
    }
    QJsonValue raw(const QString &key) const { return m_object.value(key); }

    void fail(QString description)
    {
        if (!m_error)
            m_error = std::move(description);
    }
    bool ok() const { return !m_error; }
    const QString &error() const { return *m_error; }

private:
    // The member when it is of the expected kind; otherwise the failure is kept and the result
    // is null, which reads as an empty string, false, or an empty object or array.
    QJsonValue expect(const QString &key, Kind kind, bool (QJsonValue::*is)() const)
    {
        QJsonValue value = m_object.value(key);
        if ((value.*is)())
            return value;
        fail(m_describe(key, kind, value.isUndefined()));
        return {};
    }

    QJsonObject m_object;
    Describe m_describe;
    std::optional<QString> m_error;
};

} // namespace platform::json
