/*
 * Finds the focused top-level window of the X display and moves or resizes it. focused()
 * reconnects when needed, then reads _NET_ACTIVE_WINDOW from the root. If that is unset it takes
 * the input focus and climbs to its client window. It measures the client area in root coordinates
 * and reads the frame extents the window manager publishes. frame, setPosition and setSize each
 * call focused() again, so each acts on the window focused at that moment. setPosition and setSize
 * turn frame-based requests into client values for moveResize. moveResize asks the window manager
 * when it supports _NET_MOVERESIZE_WINDOW and otherwise configures the window directly.
 */
#include "Platform/Display/XcbFocusedWindow.h"

#include "Platform/Display/DisplayLayout.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

// Reads up to 1024 32-bit items; the length argument counts 4-byte units. The reply's value length
// is in bytes, hence the division by 4. A missing property, another format or a type mismatch
// (which returns no value) gives an empty vector.
std::vector<uint32_t> cardinals(xcb_connection_t *c, xcb_window_t window, xcb_atom_t property,
                                xcb_atom_t type)
{
    const XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, property, type, 0, 1024), nullptr));
    if (!reply || reply->format != 32)
        return {};
    const auto *data = static_cast<const uint32_t *>(xcb_get_property_value(reply.get()));
    return std::vector<uint32_t>(data, data + xcb_get_property_value_length(reply.get()) / 4);
}

Error noWindow()
{
    return displayError(display_error::DisplayNotFound, QStringLiteral("no focused window"));
}

bool finite(double v)
{
    // Rejects NaN, infinities and magnitudes of a million or more, so the lround and int
    // conversions below stay in range; 2e6, for example, is refused.
    return std::isfinite(v) && std::abs(v) < 1e6;
}

} // namespace

Expected<void, Error> XcbFocusedWindow::ensureConnected()
{
    // A live connection is reused. A broken one is dropped and replaced, so a restarted server is
    // picked up on the next call.
    if (m_session && !xcb_connection_has_error(m_session->get()))
        return {};
    m_session.reset();
    auto session = connectXcb();
    if (!session)
        return Unexpected{session.error()};
    m_session = std::move(session.value());
    return {};
}

xcb_window_t XcbFocusedWindow::topLevel(xcb_window_t window)
{
    xcb_connection_t *c = m_session->get();
    const xcb_atom_t wmState = internAtom(c, "WM_STATE");
    // Climb to the client window (the one with WM_STATE, which a window manager frames and
    // obeys requests for); without a manager, to the child of the root.
    for (int depth = 0; depth < 64 && window != XCB_NONE; ++depth) {
        // A length of 0 fetches only the type, which is enough to tell whether WM_STATE is set.
        const XcbReply<xcb_get_property_reply_t> state(xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, wmState, XCB_ATOM_ANY, 0, 0), nullptr));
        if (state && state->type != XCB_ATOM_NONE)
            return window;
        const XcbReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree)
            return XCB_NONE;
        // Without WM_STATE the climb stops at a child of the root, such as an unmanaged
        // application window.
        if (tree->parent == m_session->root() || tree->parent == XCB_NONE)
            return window;
        window = tree->parent;
    }
    // After 64 levels without finding either, the climb gives up.
    return XCB_NONE;
}

bool XcbFocusedWindow::wmSupports(xcb_atom_t atom)
{
    // The supported list is read again on every call, so a window manager change is seen.
    const auto supported = cardinals(m_session->get(), m_session->root(),
                                     internAtom(m_session->get(), "_NET_SUPPORTED"), XCB_ATOM_ATOM);
    return std::find(supported.begin(), supported.end(), atom) != supported.end();
}

std::optional<XcbFocusedWindow::Window> XcbFocusedWindow::focused()
{
    if (!ensureConnected())
        return std::nullopt;
    xcb_connection_t *c = m_session->get();
    Window w;
    const auto active = cardinals(c, m_session->root(), internAtom(c, "_NET_ACTIVE_WINDOW"),
                                  XCB_ATOM_WINDOW);
    // A zero entry means no active window, and the input focus is used instead.
    if (!active.empty() && active[0] != XCB_NONE) {
        w.id = active[0];
    } else {
        const XcbReply<xcb_get_input_focus_reply_t> focus(
            xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        // PointerRoot, none or the root itself leaves no window to report.
        if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT ||
            focus->focus == m_session->root())
            return std::nullopt;
        w.id = topLevel(focus->focus);
        if (w.id == XCB_NONE)
            return std::nullopt;
    }
    const XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, w.id), nullptr));
    // Translating the window's (0,0) to the root gives its origin in root coordinates even inside
    // a frame, where geometry x and y would be relative to the parent.
    const XcbReply<xcb_translate_coordinates_reply_t> position(xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, w.id, m_session->root(), 0, 0), nullptr));
    if (!geometry || !position)
        return std::nullopt;
    w.client = QRect(position->dst_x, position->dst_y, geometry->width, geometry->height);
    const auto extents = cardinals(c, w.id, internAtom(c, "_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);
    // Only a complete four-value _NET_FRAME_EXTENTS is used; otherwise the extents keep their
    // defaults.
    if (extents.size() == 4)
        w.extents = {int(extents[0]), int(extents[1]), int(extents[2]), int(extents[3])};
    return w;
}

std::optional<QRectF> XcbFocusedWindow::frame()
{
    const auto w = focused();
    if (!w)
        return std::nullopt;
    // Grows the client rectangle by the extents. A client at 100,50 sized 800x600, with left 2,
    // top 30, right 2 and bottom 2, gives an outer rectangle at 98,20 sized 804x632.
    const QRect outer = w->client.adjusted(-w->extents.left, -w->extents.top, w->extents.right,
                                           w->extents.bottom);
    return QRectF(outer);
}

Expected<void, Error> XcbFocusedWindow::setPosition(QPointF origin)
{
    if (!finite(origin.x()) || !finite(origin.y()))
        return Unexpected{displayError(display_error::InvalidInput,
                                       QStringLiteral("window position is not finite"))};
    const auto w = focused();
    if (!w)
        return Unexpected{noWindow()};
    // The origin is the frame's corner. Adding the left and top extents gives the client position,
    // so with the extents above, (98,20) becomes (100,50).
    const QPoint client(int(std::lround(origin.x())) + w->extents.left,
                        int(std::lround(origin.y())) + w->extents.top);
    return moveResize(*w, client, std::nullopt);
}

Expected<void, Error> XcbFocusedWindow::setSize(QSizeF size)
{
    if (!finite(size.width()) || !finite(size.height()))
        return Unexpected{displayError(display_error::InvalidInput,
                                       QStringLiteral("window size is not finite"))};
    const auto w = focused();
    if (!w)
        return Unexpected{noWindow()};
    // The requested size is the frame's. Subtracting the extents gives the client size, so 804x632
    // becomes 800x600. The result is clamped to at least 1 because X windows cannot have a zero
    // width or height.
    const QSize client(std::max(1, int(std::lround(size.width())) - w->extents.left - w->extents.right),
                       std::max(1, int(std::lround(size.height())) - w->extents.top - w->extents.bottom));
    return moveResize(*w, std::nullopt, client);
}

Expected<void, Error> XcbFocusedWindow::moveResize(const Window &w, std::optional<QPoint> pos,
                                                   std::optional<QSize> size)
{
    xcb_connection_t *c = m_session->get();
    const xcb_atom_t moveResizeAtom = internAtom(c, "_NET_MOVERESIZE_WINDOW");
    if (wmSupports(moveResizeAtom)) {
        // data.l[0]: gravity (static: the client's own corner), which of x, y, width, height
        // are given (bits 8-11), and source indication 2 (a pager-like tool, obeyed at once).
        constexpr uint32_t kStaticGravity = 10;
        // With a position only, flags are 10 | 0x2000 | 0x300 = 0x230A.
        uint32_t flags = kStaticGravity | (2u << 12);
        if (pos)
            flags |= (1u << 8) | (1u << 9);
        if (size)
            flags |= (1u << 10) | (1u << 11);
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = w.id;
        event.type = moveResizeAtom;
        event.data.data32[0] = flags;
        event.data.data32[1] = pos ? uint32_t(pos->x()) : 0;
        event.data.data32[2] = pos ? uint32_t(pos->y()) : 0;
        event.data.data32[3] = size ? uint32_t(size->width()) : 0;
        event.data.data32[4] = size ? uint32_t(size->height()) : 0;
        // The message goes to the root with the substructure masks so that the window manager
        // listening there receives it, rather than the target window.
        xcb_send_event(c, 0, m_session->root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&event));
    } else {
        // Without window manager support, the window is configured directly. The values must
        // follow the mask's bit order (X, Y, WIDTH, HEIGHT), which the order of appending keeps.
        uint16_t mask = 0;
        uint32_t values[4];
        int n = 0;
        if (pos) {
            mask |= XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
            values[n++] = uint32_t(pos->x());
            values[n++] = uint32_t(pos->y());
        }
        if (size) {
            mask |= XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
            values[n++] = uint32_t(size->width());
            values[n++] = uint32_t(size->height());
        }
        xcb_configure_window(c, w.id, mask, values);
    }
    // Requests stay buffered until flushed, and a result of 0 or less means the connection broke.
    // Success only means the request was sent; whether the window actually moved is not checked.
    if (xcb_flush(c) <= 0)
        return Unexpected{displayError(display_error::ConnectionFailed,
                                       QStringLiteral("the X server connection was lost"))};
    return {};
}

} // namespace platform
