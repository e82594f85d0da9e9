#include "Vono_Host/Relay/RelayDeviceOwnerStore.h"

#include "Vono_Host/App/Constants.h"

#include "Platform/Core/Utf8.h"

namespace vono::RelayDeviceOwnerStore {

using namespace platform;

KeychainQuery baseQuery()
{
    return {Constants::appIdentifier(), QString::fromLatin1(Account), std::nullopt, std::nullopt};
}

std::optional<QString> loadOwnerID(Keychain &keychain)
{
    QByteArray data;
    if (keychain.copyMatching(baseQuery(), &data) != keychain_status::Success)
        return std::nullopt;
    std::optional<QString> text = strictUtf8(data);
    if (!text || text->isEmpty())
        return std::nullopt;
    return text;
}

bool saveOwnerID(Keychain &keychain, const QString &ownerID)
{
    const QByteArray data = ownerID.toUtf8();
    const KeychainStatus updated = keychain.update(baseQuery(), data);
    if (updated == keychain_status::Success)
        return true;
    if (updated != keychain_status::ItemNotFound)
        return false;
    KeychainQuery query = baseQuery();
    query.accessibility = KeychainAccessibility::AfterFirstUnlockThisDeviceOnly;
    return keychain.add(query, data) == keychain_status::Success;
}

} // namespace vono::RelayDeviceOwnerStore
