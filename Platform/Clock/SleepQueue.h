#pragma once

#include "Platform/Clock/Clock.h"

#include <QObject>

#include <coroutine>
#include <functional>
#include <map>

namespace platform {

// The bookkeeping both clocks share: suspended sleepers, their deadlines, and waking them once,
// either because their time came or because their token was cancelled. How time passes (real
// timers or a test's hand) is the owning clock's business, told through `armed`/`disarmed`.
class SleepQueue {
public:
    using Id = unsigned long long;
    // A reading of the owning clock's monotonic time.
    using Deadline = std::chrono::nanoseconds;

    // Told after a sleeper was added or woken, so the clock can re-arm its timer.
    std::function<void()> changed;

    SleepQueue() = default;
    SleepQueue(const SleepQueue &) = delete;
    SleepQueue &operator=(const SleepQueue &) = delete;
    ~SleepQueue() { closeAll(); }

    class Awaiter {
    public:
        Awaiter(SleepQueue &queue, Deadline deadline, CancelToken token)
            : m_queue(queue), m_deadline(deadline), m_token(std::move(token))
        {
        }
        bool await_ready() const { return m_token.isCancelled() || m_queue.m_closed; }
        void await_suspend(std::coroutine_handle<> handle)
        {
            m_queue.add(m_deadline, m_token, handle, &m_completed);
        }
        bool await_resume() const { return m_completed; }

    private:
        SleepQueue &m_queue;
        Deadline m_deadline;
        CancelToken m_token;
        bool m_completed = false;
    };

    Awaiter wait(Deadline deadline, CancelToken token)
    {
        return Awaiter(*this, deadline, std::move(token));
    }

    // Wakes sleeper `id` with `completed` as its result; nothing when it already woke.
    void wake(Id id, bool completed)
    {
        auto it = m_entries.find(id);
        if (it == m_entries.end())
            return;
        Entry entry = std::move(it->second);
        m_entries.erase(it);
        entry.token.removeCallback(entry.callback);
        *entry.result = completed;
        if (changed)
            changed();
        entry.handle.resume();
    }

    // The earliest pending deadline and its sleeper; ties go to the one that slept first.
    std::optional<std::pair<Id, Deadline>> earliest() const
    {
        std::optional<std::pair<Id, Deadline>> best;
        for (const auto &[id, entry] : m_entries) {
            if (!best || entry.deadline < best->second)
                best = std::pair{id, entry.deadline};
        }
        return best;
    }

    std::size_t size() const { return m_entries.size(); }

    // Ends every sleep as cancelled, and every later one at once. For the owning clock's
    // destructor: sleepers see a cancelled sleep and return without acting.
    void closeAll()
    {
        m_closed = true;
        while (!m_entries.empty())
            wake(m_entries.begin()->first, false);
    }

private:
    struct Entry {
        Deadline deadline;
        CancelToken token;
        CancelToken::CallbackId callback = 0;
        std::coroutine_handle<> handle;
        bool *result = nullptr;
    };

    void add(Deadline deadline, CancelToken token, std::coroutine_handle<> handle,
             bool *result)
    {
        const Id id = ++m_lastId;
        Entry &entry = m_entries[id];
        entry.deadline = deadline;
        entry.token = token;
        entry.handle = handle;
        entry.result = result;
        // Resume from the event loop, not from inside cancel(): see Clock::sleep.
        entry.callback = token.onCancel([this, id] {
            QMetaObject::invokeMethod(&m_context, [this, id] { wake(id, false); },
                                      Qt::QueuedConnection);
        });
        if (changed)
            changed();
    }

    QObject m_context; // queued wake-ups die with the queue
    std::map<Id, Entry> m_entries; // ordered by id, so by the order of sleeping
    Id m_lastId = 0;
    bool m_closed = false;
};

} // namespace platform
