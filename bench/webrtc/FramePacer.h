#pragma once

#include "ScreenPainter.h"

#include "Platform/WebRTC/RTCMediaSource.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>

// Paints and pushes frames at a fixed rate into whichever video source is current, on the main
// thread, as the capture service forwards frames there. Frames are due at start + n / fps, so
// timer slack does not add up into a lower rate. Main thread only.
class FramePacer : public QObject {
    Q_OBJECT

public:
    FramePacer(ScreenPainter &painter, int fps);

    void setSource(std::shared_ptr<platform::RTCVideoSource> source) { m_source = std::move(source); }
    void start();

    struct Counters {
        std::int64_t frames = 0;
        std::int64_t missed = 0; // due times passed while the main loop was busy: frames not made
        std::chrono::nanoseconds paintCpu{0}; // this thread's CPU time painting
        std::chrono::nanoseconds pushCpu{0};  // this thread's CPU time in RTCVideoSource::capture()
    };
    Counters counters() const { return m_counters; }

private:
    void tick();

    ScreenPainter &m_painter;
    int m_fps;
    std::shared_ptr<platform::RTCVideoSource> m_source;
    QTimer m_timer;
    QElapsedTimer m_clock;
    Counters m_counters;
    std::int64_t m_slot = 0; // the grid slot of the next frame; slots a late tick missed are skipped
};
