/*
 * Runs sleeps on a virtual monotonic reading, m_elapsed, that only advance() moves; the wall clock
 * m_now moves by the same steps, and setNow() can also set it alone.
 */
#include "Platform/Clock/FakeClock.h"

#include <QCoreApplication>

namespace platform {

FakeClock::FakeClock(TimePoint start) : m_now(start) {}

FakeClock::~FakeClock()
{
    m_sleepers.closeAll();
}

Clock::TimePoint FakeClock::defaultStart()
{
    using namespace std::chrono;
    return time_point_cast<Duration>(sys_days{year{2026} / January / 1});
}

QCoro::Task<bool> FakeClock::sleep(Duration duration, CancelToken token)
{
    co_return co_await m_sleepers.wait(m_elapsed + duration, std::move(token));
}

void FakeClock::flush()
{
    if (QCoreApplication::instance())
        QCoreApplication::sendPostedEvents();
}

void FakeClock::advance(Duration span)
{
    const Duration target = m_elapsed + std::max(span, Duration(0));
    flush();
    // Re-reads the earliest deadline after each wake, since a woken sleeper may start a new sleep
    // inside the span: a 3s sleeper that sleeps again, advanced by 10s, wakes at 3, 6 and 9s.
    while (const auto next = m_sleepers.earliest()) {
        if (next->second > target)
            break;
        // A sleep of negative duration has a deadline already behind m_elapsed and wakes without
        // moving time.
        const Duration step = std::max(next->second - m_elapsed, Duration(0));
        m_now += step;
        m_elapsed += step;
        m_sleepers.wake(next->first, true);
        flush();
    }
    m_now += target - m_elapsed;
    m_elapsed = target;
    flush();
}

void FakeClock::setNow(TimePoint now)
{
    m_now = now;
}

std::optional<Clock::Duration> FakeClock::nextWakeIn() const
{
    if (const auto next = m_sleepers.earliest())
        return std::max(next->second - m_elapsed, Duration(0));
    return std::nullopt;
}

} // namespace platform
