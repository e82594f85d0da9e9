/*
 * Checks StoredTask, a handle that starts a coroutine body with its own CancelToken and cancels it
 * when the handle is replaced, reset or destroyed. Owner keeps one such slot on a FakeClock, so
 * scheduling again cancels the earlier timer before it fires. The handle converts to true while it
 * holds a task, finished or not, and reports isFinished. It keeps a temporary body's captures
 * alive across awaits and ends a body that throws without passing the exception out.
 */
#include "Platform/Clock/FakeClock.h"
#include "Platform/Clock/StoredTask.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// A stored timer the way services keep them: a slot that each new start replaces.
struct Owner {
    FakeClock &clock;
    StoredTask reconnect;
    std::vector<std::string> fired;

    void schedule(std::string name, Clock::Duration delay)
    {
        // Assigning into the slot cancels the task held before; the body uses this, and destroying
        // the slot cancels it along with the Owner.
        reconnect = StoredTask::start([this, name, delay](CancelToken token) -> QCoro::Task<> {
            if (!co_await clock.sleep(delay, token))
                co_return;
            fired.push_back(name);
        });
    }
};

} // namespace

TEST(StoredTask, ReplacingCancelsTheTaskItHeld)
{
    FakeClock clock;
    Owner owner{clock, {}, {}};
    owner.schedule("first", 2s);
    // Replacing at 0 s cancels the 2 s timer, so only the 4 s one fires.
    owner.schedule("second", 4s);
    clock.advance(10s);
    EXPECT_EQ(owner.fired, (std::vector<std::string>{"second"}));
}

TEST(StoredTask, DestroyingTheOwnerCancelsItsTimers)
{
    FakeClock clock;
    std::vector<std::string> fired;
    {
        Owner owner{clock, {}, {}};
        // Leaving this block destroys the Owner and its slot, cancelling the 1 s timer.
        owner.schedule("orphan", 1s);
    }
    clock.advance(5s);
    EXPECT_EQ(clock.pendingSleeps(), 0u);
}

TEST(StoredTask, StateOfTheHandle)
{
    FakeClock clock;
    StoredTask empty;
    EXPECT_FALSE(empty);
    EXPECT_FALSE(empty.isCancelled());

    StoredTask task = StoredTask::start([&](CancelToken token) -> QCoro::Task<> {
        co_await clock.sleep(1s, token);
    });
    EXPECT_TRUE(task);
    EXPECT_FALSE(task.isFinished());
    clock.advance(1s);
    EXPECT_TRUE(task.isFinished());
    EXPECT_TRUE(task) << "a finished task stays in its slot until reset";

    task.reset();
    EXPECT_FALSE(task);
}

TEST(StoredTask, CapturesStayValidAcrossAwaits)
{
    // The body is a temporary lambda; its captures must live as long as the coroutine.
    FakeClock clock;
    std::string seen;
    StoredTask task;
    {
        std::string message = "captured by value";
        // message is copied into the lambda, and the block ends well before the sleep does.
        task = StoredTask::start([&clock, &seen, message](CancelToken token) -> QCoro::Task<> {
            if (co_await clock.sleep(1s, token))
                seen = message;
        });
    }
    clock.advance(1s);
    EXPECT_EQ(seen, "captured by value");
}

TEST(StoredTask, ExceptionInTheBodyEndsTheTaskQuietly)
{
    FakeClock clock;
    StoredTask task = StoredTask::start([&](CancelToken token) -> QCoro::Task<> {
        co_await clock.sleep(1s, token);
        throw std::runtime_error("boom");
    });
    clock.advance(1s);
    // The exception after the sleep ends the task without escaping advance.
    EXPECT_TRUE(task.isFinished());
}
