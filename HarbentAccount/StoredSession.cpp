/*
 * Serializes a stored session to JSON and reads it back, rejecting any record that the reader or
 * the account parser finds incomplete.
 */
#include "HarbentAccount/StoredSession.h"

namespace harbent {

QByteArray StoredSession::encoded() const
{
    QJsonObject object{
        {QStringLiteral("hqs"), hqs},
        {QStringLiteral("expiresAt"), HarbentJSON::encodeDate(expiresAt)},
        {QStringLiteral("account"), account.toJson()},
        {QStringLiteral("appSlug"), appSlug},
        {QStringLiteral("issuedAt"), HarbentJSON::encodeDate(issuedAt)},
    };
    // The key is left out entirely when there is no refresh token, and decode reads its absence
    // back as none.
    if (refreshToken)
        object.insert(QStringLiteral("refreshToken"), *refreshToken);
    return HarbentJSON::encode(object);
}

std::optional<StoredSession> StoredSession::decode(const QByteArray &bytes)
{
    auto object = HarbentJSON::decodeObject(bytes);
    if (!object)
        return std::nullopt;
    HarbentJSON::Reader reader(*object);
    StoredSession session;
    session.hqs = reader.string(QStringLiteral("hqs"));
    session.refreshToken = reader.optionalString(QStringLiteral("refreshToken"));
    session.expiresAt = reader.date(QStringLiteral("expiresAt"));
    session.appSlug = reader.string(QStringLiteral("appSlug"));
    session.issuedAt = reader.date(QStringLiteral("issuedAt"));
    auto account = HarbentAccount::fromJson(reader.object(QStringLiteral("account")));
    // ok() is checked once, after every member has been read, so it has to reflect any missing or
    // malformed member met along the way.
    if (!reader.ok() || !account)
        return std::nullopt;
    session.account = std::move(*account);
    return session;
}

} // namespace harbent
