#pragma once

#include "Platform/Core/Completion.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/KeychainItemAttributes.h"

#include <QByteArray>
#include <QString>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

// In-memory items under the same matching rules as the real keychain. Records every call and
// can be told to fail calls, so a test can reach a caller's error paths. Thread-safe. The
// ...Async calls can be held until the test releases them, as a slow keyring would.
class FakeKeychain final : public Keychain {
public:
    FakeKeychain() = default;
    ~FakeKeychain() override;
    FakeKeychain(const FakeKeychain &) = delete;
    FakeKeychain &operator=(const FakeKeychain &) = delete;

    enum class Operation { Update, Add, CopyMatching, Remove };

    struct Call {
        Operation operation;
        KeychainQuery query;
        // What update and add were given, what copyMatching returned; empty otherwise.
        QByteArray data;
        KeychainStatus status;
    };

    struct Item {
        KeychainItemAttributes attributes;
        QString label;
        QByteArray data;
    };

    KeychainStatus update(const KeychainQuery &query, const QByteArray &data) override;
    KeychainStatus add(const KeychainQuery &query, const QByteArray &data) override;
    KeychainStatus copyMatching(const KeychainQuery &query, QByteArray *data) override;
    KeychainStatus remove(const KeychainQuery &query) override;

    QCoro::Task<KeychainStatus> updateAsync(KeychainQuery query, QByteArray data) override;
    QCoro::Task<KeychainStatus> addAsync(KeychainQuery query, QByteArray data) override;
    QCoro::Task<KeychainRead> copyMatchingAsync(KeychainQuery query) override;
    QCoro::Task<KeychainStatus> removeAsync(KeychainQuery query) override;

    // While held, ...Async calls wait; released, each runs on the items as they are then.
    // Main thread only. A call still held when the fake goes fails with NotAvailable.
    void holdAsyncCalls(bool hold) { m_holding = hold; }
    std::size_t heldAsyncCalls() const { return m_held.size(); }
    void releaseAsyncCalls();

    // The next call of `operation` returns `status` and changes nothing. Repeated calls queue
    // up, one failure per call.
    void failNext(Operation operation, KeychainStatus status);
    // Every call of `operation` returns `status` and changes nothing, until clearFailures().
    // Queued failNext() statuses come first.
    void failAlways(Operation operation, KeychainStatus status);
    void clearFailures();

    // Every call so far, oldest first.
    std::vector<Call> calls() const;
    void clearCalls();
    // The stored items, oldest first; copyMatching answers with the oldest match.
    std::vector<Item> items() const;
    // Stores an item as it is, without a recorded call: data that was there before the test.
    void insertItem(Item item);

private:
    // With m_mutex held: the injected failure for this call of `operation`, if any.
    std::optional<KeychainStatus> takeFailure(Operation operation);
    KeychainStatus record(Operation operation, const KeychainQuery &query, QByteArray data,
                          KeychainStatus status);

    using Held = completion::Completion<bool>; // true: run the call; false: the fake is gone
    // Waits while held; false when the call must not touch the fake any more.
    QCoro::Task<bool> waitIfHeld();

    bool m_holding = false;
    std::vector<std::shared_ptr<Held>> m_held;
    mutable std::mutex m_mutex;
    std::vector<Item> m_items;
    std::vector<Call> m_calls;
    std::map<Operation, std::deque<KeychainStatus>> m_nextFailures;
    std::map<Operation, KeychainStatus> m_standingFailures;
};

} // namespace platform
