#pragma once

#include <QtGlobal>

namespace platform {

// X11 scrolls in whole wheel notches (buttons 4-7); the viewer scrolls in pixels. A notch
// counts as 40 pixels: toolkits on X move about three lines, 40-50 pixels, per notch, so 40
// viewer pixels make one notch and what is left over is kept for the next event on the same
// axis. A change of direction drops the leftover. One event yields at most kMaxNotches, so a
// huge distance cannot flood the server.
class ScrollAccumulator {
public:
    static constexpr qint64 kPixelsPerNotch = 40;
    static constexpr int kMaxNotches = 50;

    // Notches to post for `pixels` more on this axis: positive up/left, negative down/right.
    int add(qint64 pixels)
    {
        if (pixels == 0)
            return 0;
        if ((pixels > 0) != (m_remainder > 0) && m_remainder != 0)
            m_remainder = 0;
        const qint64 total = m_remainder + pixels;
        qint64 notches = total / kPixelsPerNotch;
        m_remainder = total - notches * kPixelsPerNotch;
        if (notches > kMaxNotches || notches < -kMaxNotches) {
            notches = notches > 0 ? kMaxNotches : -kMaxNotches;
            m_remainder = 0;
        }
        return static_cast<int>(notches);
    }
    qint64 remainder() const { return m_remainder; }
    void reset() { m_remainder = 0; }

private:
    qint64 m_remainder = 0;
};

} // namespace platform
