/*
 * Real time over a SleepQueue: deadlines are steady_clock readings, and one single-shot timer,
 * re-armed whenever the queue changes, calls wakeDue() at the earliest deadline.
 */
#include "Platform/Clock/SystemClock.h"

namespace platform {

SystemClock::SystemClock()
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { wakeDue(); });
    m_sleepers.changed = [this] { rearm(); };
}

SystemClock::~SystemClock()
{
    // Cleared first, so that closeAll() does not re-arm the timer while it wakes the sleepers
    // during destruction.
    m_sleepers.changed = nullptr;
    m_sleepers.closeAll();
}

Clock::TimePoint SystemClock::now() const
{
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

QCoro::Task<bool> SystemClock::sleep(Duration duration, CancelToken token)
{
    co_return co_await m_sleepers.wait(monotonicNow() + duration, std::move(token));
}

SleepQueue::Deadline SystemClock::monotonicNow()
{
    return std::chrono::steady_clock::now().time_since_epoch();
}

void SystemClock::wakeDue()
{
    // Wakes every due sleeper in one timeout, re-reading monotonicNow() each round because resumed
    // sleepers take time.
    while (const auto next = m_sleepers.earliest()) {
        if (next->second > monotonicNow())
            break;
        m_sleepers.wake(next->first, true);
    }
    rearm();
}

void SystemClock::rearm()
{
    const auto next = m_sleepers.earliest();
    if (!next) {
        m_timer.stop();
        return;
    }
    // Round up: a sleep never ends before its duration has passed.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(next->second - monotonicNow());
    // A deadline already past gives a negative remainder; it is clamped to zero, so the timer
    // fires from the event loop at once.
    m_timer.start(std::max(remaining, std::chrono::milliseconds(0)));
}

} // namespace platform
