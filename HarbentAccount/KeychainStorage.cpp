/*
 * String keys are mapped to generic-password queries on one service and access group, and the
 * keychain's async calls are awaited. The two reads differ in how they treat a failing status, and
 * a write tries an update before an add.
 */
#include "HarbentAccount/KeychainStorage.h"

#include "Platform/Keychain/Keychain.h"

namespace harbent {

using namespace platform;

KeychainStorage::KeychainStorage(Keychain &keychain, const QString &appSlug,
                                 std::optional<QString> accessGroup)
    : m_keychain(keychain), m_service(servicePrefix + appSlug), m_accessGroup(std::move(accessGroup))
{
}

// All operations build their query here, so the service, access group and accessibility always
// match between write, read and delete.
KeychainQuery KeychainStorage::itemQuery(const QString &account) const
{
    return KeychainQuery{m_service, account, m_accessGroup,
                         KeychainAccessibility::AfterFirstUnlockThisDeviceOnly};
}

QCoro::Task<std::optional<QByteArray>> KeychainStorage::getDataAsync(QString key)
{
    KeychainRead read = co_await m_keychain.copyMatchingAsync(itemQuery(key));
    // Any status other than success, a missing item included, becomes none, so callers of this
    // read cannot tell an absent item from a keychain error.
    if (read.status != keychain_status::Success)
        co_return std::nullopt;
    co_return std::move(read.data);
}

QCoro::Task<QByteArray> KeychainStorage::getAsync(QString account)
{
    const KeychainQuery query = itemQuery(account);
    KeychainRead read = co_await m_keychain.copyMatchingAsync(query);
    if (read.status != keychain_status::Success)
        throw HarbentError::keychainFailure(read.status);
    co_return std::move(read.data);
}

QCoro::Task<> KeychainStorage::setAsync(QByteArray data, QString account)
{
    KeychainQuery query = itemQuery(account);
    KeychainStatus status = co_await m_keychain.updateAsync(query, data);
    // An existing item is overwritten in place, and an item is added only when none exists. The
    // add's status then replaces the update's status for the check below.
    if (status == keychain_status::ItemNotFound)
        status = co_await m_keychain.addAsync(std::move(query), std::move(data));
    if (status != keychain_status::Success)
        throw HarbentError::keychainFailure(status);
}

QCoro::Task<> KeychainStorage::deleteDataAsync(QString key)
{
    // Named rather than a temporary inside the co_await, which GCC 12 may destroy twice.
    const KeychainQuery query = itemQuery(key);
    // The removal's status is dropped, so deleting a missing item raises nothing.
    co_await m_keychain.removeAsync(query);
}

} // namespace harbent
