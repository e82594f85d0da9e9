#pragma once

#include <QEventLoop>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Bounded waits for tests that meet real parts (X, GStreamer, the browser, other processes): every
// wait ends at its deadline, which a passing run never reaches. Nothing sleeps: the event loop
// runs and the condition is checked as it turns.
namespace test_wait {

inline constexpr int WaitMs = 30'000;
// What a browser's or a desktop's start-up is given: on a machine whose cores are all busy it takes
// many times what it takes on a quiet one. Waits that use it also end as soon as the process they
// wait for has exited, so a failure is not held up to the limit.
inline constexpr int StartUpMs = 120'000;

// Runs the event loop until `done` holds or `timeoutMs` passes; true when it held.
inline bool waitUntil(const std::function<bool()> &done, int timeoutMs = WaitMs)
{
    if (done()) {
        return true;
    }
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Re-checked on a short period: the conditions are set by queued deliveries from several
    // sources (GStreamer re-posts, sockets, the browser, other processes), not by one signal.
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) {
            loop.quit();
        }
    });
    deadline.start(timeoutMs);
    check.start(10);
    loop.exec();
    return done();
}

inline bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    return waitUntil(done, int(limit.count()));
}

// Runs the event loop for `ms`, for measurements that need a steady stretch of real time.
inline void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

namespace detail {
template <typename T>
QCoro::Task<> store(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out)
{
    out->emplace(co_await task);
}
} // namespace detail

// The task's result, or nothing when it did not finish in time.
template <typename T>
std::optional<T> awaitFor(QCoro::Task<T> task, int timeoutMs = WaitMs)
{
    auto out = std::make_shared<std::optional<T>>();
    detail::store(std::move(task), out);
    waitUntil([&] { return out->has_value(); }, timeoutMs);
    return *out;
}

} // namespace test_wait
