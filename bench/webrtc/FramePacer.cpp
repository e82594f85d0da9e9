#include "FramePacer.h"

#include <QDateTime>

#include <algorithm>
#include <ctime>

namespace {

std::chrono::nanoseconds threadCpu()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

} // namespace

FramePacer::FramePacer(ScreenPainter &painter, int fps) : m_painter(painter), m_fps(fps)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &FramePacer::tick);
}

void FramePacer::start()
{
    m_clock.start();
    tick();
}

void FramePacer::tick()
{
    const std::int64_t index = m_slot;
    const auto before = threadCpu();
    // The stamp is taken as the frame is made: glass-to-glass starts here.
    const auto stamp = std::uint32_t(QDateTime::currentMSecsSinceEpoch() & 0xffffffff);
    platform::RTCVideoFrame frame = m_painter.paint(index, stamp);
    frame.timestampNs = m_clock.nsecsElapsed();
    const auto painted = threadCpu();
    if (m_source) {
        m_source->capture(frame);
    }
    ++m_counters.frames;
    m_counters.paintCpu += painted - before;
    m_counters.pushCpu += threadCpu() - painted;

    // Due times on the start's grid; a late tick skips the frames it missed rather than bursting.
    const std::int64_t elapsedNs = m_clock.nsecsElapsed();
    const std::int64_t next = std::max(m_slot + 1, elapsedNs * m_fps / 1'000'000'000 + 1);
    m_counters.missed += next - m_slot - 1;
    m_slot = next;
    const std::int64_t waitMs = (m_slot * 1'000'000'000 / m_fps - elapsedNs) / 1'000'000;
    m_timer.start(int(waitMs));
}
