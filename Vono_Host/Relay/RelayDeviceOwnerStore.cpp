#include "Vono_Host/Relay/RelayDeviceOwnerStore.h"

#include "Vono_Host/App/Constants.h"

#include "Platform/Core/Utf8.h"

namespace vono::RelayDeviceOwnerStore {

using namespace platform;

KeychainQuery baseQuery()
{
    return {Constants::appIdentifier(), QString::fromLatin1(Account), std::nullopt, std::nullopt};
}

QCoro::Task<std::optional<QString>> loadOwnerID(Keychain &keychain)
{
    const KeychainRead read = co_await keychain.copyMatchingAsync(baseQuery());
    if (read.status != keychain_status::Success)
        co_return std::nullopt;
    std::optional<QString> text = strictUtf8(read.data);
    if (!text || text->isEmpty())
        co_return std::nullopt;
    co_return text;
}

QCoro::Task<bool> saveOwnerID(Keychain &keychain, QString ownerID)
{
    const QByteArray data = ownerID.toUtf8();
    const KeychainStatus updated = co_await keychain.updateAsync(baseQuery(), data);
    if (updated == keychain_status::Success)
        co_return true;
    if (updated != keychain_status::ItemNotFound)
        co_return false;
    KeychainQuery query = baseQuery();
    query.accessibility = KeychainAccessibility::AfterFirstUnlockThisDeviceOnly;
    co_return co_await keychain.addAsync(query, data) == keychain_status::Success;
}

} // namespace vono::RelayDeviceOwnerStore
