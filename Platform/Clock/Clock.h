#pragma once

#include "Platform/Clock/CancelToken.h"

#include <qcoro/qcorotask.h>

#include <chrono>

namespace platform {

using namespace std::chrono_literals;

// The one source of time and delays. Every timer of the host sleeps through an injected Clock so
// that tests can run it on virtual time. Main thread only.
class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;

    virtual ~Clock() = default;

    // Wall-clock time.
    virtual TimePoint now() const = 0;

    // Resumes after `duration`, or earlier when `token` is cancelled (at once when it already
    // is). Returns true when the whole duration passed, false when cancelled. A cancelled sleep
    // resumes from the event loop, never from inside cancel(), so the canceller's stack (often
    // a destructor) has unwound before the sleeper runs again. When the clock itself is
    // destroyed, every pending sleep ends as cancelled.
    virtual QCoro::Task<bool> sleep(Duration duration, CancelToken token) = 0;
};

} // namespace platform
