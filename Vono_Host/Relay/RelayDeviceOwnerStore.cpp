/*
 * Keeps one owner account id as a keychain item identified by the caller's service and the fixed
 * Account name. It reads the id back as strict UTF-8 and writes it by updating the item, or adding
 * it when there is none.
 */
#include "Vono_Host/Relay/RelayDeviceOwnerStore.h"

#include "Platform/Core/Utf8.h"

namespace vono::RelayDeviceOwnerStore {

using namespace platform;

KeychainQuery baseQuery(const QString &service)
{
    return {service, QString::fromLatin1(Account), std::nullopt, std::nullopt};
}

QCoro::Task<std::optional<QString>> loadOwnerID(Keychain &keychain, QString service)
{
    const KeychainRead read = co_await keychain.copyMatchingAsync(baseQuery(service));
    if (read.status != keychain_status::Success)
        co_return std::nullopt;
    std::optional<QString> text = strictUtf8(read.data);
    // Text that is empty is reported the same as a missing item, so a saved empty id reads back as
    // none.
    if (!text || text->isEmpty())
        co_return std::nullopt;
    co_return text;
}

QCoro::Task<bool> saveOwnerID(Keychain &keychain, QString service, QString ownerID)
{
    const QByteArray data = ownerID.toUtf8();
    const KeychainStatus updated = co_await keychain.updateAsync(baseQuery(service), data);
    if (updated == keychain_status::Success)
        co_return true;
    // Only ItemNotFound falls through to adding; any other update failure returns false.
    if (updated != keychain_status::ItemNotFound)
        co_return false;
    KeychainQuery query = baseQuery(service);
    // The accessibility class is given only when adding; the update query carries none.
    query.accessibility = KeychainAccessibility::AfterFirstUnlockThisDeviceOnly;
    co_return co_await keychain.addAsync(query, data) == keychain_status::Success;
}

} // namespace vono::RelayDeviceOwnerStore
