#pragma once

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace platform {

// Status codes of keychain calls. Callers rely on Success and ItemNotFound; the others are
// passed through so that a caller can report what went wrong.
using KeychainStatus = int;
namespace keychain_status {
inline constexpr KeychainStatus Success = 0;
inline constexpr KeychainStatus Unimplemented = -4;
inline constexpr KeychainStatus Param = -50;
inline constexpr KeychainStatus NotAvailable = -25291;          // no Secret Service on the bus
inline constexpr KeychainStatus AuthFailed = -25293;            // the bus or service refused us
inline constexpr KeychainStatus DuplicateItem = -25299;
inline constexpr KeychainStatus ItemNotFound = -25300;
inline constexpr KeychainStatus NoDefaultKeychain = -25307;     // no default collection
inline constexpr KeychainStatus InteractionNotAllowed = -25308; // the collection is locked
inline constexpr KeychainStatus Decode = -26275;
inline constexpr KeychainStatus InternalError = -26276;         // any other service failure
} // namespace keychain_status

// When an item may be read. Recorded with the item; a query that names an accessibility only
// matches items created with it.
enum class KeychainAccessibility {
    Default,
    AfterFirstUnlockThisDeviceOnly,
};

// Identifies generic-password items. Service and account are required; access group and
// accessibility narrow the match when set.
struct KeychainQuery {
    QString service;
    QString account;
    std::optional<QString> accessGroup;
    std::optional<KeychainAccessibility> accessibility;

    bool operator==(const KeychainQuery &) const = default;
};

// What copyMatchingAsync() read: the data is set on Success only.
struct KeychainRead {
    KeychainStatus status = keychain_status::InternalError;
    QByteArray data{};
};

// Generic-password items keyed by service and account. The plain calls are synchronous and
// block for as long as the keychain daemon takes (any thread, several at once); the main
// thread uses the ...Async ones, which never wait on the daemon.
class Keychain {
public:
    virtual ~Keychain() = default;

    // The four calls below, answered on the main loop. Main thread only. The default runs the
    // synchronous call in place, for keychains that never block.
    virtual QCoro::Task<KeychainStatus> updateAsync(KeychainQuery query, QByteArray data);
    virtual QCoro::Task<KeychainStatus> addAsync(KeychainQuery query, QByteArray data);
    virtual QCoro::Task<KeychainRead> copyMatchingAsync(KeychainQuery query);
    virtual QCoro::Task<KeychainStatus> removeAsync(KeychainQuery query);

    // Replaces the data of every item matching `query`. ItemNotFound when none matches.
    virtual KeychainStatus update(const KeychainQuery &query, const QByteArray &data) = 0;
    // Creates an item with the query's attributes (an unset accessibility means Default).
    // DuplicateItem when an item with the same service, account and access group exists.
    virtual KeychainStatus add(const KeychainQuery &query, const QByteArray &data) = 0;
    // The data of the first item matching `query`, written to `data` on Success.
    virtual KeychainStatus copyMatching(const KeychainQuery &query, QByteArray *data) = 0;
    // Deletes every item matching `query`. ItemNotFound when none matches.
    virtual KeychainStatus remove(const KeychainQuery &query) = 0;
};

} // namespace platform
