#pragma once

#include "Platform/Display/XcbConnection.h"

#include <QTimer>

#include <cstdint>

// Something to capture: the root window's background redrawn with a new shade on every tick
// of the timer (started by the benchmark at the rate it wants).
class ChangingRoot {
public:
    explicit ChangingRoot(platform::XcbSession &session)
    {
        QObject::connect(&timer, &QTimer::timeout, [this, &session] {
            m_shade = (m_shade + 0x010101) & 0xffffff;
            xcb_change_window_attributes(session.get(), session.root(), XCB_CW_BACK_PIXEL, &m_shade);
            xcb_clear_area(session.get(), 0, session.root(), 0, 0, 0, 0);
            xcb_flush(session.get());
        });
    }

    QTimer timer;

private:
    uint32_t m_shade = 0;
};
