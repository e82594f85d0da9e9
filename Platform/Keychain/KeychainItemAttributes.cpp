/*
 * Builds stored attributes from a query, decides which items a query matches or collides with,
 * makes the display label, and rejects queries no call can use.
 */
#include "Platform/Keychain/KeychainItemAttributes.h"

namespace platform {

KeychainItemAttributes KeychainItemAttributes::forNewItem(const KeychainQuery &query)
{
    return {query.service, query.account, query.accessGroup,
            query.accessibility.value_or(KeychainAccessibility::Default)};
}

bool KeychainItemAttributes::matches(const KeychainQuery &query) const
{
    if (service != query.service || account != query.account)
        return false;
    // An item without a group fails a query that names one, since an empty optional never equals a
    // set one.
    if (query.accessGroup && accessGroup != query.accessGroup)
        return false;
    // An item with unset accessibility passes only queries that set none.
    if (query.accessibility && accessibility != query.accessibility)
        return false;
    return true;
}

bool KeychainItemAttributes::collidesWith(const KeychainQuery &query) const
{
    // Optional equality: both groups unset counts as equal, so an ungrouped item collides with an
    // ungrouped query.
    return service == query.service && account == query.account
        && accessGroup == query.accessGroup;
}

QString KeychainItemAttributes::label() const
{
    return service + QStringLiteral(" (") + account + QLatin1Char(')');
}

KeychainStatus validateKeychainQuery(const KeychainQuery &query)
{
    // Attribute values travel as C strings: a NUL would cut them short, and the item stored
    // would not be the one asked for.
    const auto usable = [](const QString &value) {
        return !value.isEmpty() && !value.contains(QChar(u'\0'));
    };
    if (!usable(query.service) || !usable(query.account))
        return keychain_status::Param;
    if (query.accessGroup && !usable(*query.accessGroup))
        return keychain_status::Param;
    return keychain_status::Success;
}

} // namespace platform
