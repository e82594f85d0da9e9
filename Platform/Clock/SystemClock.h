#pragma once

#include "Platform/Clock/Clock.h"
#include "Platform/Clock/SleepQueue.h"

#include <QTimer>

namespace platform {

// Real time. Sleeps are measured on the monotonic clock, so a change of the wall clock neither
// shortens nor stretches them; one precise timer is armed for the earliest deadline.
// Main thread only.
class SystemClock final : public Clock {
public:
    SystemClock();
    ~SystemClock() override;

    TimePoint now() const override;
    QCoro::Task<bool> sleep(Duration duration, CancelToken token) override;

private:
    static SleepQueue::Deadline monotonicNow();
    void wakeDue();
    void rearm();

    QTimer m_timer;
    SleepQueue m_sleepers; // declared after the timer: its destructor may still re-arm it
};

} // namespace platform
