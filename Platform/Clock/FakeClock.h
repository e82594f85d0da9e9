#pragma once

#include "Platform/Clock/Clock.h"
#include "Platform/Clock/SleepQueue.h"

namespace platform {

// Virtual time for tests: nothing moves until the test calls advance(). Sleepers whose deadline
// falls inside the advanced span wake in deadline order, each seeing now() at its own deadline,
// and sleeps they start on the way are honoured within the same span, so a loop of timers runs
// deterministically.
class FakeClock final : public Clock {
public:
    // The virtual wall clock starts at 2026-01-01T00:00:00Z unless told otherwise.
    explicit FakeClock(TimePoint start = defaultStart());
    ~FakeClock() override;

    TimePoint now() const override { return m_now; }
    QCoro::Task<bool> sleep(Duration duration, CancelToken token) override;

    // Moves time forward by `span`, waking every sleeper due by then. Posted events (queued
    // wake-ups of cancelled sleeps, queued calls of the code under test) are delivered before
    // and after each wake.
    void advance(Duration span);
    // Delivers posted events without moving time: lets cancelled sleeps and queued work run.
    static void flush();
    // Sets the wall clock (for expiry checks); pending sleeps keep their remaining time.
    void setNow(TimePoint now);

    std::size_t pendingSleeps() const { return m_sleepers.size(); }
    // Time until the earliest pending sleep ends, if any.
    std::optional<Duration> nextWakeIn() const;

    static TimePoint defaultStart();

private:
    TimePoint m_now;
    Duration m_elapsed{0}; // monotonic reading: what sleeps are measured on
    SleepQueue m_sleepers;
};

} // namespace platform
