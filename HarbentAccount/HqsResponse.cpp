/*
 * The app-session reply is converted to and from JSON using the library's shared reader and date
 * rules. toJson always writes the six required keys and writes each optional key only when it
 * holds a value. decode reads every key in turn with no early return. One ok() check at the end
 * then yields either the record or the reader's error text.
 */
#include "HarbentAccount/HqsResponse.h"

namespace harbent {

QJsonObject HqsResponse::toJson() const
{
    QJsonObject object{
        {QStringLiteral("ok"), ok},
        {QStringLiteral("hqs"), hqs},
        {QStringLiteral("expires_at"), HarbentJSON::encodeDate(expiresAt)},
        {QStringLiteral("harbent_account_id"), harbentAccountId.raw},
        {QStringLiteral("email"), email},
        {QStringLiteral("app_slug"), appSlug},
    };
    // An absent optional string is omitted rather than written as null, so the optional reads in
    // decode see that key as absent.
    const auto put = [&object](const char *key, const std::optional<QString> &value) {
        if (value)
            object.insert(QLatin1String(key), *value);
    };
    put("session_token", sessionToken);
    put("refresh_token", refreshToken);
    put("platform", platform);
    put("app_data_token", appDataToken);
    if (expiresIn)
        object.insert(QStringLiteral("expires_in"), *expiresIn);
    if (appDataTokenExpiresAt)
        object.insert(QStringLiteral("app_data_token_expires_at"), HarbentJSON::encodeDate(*appDataTokenExpiresAt));
    // The nested policy is written as its own object under the same key that decode reads it from.
    if (libVersionPolicy)
        object.insert(QStringLiteral("harbent_lib_version"), libVersionPolicy->toJson());
    return object;
}

platform::Expected<HqsResponse, QString> HqsResponse::decode(const QByteArray &bytes)
{
    auto object = HarbentJSON::decodeObject(bytes);
    if (!object)
        return platform::Unexpected{object.error()};
    // The reads below do not stop after a failed field. The single ok() check after the last read
    // decides whether the whole record is returned.
    HarbentJSON::Reader reader(*object);
    HqsResponse r;
    r.ok = reader.boolean(QStringLiteral("ok"));
    r.hqs = reader.string(QStringLiteral("hqs"));
    r.sessionToken = reader.optionalString(QStringLiteral("session_token"));
    r.refreshToken = reader.optionalString(QStringLiteral("refresh_token"));
    r.expiresIn = reader.optionalInteger(QStringLiteral("expires_in"));
    r.expiresAt = reader.date(QStringLiteral("expires_at"));
    r.harbentAccountId.raw = reader.string(QStringLiteral("harbent_account_id"));
    r.email = reader.string(QStringLiteral("email"));
    r.appSlug = reader.string(QStringLiteral("app_slug"));
    r.platform = reader.optionalString(QStringLiteral("platform"));
    r.appDataToken = reader.optionalString(QStringLiteral("app_data_token"));
    r.appDataTokenExpiresAt = reader.optionalDate(QStringLiteral("app_data_token_expires_at"));
    // The policy has its own parser, so its error is passed to the reader by hand. That way it is
    // reported through the same error() as any other field's failure.
    if (!reader.isAbsent(QStringLiteral("harbent_lib_version"))) {
        auto policy = LibVersionPolicy::fromJson(reader.raw(QStringLiteral("harbent_lib_version")));
        if (!policy)
            reader.fail(policy.error());
        else
            r.libVersionPolicy = *policy;
    }
    if (!reader.ok())
        return platform::Unexpected{reader.error()};
    return r;
}

} // namespace harbent
