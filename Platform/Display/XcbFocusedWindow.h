#pragma once

#include "Platform/Display/FocusedWindow.h"
#include "Platform/Display/XcbConnection.h"

namespace platform {

// The focused window over EWMH: `_NET_ACTIVE_WINDOW` when a window manager sets it, else the
// input focus (lifted to its top-level window). Moves go through `_NET_MOVERESIZE_WINDOW` with
// static gravity when the window manager supports it, the frame extents
// (`_NET_FRAME_EXTENTS`) taken off so the outer frame lands where asked; without one, the
// window is configured directly. Connects lazily. Main thread.
class XcbFocusedWindow final : public FocusedWindow {
public:
    std::optional<QRectF> frame() override;
    Expected<void, Error> setPosition(QPointF origin) override;
    Expected<void, Error> setSize(QSizeF size) override;

    struct Extents {
        int left = 0, right = 0, top = 0, bottom = 0;
    };

private:
    struct Window {
        xcb_window_t id = XCB_NONE;
        QRect client; // root pixels, the global display space of X11
        Extents extents;
    };
    Expected<void, Error> ensureConnected();
    std::optional<Window> focused();
    xcb_window_t topLevel(xcb_window_t window);
    bool wmSupports(xcb_atom_t atom);
    Expected<void, Error> moveResize(const Window &w, std::optional<QPoint> clientPos,
                                     std::optional<QSize> clientSize);

    std::optional<XcbSession> m_session;
};

} // namespace platform
