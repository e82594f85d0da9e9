#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"

#include <QPointF>
#include <QtGlobal>

#include <optional>

namespace platform {

enum class MouseButton { Left, Right, Center };

// Posts the viewer's input as if it came from local devices. Points are in the global display
// space (root-window pixels on X11, see DisplayInfo), posted where they say with no further
// lookup. Every call either posts or reports why it did not (non-finite coordinates, unknown key
// codes, a lost connection); none throws. Main thread.
class InputPoster {
public:
    virtual ~InputPoster() = default;

    // A move; with `dragging` set it is a drag with that button held (which X expresses by the
    // button simply staying down). Coordinates beyond the desktop are clamped to its edge.
    virtual Expected<void, Error> moveMouse(QPointF at, std::optional<MouseButton> dragging) = 0;
    virtual Expected<void, Error> mouseButton(QPointF at, MouseButton button, bool down) = 0;
    // Pixel distances, positive up and left as the viewer's wheel reports them.
    virtual Expected<void, Error> scroll(qint32 dxPixels, qint32 dyPixels) = 0;
    // A macOS virtual key code with the event's CGEventFlags. For a press, the modifiers the
    // flags name are held for exactly this event (see planModifiers); a release is posted as
    // it is.
    virtual Expected<void, Error> key(quint16 macKeyCode, bool down, quint64 flags) = 0;
    // A character that may be missing from the host's keymap (é, €, 日).
    virtual Expected<void, Error> character(char32_t unicode, bool down) = 0;
};

} // namespace platform
