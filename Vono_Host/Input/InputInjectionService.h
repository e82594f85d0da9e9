#pragma once

#include "Platform/Display/InputPoster.h"

#include <QJsonObject>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <set>

namespace platform {
class DisplayLayout;
class FocusedWindow;
} // namespace platform

namespace vono {

// Turns the viewer's input messages into desktop input on the display that capture streams,
// and moves the focused window to the next display on request. Positions arrive as fractions
// of the streamed picture and land inside the bound display's input bounds (the main display
// while unbound). Nothing is reported to the caller: malformed messages are dropped, and what
// the desktop refuses is lost, as with a local device that fails.
// Main thread only; one message at a time.
class InputInjectionService final : public QObject {
    Q_OBJECT

public:
    // Only the first this many displays of the desktop's list take part in the window mover.
    static constexpr quint32 kMaxMoverDisplays = 16;

    InputInjectionService(platform::InputPoster &poster, platform::DisplayLayout &layout,
                          platform::FocusedWindow &focusedWindow, QObject *parent = nullptr);

    // `event` is the message's "type", `payload` the whole message. Unknown types are ignored.
    void handle(const QString &event, const QJsonObject &payload);

    // Binds input to a display, or unbinds it given none; then releases the ten modifier keys.
    // Bounds that are not a finite, non-empty rectangle give way to the display's own bounds;
    // a display that is gone as well leaves input on the main display. Unbinding first lets go
    // of the buttons and keys the viewer still holds; rebinding keeps them (a drag goes on).
    void setActiveDisplay(std::optional<quint32> displayId, std::optional<QRectF> inputBounds);

    // Lets go of every button and key the viewer holds, and of the ten modifiers: what lost
    // messages would have released, had they come.
    void releaseHeldInput();

    // Places the focused window on the next display at the same relative position, shrunk
    // where it does not fit. False when there is no second display or no readable window.
    bool moveActiveWindowToNextDisplay();

    std::optional<quint32> activeDisplayId() const;
    std::optional<QRectF> activeInputBounds() const;

private:
    struct ActiveDisplayGeometry {
        quint32 displayID = 0;
        QRectF inputBounds;
    };

    void injectMouseMove(const QJsonObject &payload);
    void injectMouseButton(const QJsonObject &payload, bool down);
    void injectScroll(const QJsonObject &payload);
    void injectKey(const QJsonObject &payload, bool down);
    std::optional<QPointF> screenPoint(const QJsonObject &payload);
    void releaseEverythingHeld();

    platform::InputPoster &m_poster;
    platform::DisplayLayout &m_layout;
    platform::FocusedWindow &m_focusedWindow;
    std::optional<ActiveDisplayGeometry> m_activeGeometry;
    std::set<platform::MouseButton> m_heldButtons;
    // Keys other than the ten modifiers that the viewer pressed and has not released: on X a
    // key left down repeats until someone releases it, so unbinding lets go of them.
    std::set<quint16> m_heldKeys;
    // Where the last pointer event went, so buttons still down at unbinding are released there.
    std::optional<QPointF> m_lastPoint;
};

} // namespace vono
