/*
 * Checks a virtual clock on which sleeps end only when advance moves time past their deadlines,
 * never on real time. Sleepers wake in deadline order, with ties in the order they began, and work
 * a wake posts through the event loop still runs within the same advance. A sleep reports false
 * when its token is cancelled, was cancelled before it began, or when the clock is destroyed.
 * Cancelling resumes the sleeper from the event loop, never inside cancel itself. The sleeper
 * helper records each wake with its name and virtual seconds into a Trace, so a test can compare
 * order and times at once.
 */
#include "Platform/Clock/FakeClock.h"
#include "Platform/Clock/StoredTask.h"

#include <gtest/gtest.h>

#include <QPointer>

#include <memory>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Seconds of virtual time since the clock's start.
double secondsSince(const FakeClock &clock, Clock::TimePoint start)
{
    // Gives double seconds, so a wake 600 ms after the 1 s mark reads as 1.6.
    return std::chrono::duration<double>(clock.now() - start).count();
}

struct Trace {
    std::vector<std::pair<std::string, double>> events;
};

QCoro::Task<> sleeper(FakeClock &clock, Clock::Duration d, CancelToken token, Trace &trace,
                      std::string name, Clock::TimePoint start)
{
    // True when the full duration passed, false when the sleep ended by cancellation; false adds
    // the " cancelled" suffix to the recorded name.
    const bool completed = co_await clock.sleep(d, token);
    trace.events.emplace_back(name + (completed ? "" : " cancelled"), secondsSince(clock, start));
}

} // namespace

TEST(FakeClock, HeartbeatLoopRunsOnVirtualTimeOnly)
{
    FakeClock clock;
    const auto start = clock.now();
    std::vector<double> beats;
    StoredTask heartbeat = StoredTask::start([&](CancelToken token) -> QCoro::Task<> {
        while (!token.isCancelled()) {
            // A false result means the heartbeat was cancelled, so the loop ends without recording
            // another beat.
            if (!co_await clock.sleep(20s, token))
                co_return;
            beats.push_back(secondsSince(clock, start));
        }
    });

    clock.advance(19s);
    EXPECT_TRUE(beats.empty());
    // 19 + 46 = 65 s, so beats fall at 20, 40 and 60 s, and the next deadline at 80 s is 15 s
    // away.
    clock.advance(46s); // to 65 s
    EXPECT_EQ(beats, (std::vector<double>{20, 40, 60}));
    EXPECT_EQ(secondsSince(clock, start), 65);
    EXPECT_EQ(clock.nextWakeIn(), Clock::Duration(15s));

    // Resetting the handle cancels the loop while it sleeps, leaving no sleep registered with the
    // clock.
    heartbeat.reset();
    clock.advance(100s);
    EXPECT_EQ(beats.size(), 3u) << "a cancelled loop must not act again";
    EXPECT_EQ(clock.pendingSleeps(), 0u);
}

TEST(FakeClock, WakesInDeadlineOrderWithTiesInSleepOrder)
{
    FakeClock clock;
    const auto start = clock.now();
    Trace trace;
    // Each call runs its body at once up to the sleep; the deadlines are 3, 1, 1 and 2 s.
    sleeper(clock, 3s, CancelToken(), trace, "c", start);
    sleeper(clock, 1s, CancelToken(), trace, "a1", start);
    sleeper(clock, 1s, CancelToken(), trace, "a2", start);
    sleeper(clock, 2s, CancelToken(), trace, "b", start);

    clock.advance(10s);
    const std::vector<std::pair<std::string, double>> expected{
        {"a1", 1}, {"a2", 1}, {"b", 2}, {"c", 3}};
    EXPECT_EQ(trace.events, expected);
}

TEST(FakeClock, CancelledSleepResumesFromTheEventLoopNotInsideCancel)
{
    FakeClock clock;
    const auto start = clock.now();
    Trace trace;
    CancelToken token;
    sleeper(clock, 30s, token, trace, "grace", start);

    // cancel only schedules the sleeper's resumption; flush runs it, still at 0 s of virtual time.
    token.cancel();
    EXPECT_TRUE(trace.events.empty()) << "the sleeper ran on the canceller's stack";
    FakeClock::flush();
    ASSERT_EQ(trace.events.size(), 1u);
    EXPECT_EQ(trace.events[0], (std::pair<std::string, double>{"grace cancelled", 0}));
}

TEST(FakeClock, SleepOnAlreadyCancelledTokenEndsAtOnce)
{
    FakeClock clock;
    Trace trace;
    CancelToken token;
    token.cancel();
    // The sleeper ends during this call, before any sleep is registered.
    sleeper(clock, 5s, token, trace, "late", clock.now());
    ASSERT_EQ(trace.events.size(), 1u);
    EXPECT_EQ(trace.events[0].first, "late cancelled");
    EXPECT_EQ(clock.pendingSleeps(), 0u);
}

TEST(FakeClock, QueuedWorkStartedByAWakeRunsWithinTheSameAdvance)
{
    // A timer whose action posts work that starts another timer: the second deadline falls
    // inside the advanced span and must fire in it, as it would in real time.
    FakeClock clock;
    const auto start = clock.now();
    Trace trace;
    QObject context;
    StoredTask first = StoredTask::start([&](CancelToken token) -> QCoro::Task<> {
        if (!co_await clock.sleep(1s, token))
            co_return;
        // Queued, so the second sleeper starts from the event loop after the 1 s wake; its
        // deadline at 1.6 s still falls inside the 2 s advance.
        QMetaObject::invokeMethod(
            &context, [&] { sleeper(clock, 600ms, CancelToken(), trace, "offer", start); },
            Qt::QueuedConnection);
    });
    clock.advance(2s);
    ASSERT_EQ(trace.events.size(), 1u);
    EXPECT_EQ(trace.events[0].first, "offer");
    EXPECT_DOUBLE_EQ(trace.events[0].second, 1.6);
}

TEST(FakeClock, DestroyingTheClockEndsPendingSleepsAsCancelled)
{
    auto clock = std::make_unique<FakeClock>();
    const auto start = clock->now();
    Trace trace;
    sleeper(*clock, 1h, CancelToken(), trace, "long", start);
    // Destroying the clock resumes the sleeper at once, without any flush.
    clock.reset();
    ASSERT_EQ(trace.events.size(), 1u);
    EXPECT_EQ(trace.events[0].first, "long cancelled");
}

TEST(FakeClock, SetNowMovesWallTimeWithoutWakingSleepers)
{
    FakeClock clock;
    Trace trace;
    sleeper(clock, 10s, CancelToken(), trace, "t", clock.now());
    // A day of wall time passes, yet the 10 s deadline is untouched: only advance counts toward
    // it.
    clock.setNow(clock.now() + 24h);
    FakeClock::flush();
    EXPECT_TRUE(trace.events.empty());
    EXPECT_EQ(clock.nextWakeIn(), Clock::Duration(10s));
    clock.advance(10s);
    EXPECT_EQ(trace.events.size(), 1u);
}
