/*
 * Paints a plain window, with an optional patch and a blinking ticker square, and logs each
 * pointer and key event with its wall-clock arrival time. The constructor's timer drives the
 * ticker, and paintEvent draws it from the same tickerArea fractions, so both always agree on
 * where it is.
 */
#include "ReceiverWindow.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <chrono>
#include <cstdlib>

namespace {

// Whole microseconds divided by 1000 keep the sub-millisecond part: 1500 µs since the epoch gives
// 1.5 ms.
double wallClockMs()
{
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return double(std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count()) / 1000.0;
}

} // namespace

ReceiverWindow::ReceiverWindow(QRect geometry, QColor colour, std::optional<QRect> patch, QColor patchColour)
    : QWidget(nullptr, Qt::X11BypassWindowManagerHint | Qt::FramelessWindowHint), m_colour(colour),
      m_patch(patch), m_patchColour(patchColour)
{
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setGeometry(geometry);
    // Each tick repaints only the ticker square, scaled from fractions to pixels; on a 1000x500
    // window that is 900,20 sized 20x15.
    QObject::connect(&m_ticker, &QTimer::timeout, this, [this] {
        ++m_ticks;
        const QRectF area = tickerArea();
        update(QRectF(area.x() * width(), area.y() * height(), area.width() * width(), area.height() * height())
                   .toAlignedRect());
    });
}

void ReceiverWindow::setTicking(bool ticking, int intervalMs)
{
    if (ticking)
        m_ticker.start(intervalMs);
    else
        m_ticker.stop();
}

QRectF ReceiverWindow::tickerArea()
{
    return QRectF(0.9, 0.04, 0.02, 0.03);
}

// Keys that produce no text, such as bare modifiers, add nothing here.
QString ReceiverWindow::typedText() const
{
    QString text;
    for (const Key &key : m_keys)
        text += key.text;
    return text;
}

void ReceiverWindow::clearEvents()
{
    m_pointer.clear();
    m_keys.clear();
}

// Tolerance is checked on each axis separately, so a match lies in a square around `near`, not a
// circle.
bool ReceiverWindow::sawPointer(QEvent::Type type, QPoint near, int tolerance) const
{
    for (const Pointer &p : m_pointer) {
        if (p.type == type && std::abs(p.global.x() - near.x()) <= tolerance &&
            std::abs(p.global.y() - near.y()) <= tolerance)
            return true;
    }
    return false;
}

void ReceiverWindow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), m_colour);
    if (m_patch)
        painter.fillRect(*m_patch, m_patchColour);
    // No square is drawn until the first tick; after that, odd ticks paint it white and even ticks
    // black.
    if (m_ticks) {
        const QRectF area = tickerArea();
        painter.fillRect(QRectF(area.x() * width(), area.y() * height(), area.width() * width(), area.height() * height()),
                         m_ticks % 2 ? Qt::white : Qt::black);
    }
}

void ReceiverWindow::mousePressEvent(QMouseEvent *event) { record(event); }
void ReceiverWindow::mouseReleaseEvent(QMouseEvent *event) { record(event); }
void ReceiverWindow::mouseMoveEvent(QMouseEvent *event) { record(event); }

void ReceiverWindow::keyPressEvent(QKeyEvent *event)
{
    m_keys.push_back({event->key(), event->text(), event->modifiers(), wallClockMs()});
}

void ReceiverWindow::record(QMouseEvent *event)
{
    const Pointer pointer{event->type(), event->globalPosition().toPoint(), event->button(), wallClockMs()};
    // Without history, pointer() holds only the newest event.
    if (!m_keepsHistory)
        m_pointer.clear();
    m_pointer.push_back(pointer);
    // The callback runs after the append, so pointer() already contains this event.
    if (m_onPointer)
        m_onPointer(pointer);
}
