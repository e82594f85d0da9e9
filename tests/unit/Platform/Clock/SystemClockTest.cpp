/*
 * Drives SystemClock sleeps on real time, using QCoro::waitFor to run the Qt event loop until an
 * awaited task completes. StoredTask supplies the cancellable token for the cancel test.
 */
#include "Platform/Clock/StoredTask.h"
#include "Platform/Clock/SystemClock.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

using namespace platform;
using namespace std::chrono_literals;

// Real time, kept to a few milliseconds: what matters is that a sleep never ends early, that
// cancelling ends it, and that tearing the clock down releases every sleeper.
TEST(SystemClock, SleepLastsAtLeastItsDuration)
{
    SystemClock clock;
    QElapsedTimer elapsed;
    elapsed.start();
    const bool completed = QCoro::waitFor(clock.sleep(15ms, CancelToken()));
    EXPECT_TRUE(completed);
    // Elapsed nanoseconds must be at least 15 ms worth.
    EXPECT_GE(elapsed.nsecsElapsed(), std::chrono::nanoseconds(15ms).count());
}

TEST(SystemClock, EarlierDeadlineWakesFirst)
{
    SystemClock clock;
    std::vector<int> order;
    auto sleeper = [&](Clock::Duration d, int id) -> QCoro::Task<> {
        if (co_await clock.sleep(d, CancelToken()))
            order.push_back(id);
    };
    // Started but not awaited; the 40 ms wait keeps the event loop running long enough for this 30
    // ms sleep to end after the 5 ms one.
    sleeper(30ms, 2);
    QCoro::waitFor(sleeper(5ms, 1));
    QCoro::waitFor(clock.sleep(40ms, CancelToken()));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(SystemClock, CancelEndsAnHourLongSleep)
{
    SystemClock clock;
    bool result = true;
    bool done = false;
    StoredTask task = StoredTask::start([&](CancelToken token) -> QCoro::Task<> {
        result = co_await clock.sleep(1h, token);
        done = true;
    });
    // Cancelling the task's token ends the hour-long sleep; the 1 ms wait gives the event loop a
    // turn to resume the sleeper.
    task.cancel();
    QCoro::waitFor(clock.sleep(1ms, CancelToken()));
    EXPECT_TRUE(done);
    EXPECT_FALSE(result);
}

TEST(SystemClock, DestroyedClockReleasesSleepers)
{
    auto clock = std::make_unique<SystemClock>();
    bool result = true;
    bool done = false;
    auto sleeper = [&]() -> QCoro::Task<> {
        result = co_await clock->sleep(1h, CancelToken());
        done = true;
    };
    sleeper();
    // Destruction resumes the sleeper with false before reset returns.
    clock.reset();
    EXPECT_TRUE(done);
    EXPECT_FALSE(result);
}
