#pragma once

#include <QColor>
#include <QEvent>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

// A window of the test's own covering one monitor in one known colour (with an optional patch of
// a second colour), left alone by the window manager, that records the pointer and key events the
// X server delivers to it. Arrival times are wall-clock milliseconds taken when the event reaches
// the widget in the main loop, comparable with a browser's performance.timeOrigin + now().
class ReceiverWindow : public QWidget {
public:
    struct Pointer {
        QEvent::Type type;
        QPoint global;
        Qt::MouseButton button;
        double arrivedMs;
    };
    struct Key {
        int key;
        QString text;
        Qt::KeyboardModifiers modifiers;
        double arrivedMs;
    };

    // `patch` is in the window's own coordinates.
    ReceiverWindow(QRect geometry, QColor colour, std::optional<QRect> patch = std::nullopt,
                   QColor patchColour = {});

    const std::vector<Pointer> &pointer() const { return m_pointer; }
    const std::vector<Key> &keys() const { return m_keys; }
    QString typedText() const;
    void clearEvents();
    // Called for every pointer event as it arrives, after it is recorded.
    void setOnPointer(std::function<void(const Pointer &)> callback) { m_onPointer = std::move(callback); }
    // Only the last event is kept in pointer() while false; for long runs that use the callback.
    void setKeepsPointerHistory(bool keeps) { m_keepsHistory = keeps; }

    bool sawPointer(QEvent::Type type, QPoint near, int tolerance) const;

    // A small square near the top right corner that changes every `intervalMs` while on, as a
    // clock or a blinking cursor keeps a real desktop changing. The rest stays as it is.
    void setTicking(bool ticking, int intervalMs = 100);
    static QRectF tickerArea(); // in fractions of the window

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void record(QMouseEvent *event);

    QColor m_colour;
    std::optional<QRect> m_patch;
    QColor m_patchColour;
    std::vector<Pointer> m_pointer;
    std::vector<Key> m_keys;
    std::function<void(const Pointer &)> m_onPointer;
    bool m_keepsHistory = true;
    QTimer m_ticker;
    int m_ticks = 0;
};
