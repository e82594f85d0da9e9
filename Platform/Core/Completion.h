#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <optional>
#include <utility>

namespace platform::completion {

enum class Resume {
    // Inside complete(): deterministic, for fakes driven by a test.
    Now,
    // On the next turn of the main event loop, so the awaiting code never runs inside a Qt
    // signal of an object it might delete, nor inside the destructor of its collaborator.
    Posted,
};

// A one-shot result that one coroutine awaits and someone else supplies later. Hold it in a
// shared_ptr with one copy in the awaiting coroutine's frame, so it lives as long as its waiter
// and whoever completes it may drop their copy at once.
//
// QCoro 0.8 never destroys a suspended frame, so a waiter that is never completed is leaked:
// every owner of waiters must complete them all before it goes away.
template <typename T>
class Completion {
public:
    using Resume = completion::Resume;
    Completion() = default;
    Completion(const Completion &) = delete;
    Completion &operator=(const Completion &) = delete;

    bool isDone() const { return m_value.has_value(); }

    // False when it was already completed; the first result wins.
    bool complete(T value, Resume how)
    {
        if (m_value) {
            return false;
        }
        m_value.emplace(std::move(value));
        if (const auto waiter = std::exchange(m_waiter, {})) {
            // Resuming may end the frame holding the last reference to *this: touch nothing after.
            if (how == Resume::Now || !QCoreApplication::instance()) {
                waiter.resume();
            } else {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [waiter] { waiter.resume(); },
                    Qt::QueuedConnection);
            }
        }
        return true;
    }

    // `co_await completion->wait()`. A separate awaiter because, with GCC 12 and QCoro 0.8's
    // await_transform, `co_await *completion` awaited a copy that nobody would ever complete.
    class Awaiter {
    public:
        explicit Awaiter(Completion &completion) : m_completion(completion) {}
        bool await_ready() const noexcept { return m_completion.m_value.has_value(); }
        void await_suspend(std::coroutine_handle<> waiter) noexcept
        {
            m_completion.m_waiter = waiter;
        }
        T await_resume() { return std::move(*m_completion.m_value); }

    private:
        Completion &m_completion;
    };
    Awaiter wait() { return Awaiter(*this); }

private:
    std::optional<T> m_value;
    std::coroutine_handle<> m_waiter;
};

} // namespace platform::completion
