/*
 * Converts a LibVersionPolicy to and from a JSON object with camel-case keys. Absent fields are
 * skipped on write, so none stays none through a round trip.
 */
#include "HarbentAccount/HarbentDeprecationNotice.h"

namespace harbent {

QJsonObject LibVersionPolicy::toJson() const
{
    QJsonObject object;
    const auto put = [&object](const char *key, const std::optional<QString> &value) {
        if (value)
            object.insert(QLatin1String(key), *value);
    };
    put("minVersion", minVersion);
    put("currentVersion", currentVersion);
    put("replacement", replacement);
    put("reason", reason);
    // expires is the only field that is not a string, so it is written through HarbentJSON's date
    // encoder.
    if (expires)
        object.insert(QStringLiteral("expires"), HarbentJSON::encodeDate(*expires));
    return object;
}

platform::Expected<LibVersionPolicy, QString> LibVersionPolicy::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return platform::Unexpected{QStringLiteral("harbent_lib_version: not an object")};
    HarbentJSON::Reader reader(value.toObject());
    LibVersionPolicy policy;
    policy.minVersion = reader.optionalString(QStringLiteral("minVersion"));
    policy.currentVersion = reader.optionalString(QStringLiteral("currentVersion"));
    policy.replacement = reader.optionalString(QStringLiteral("replacement"));
    policy.reason = reader.optionalString(QStringLiteral("reason"));
    policy.expires = reader.optionalDate(QStringLiteral("expires"));
    // The reader is checked once, after every field was read; when it is not ok, the whole policy
    // is rejected with the reader's error text.
    if (!reader.ok())
        return platform::Unexpected{reader.error()};
    return policy;
}

} // namespace harbent
