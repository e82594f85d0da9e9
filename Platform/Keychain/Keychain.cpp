/*
 * Default async calls: each runs its synchronous counterpart in place and co_returns the result.
 */
#include "Platform/Keychain/Keychain.h"

namespace platform {

QCoro::Task<KeychainStatus> Keychain::updateAsync(KeychainQuery query, QByteArray data)
{
    co_return update(query, data);
}

QCoro::Task<KeychainStatus> Keychain::addAsync(KeychainQuery query, QByteArray data)
{
    co_return add(query, data);
}

QCoro::Task<KeychainRead> Keychain::copyMatchingAsync(KeychainQuery query)
{
    // Status starts at InternalError and is overwritten by copyMatching's result.
    KeychainRead read;
    read.status = copyMatching(query, &read.data);
    co_return read;
}

QCoro::Task<KeychainStatus> Keychain::removeAsync(KeychainQuery query)
{
    co_return remove(query);
}

} // namespace platform
