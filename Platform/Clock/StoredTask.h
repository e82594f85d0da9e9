#pragma once

#include "Platform/Clock/CancelToken.h"

#include <QtGlobal>
#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace platform {

// A running coroutine that its owner can cancel: heartbeat and reconnect timers, grace timers,
// poll loops. The handle owns the cancel token; the coroutine receives a copy and must stop
// acting once it sees it cancelled (a Clock sleep on it ends early and returns false).
//
// Replacing or destroying a handle cancels the task it held, so a stored task never outlives
// its slot. An empty handle stands for "no task".
class StoredTask {
public:
    StoredTask() = default;
    StoredTask(const StoredTask &) = delete;
    StoredTask &operator=(const StoredTask &) = delete;
    StoredTask(StoredTask &&other) noexcept
        : m_token(std::exchange(other.m_token, std::nullopt)),
          m_finished(std::move(other.m_finished))
    {
    }
    StoredTask &operator=(StoredTask &&other) noexcept
    {
        if (this != &other) {
            cancel();
            m_token = std::exchange(other.m_token, std::nullopt);
            m_finished = std::move(other.m_finished);
        }
        return *this;
    }
    ~StoredTask() { cancel(); }

    // Runs body(token) at once, up to its first suspension. `body` is kept alive until the
    // coroutine finishes, so a lambda's captures stay valid across its awaits.
    template <typename Body>
    static StoredTask start(Body body)
    {
        StoredTask task;
        task.m_token = CancelToken();
        task.m_finished = std::make_shared<bool>(false);
        run(std::move(body), *task.m_token, task.m_finished);
        return task;
    }

    void cancel()
    {
        if (m_token)
            m_token->cancel();
    }
    // Cancels and forgets the task: the handle is empty afterwards.
    void reset()
    {
        cancel();
        m_token.reset();
        m_finished.reset();
    }

    explicit operator bool() const { return m_token.has_value(); }
    bool isCancelled() const { return m_token && m_token->isCancelled(); }
    bool isFinished() const { return m_finished && *m_finished; }

private:
    template <typename Body>
    static QCoro::Task<> run(Body body, CancelToken token, std::shared_ptr<bool> finished)
    {
        try {
            co_await body(token);
        } catch (const std::exception &e) {
            // Nobody awaits a stored task: an escaping error would vanish silently.
            qCritical("stored task ended with an exception: %s", e.what());
        } catch (...) {
            qCritical("stored task ended with an unknown exception");
        }
        *finished = true;
    }

    std::optional<CancelToken> m_token;
    std::shared_ptr<bool> m_finished;
};

} // namespace platform
