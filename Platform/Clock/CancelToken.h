#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace platform {

// A cancellation flag shared by copies. Whoever holds a copy can cancel; whoever waits can ask
// to be told. Main thread only.
class CancelToken {
public:
    using CallbackId = unsigned long long;

    CancelToken() : m_state(std::make_shared<State>()) {}

    bool isCancelled() const { return m_state->cancelled; }

    // Sets the flag and runs every registered callback once, in registration order.
    void cancel()
    {
        if (m_state->cancelled)
            return;
        m_state->cancelled = true;
        auto callbacks = std::move(m_state->callbacks);
        m_state->callbacks.clear();
        for (auto &entry : callbacks)
            entry.second();
    }

    // `callback` runs when the token is cancelled, or at once when it already is (then the
    // returned id is 0).
    CallbackId onCancel(std::function<void()> callback)
    {
        if (m_state->cancelled) {
            callback();
            return 0;
        }
        const CallbackId id = ++m_state->lastId;
        m_state->callbacks.emplace_back(id, std::move(callback));
        return id;
    }

    void removeCallback(CallbackId id)
    {
        std::erase_if(m_state->callbacks, [id](const auto &entry) { return entry.first == id; });
    }

    bool operator==(const CancelToken &other) const { return m_state == other.m_state; }

private:
    struct State {
        bool cancelled = false;
        CallbackId lastId = 0;
        std::vector<std::pair<CallbackId, std::function<void()>>> callbacks;
    };
    std::shared_ptr<State> m_state;
};

} // namespace platform
