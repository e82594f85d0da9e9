#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"

#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <optional>

namespace platform {

// The window the user is typing into, as the window mover needs it: its outer frame
// (decorations included) in the global display space, and a way to move and resize it. Setting
// only asks the window manager; the result shows in a later frame() call. Main thread.
class FocusedWindow {
public:
    virtual ~FocusedWindow() = default;

    // None when no window has the focus or it cannot be read.
    virtual std::optional<QRectF> frame() = 0;
    // Moves the frame's top-left corner to `origin`, keeping its size.
    virtual Expected<void, Error> setPosition(QPointF origin) = 0;
    // Resizes the frame, keeping its top-left corner.
    virtual Expected<void, Error> setSize(QSizeF size) = 0;
};

} // namespace platform
