#pragma once

#include "Platform/Keychain/Keychain.h"

#include <QString>

#include <optional>

namespace platform {

// What a stored item is known by. The matching rules live here so that every Keychain
// implementation, the fake included, answers the same query the same way.
struct KeychainItemAttributes {
    QString service;
    QString account;
    std::optional<QString> accessGroup;
    // Unset for an item stored with an accessibility this build does not know (a newer
    // version wrote it): only queries that name no accessibility match it.
    std::optional<KeychainAccessibility> accessibility = KeychainAccessibility::Default;

    // The attributes add() stores for `query`; an unset accessibility becomes Default.
    static KeychainItemAttributes forNewItem(const KeychainQuery &query);

    // Whether update, copyMatching and remove act on this item: same service and account, and
    // the access group and accessibility where the query sets them.
    bool matches(const KeychainQuery &query) const;
    // Whether add(query) would duplicate this item: same service, account and access group,
    // an item without a group and a query without one sharing the same (empty) group.
    // Accessibility plays no part.
    bool collidesWith(const KeychainQuery &query) const;

    // "<service> (<account>)", the label people see in keyring managers.
    QString label() const;

    bool operator==(const KeychainItemAttributes &) const = default;
};

// Param for a query no keychain call can act on: an empty service or account, an access
// group that is set but empty, or a NUL character in any of them. Success otherwise.
KeychainStatus validateKeychainQuery(const KeychainQuery &query);

} // namespace platform
