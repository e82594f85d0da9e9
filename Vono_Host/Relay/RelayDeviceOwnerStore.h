#pragma once

#include "Platform/Keychain/Keychain.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace vono {

// The account that owns the relay device id stored in the preferences, kept in the keychain so
// that registration can drop a relay device id recorded for another account.
namespace RelayDeviceOwnerStore {

inline constexpr const char *Account = "vono.host.relayDeviceOwnerID";

// The item's identifying attributes: the application's identifier (`service`), fixed account.
platform::KeychainQuery baseQuery(const QString &service);

// The stored owner account id; none when missing, unreadable, not UTF-8 or empty. Both await
// the keychain (main thread); it must outlive the wait.
QCoro::Task<std::optional<QString>> loadOwnerID(platform::Keychain &keychain, QString service);
// Updates the item in place, or adds it when there is none. False on any other failure.
QCoro::Task<bool> saveOwnerID(platform::Keychain &keychain, QString service, QString ownerID);

} // namespace RelayDeviceOwnerStore

} // namespace vono
