/*
 * Keeps items in a vector under m_mutex and answers the four synchronous calls with the shared
 * matching rules. Each call first takes any injected failure, then validates the query, then acts
 * on the items, and ends in record(), which logs it. The ...Async calls first await waitIfHeld(),
 * which parks them in m_held while holding is on. releaseAsyncCalls() or the destructor then
 * completes them, with true to run the synchronous call or false to answer NotAvailable. The flag
 * and the held list are used without the mutex.
 */
#include "Platform/Keychain/FakeKeychain.h"

#include <algorithm>
#include <utility>

namespace platform {

using namespace keychain_status;

FakeKeychain::~FakeKeychain()
{
    // Swapping the list out first leaves m_held empty while waiters resume; each gets false, so
    // its ...Async call answers NotAvailable without reaching the items.
    for (auto &held : std::exchange(m_held, {}))
        held->complete(false, completion::Resume::Now);
}

QCoro::Task<bool> FakeKeychain::waitIfHeld()
{
    if (!m_holding)
        co_return true;
    // Shared: m_held and the suspended coroutine both keep the completion alive, whichever lets go
    // last.
    auto held = std::make_shared<Held>();
    m_held.push_back(held);
    co_return co_await held->wait();
}

void FakeKeychain::releaseAsyncCalls()
{
    // Cleared before completing, so a call started by a resumed coroutine runs at once instead of
    // joining a list that was just emptied.
    m_holding = false;
    for (auto &held : std::exchange(m_held, {}))
        held->complete(true, completion::Resume::Now);
}

// Each awaited task is named before it is tested: with GCC 12, a task awaited inside an if
// condition is never destroyed, and its frame leaks.
QCoro::Task<KeychainStatus> FakeKeychain::updateAsync(KeychainQuery query, QByteArray data)
{
    const bool released = co_await waitIfHeld();
    co_return released ? update(query, data) : NotAvailable;
}

QCoro::Task<KeychainStatus> FakeKeychain::addAsync(KeychainQuery query, QByteArray data)
{
    const bool released = co_await waitIfHeld();
    co_return released ? add(query, data) : NotAvailable;
}

QCoro::Task<KeychainRead> FakeKeychain::copyMatchingAsync(KeychainQuery query)
{
    // Starts as NotAvailable, the answer when the fake goes while the call is held.
    KeychainRead read{NotAvailable, {}};
    const bool released = co_await waitIfHeld();
    if (released)
        read.status = copyMatching(query, &read.data);
    co_return read;
}

QCoro::Task<KeychainStatus> FakeKeychain::removeAsync(KeychainQuery query)
{
    const bool released = co_await waitIfHeld();
    co_return released ? remove(query) : NotAvailable;
}

KeychainStatus FakeKeychain::update(const KeychainQuery &query, const QByteArray &data)
{
    std::lock_guard lock(m_mutex);
    // An injected failure is taken before the query is checked, so it wins even over Param, and an
    // invalid query still uses it up.
    if (const auto failure = takeFailure(Operation::Update))
        return record(Operation::Update, query, data, *failure);
    if (const auto invalid = validateKeychainQuery(query); invalid != Success)
        return record(Operation::Update, query, data, invalid);
    bool found = false;
    // Every match is overwritten: a query without an access group updates items in all groups with
    // that service and account.
    for (Item &item : m_items) {
        if (item.attributes.matches(query)) {
            item.data = data;
            found = true;
        }
    }
    return record(Operation::Update, query, data, found ? Success : ItemNotFound);
}

KeychainStatus FakeKeychain::add(const KeychainQuery &query, const QByteArray &data)
{
    std::lock_guard lock(m_mutex);
    if (const auto failure = takeFailure(Operation::Add))
        return record(Operation::Add, query, data, *failure);
    if (const auto invalid = validateKeychainQuery(query); invalid != Success)
        return record(Operation::Add, query, data, invalid);
    // Accessibility is ignored here: with a Default item for s/a, adding s/a with
    // AfterFirstUnlockThisDeviceOnly gives DuplicateItem.
    const bool duplicate = std::any_of(m_items.begin(), m_items.end(), [&](const Item &item) {
        return item.attributes.collidesWith(query);
    });
    if (duplicate)
        return record(Operation::Add, query, data, DuplicateItem);
    const auto attributes = KeychainItemAttributes::forNewItem(query);
    m_items.push_back({attributes, attributes.label(), data});
    return record(Operation::Add, query, data, Success);
}

KeychainStatus FakeKeychain::copyMatching(const KeychainQuery &query, QByteArray *data)
{
    std::lock_guard lock(m_mutex);
    if (const auto failure = takeFailure(Operation::CopyMatching))
        return record(Operation::CopyMatching, query, {}, *failure);
    // Checked after failure injection, so an injected status comes back even with no output
    // pointer.
    if (!data)
        return record(Operation::CopyMatching, query, {}, Param);
    if (const auto invalid = validateKeychainQuery(query); invalid != Success)
        return record(Operation::CopyMatching, query, {}, invalid);
    const auto it = std::find_if(m_items.begin(), m_items.end(), [&](const Item &item) {
        return item.attributes.matches(query);
    });
    if (it == m_items.end())
        return record(Operation::CopyMatching, query, {}, ItemNotFound);
    *data = it->data;
    // The log keeps the data handed back, so a test can see what was read.
    return record(Operation::CopyMatching, query, it->data, Success);
}

KeychainStatus FakeKeychain::remove(const KeychainQuery &query)
{
    std::lock_guard lock(m_mutex);
    if (const auto failure = takeFailure(Operation::Remove))
        return record(Operation::Remove, query, {}, *failure);
    if (const auto invalid = validateKeychainQuery(query); invalid != Success)
        return record(Operation::Remove, query, {}, invalid);
    const auto removed = std::erase_if(m_items, [&](const Item &item) {
        return item.attributes.matches(query);
    });
    return record(Operation::Remove, query, {}, removed > 0 ? Success : ItemNotFound);
}

void FakeKeychain::failNext(Operation operation, KeychainStatus status)
{
    std::lock_guard lock(m_mutex);
    // failNext(Add, a) then failNext(Add, b) makes the next two adds return a, then b.
    m_nextFailures[operation].push_back(status);
}

void FakeKeychain::failAlways(Operation operation, KeychainStatus status)
{
    std::lock_guard lock(m_mutex);
    m_standingFailures[operation] = status;
}

void FakeKeychain::clearFailures()
{
    std::lock_guard lock(m_mutex);
    m_nextFailures.clear();
    m_standingFailures.clear();
}

std::vector<FakeKeychain::Call> FakeKeychain::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void FakeKeychain::clearCalls()
{
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

std::vector<FakeKeychain::Item> FakeKeychain::items() const
{
    std::lock_guard lock(m_mutex);
    return m_items;
}

void FakeKeychain::insertItem(Item item)
{
    std::lock_guard lock(m_mutex);
    m_items.push_back(std::move(item));
}

std::optional<KeychainStatus> FakeKeychain::takeFailure(Operation operation)
{
    // Queued one-shot failures come before a standing one; an emptied deque stays in the map and
    // falls through.
    if (auto queued = m_nextFailures.find(operation);
        queued != m_nextFailures.end() && !queued->second.empty()) {
        const KeychainStatus status = queued->second.front();
        queued->second.pop_front();
        return status;
    }
    if (const auto standing = m_standingFailures.find(operation);
        standing != m_standingFailures.end())
        return standing->second;
    return std::nullopt;
}

KeychainStatus FakeKeychain::record(Operation operation, const KeychainQuery &query,
                                    QByteArray data, KeychainStatus status)
{
    // Called with m_mutex held, so the log order is the order in which calls took the lock.
    m_calls.push_back({operation, query, std::move(data), status});
    return status;
}

} // namespace platform
