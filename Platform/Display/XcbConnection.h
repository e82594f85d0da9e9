#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"

#include <QByteArray>
#include <QRect>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace platform {

using XcbConnection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

// Replies and events come from malloc; they go back with free().
struct XcbFree {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, XcbFree>;

// A connection to $DISPLAY and its default screen's root window.
struct XcbSession {
    XcbConnection connection{nullptr, &xcb_disconnect};
    xcb_screen_t *screen = nullptr; // owned by the connection's setup
    xcb_window_t root() const { return screen ? screen->root : XCB_NONE; }
    xcb_connection_t *get() const { return connection.get(); }
};

// Connects to $DISPLAY; a missing or unreachable server is an error.
Expected<XcbSession, Error> connectXcb();

// One RandR 1.5 monitor in root-window pixels.
struct XcbMonitor {
    QByteArray name; // may be empty when the name atom has no text
    QRect rect;      // root-window pixels
    bool primary = false;
};

// The active monitors in the server's order. Without RandR 1.5 the whole root window counts as
// one monitor named after the screen, so capture and input still work on older servers.
Expected<std::vector<XcbMonitor>, Error> queryMonitors(xcb_connection_t *c, xcb_window_t root);

// The root window's current size: the screen, which RandR may resize while a connection is
// open (the setup's size stays what it was at connection time). Empty when the server is gone.
QSize rootSize(xcb_connection_t *c, xcb_window_t root);

xcb_atom_t internAtom(xcb_connection_t *c, const char *name, bool onlyIfExists = false);

} // namespace platform
