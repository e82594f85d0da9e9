/*
 * Opens an X connection, finds the screen it names, and reads the monitor layout through RandR
 * 1.5, falling back to the whole root window. Each query sends a request and waits for its reply
 * inside an XcbReply, which frees the reply. A failed request gives a null reply, and the query
 * turns that into an empty result. queryMonitors checks the connection's error state before and
 * after its requests, so a server lost mid-query gives ConnectionFailed rather than a short list.
 */
#include "Platform/Display/XcbConnection.h"

#include "Platform/Display/DisplayLayout.h"

#include <xcb/randr.h>

#include <algorithm>
#include <cstring>

namespace platform {

Expected<XcbSession, Error> connectXcb()
{
    // xcb_connect fills screenNumber with the screen part of $DISPLAY, for example 1 for ":0.1".
    int screenNumber = 0;
    XcbSession session;
    session.connection = XcbConnection(xcb_connect(nullptr, &screenNumber), &xcb_disconnect);
    // xcb_connect never returns null; failures show as an error state on the connection.
    if (!session.connection || xcb_connection_has_error(session.connection.get()))
        return Unexpected{displayError(display_error::ConnectionFailed,
                                       QStringLiteral("cannot connect to the X server"))};
    // Steps through the setup's roots to the screenNumber-th one; if the list runs out first,
    // it.rem is 0 and the screen is reported missing.
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(session.get()));
    for (int i = 0; it.rem && i < screenNumber; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return Unexpected{displayError(display_error::ConnectionFailed,
                                       QStringLiteral("the X server has no such screen"))};
    // The screen points into the setup owned by the connection, so it is valid only while
    // session.connection stays open.
    session.screen = it.data;
    return session;
}

xcb_atom_t internAtom(xcb_connection_t *c, const char *name, bool onlyIfExists)
{
    // With onlyIfExists set, an unknown name gives XCB_ATOM_NONE instead of creating the atom.
    const auto cookie = xcb_intern_atom(c, static_cast<uint8_t>(onlyIfExists),
                                        static_cast<uint16_t>(std::strlen(name)), name);
    const XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
    // A failed request also gives XCB_ATOM_NONE, so callers cannot tell it apart from a missing
    // atom.
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

namespace {

QByteArray atomName(xcb_connection_t *c, xcb_atom_t atom)
{
    if (atom == XCB_ATOM_NONE)
        return {};
    const XcbReply<xcb_get_atom_name_reply_t> reply(
        xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
    if (!reply)
        return {};
    // The name text is not NUL-terminated, so its length is taken from the reply.
    return QByteArray(xcb_get_atom_name_name(reply.get()),
                      xcb_get_atom_name_name_length(reply.get()));
}

} // namespace

Expected<std::vector<XcbMonitor>, Error> queryMonitors(xcb_connection_t *c, xcb_window_t root)
{
    if (xcb_connection_has_error(c))
        return Unexpected{displayError(display_error::ConnectionFailed,
                                       QStringLiteral("the X server connection was lost"))};
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_randr_id);
    bool haveMonitors = false;
    if (ext && ext->present) {
        // Asks for 1.5; the reply carries the version the server supports, and only 1.5 or later
        // has GetMonitors.
        const XcbReply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
            c, xcb_randr_query_version(c, 1, 5), nullptr));
        haveMonitors = version && (version->major_version > 1 ||
                                   (version->major_version == 1 && version->minor_version >= 5));
    }
    std::vector<XcbMonitor> monitors;
    if (haveMonitors) {
        const XcbReply<xcb_randr_get_monitors_reply_t> reply(
            xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
        if (reply) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t *m = it.data;
                if (m->width == 0 || m->height == 0)
                    continue;
                monitors.push_back({atomName(c, m->name), QRect(m->x, m->y, m->width, m->height),
                                    m->primary != 0});
            }
        }
    }
    // This covers a server without RandR 1.5, a failed GetMonitors and a list whose monitors all
    // had zero size. If the root size is also empty because the server is gone, the list stays
    // empty and the check below reports the loss.
    if (monitors.empty()) {
        if (const QSize size = rootSize(c, root); !size.isEmpty())
            monitors.push_back({QByteArray("screen"), QRect(QPoint(0, 0), size), true});
    }
    // A connection lost during the requests above leaves null replies that would otherwise look
    // like an empty monitor list.
    if (xcb_connection_has_error(c))
        return Unexpected{displayError(display_error::ConnectionFailed,
                                       QStringLiteral("the X server connection was lost"))};
    return monitors;
}

QSize rootSize(xcb_connection_t *c, xcb_window_t root)
{
    // Asks the server rather than reading the setup, so a resize after connecting is seen.
    const XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr));
    if (!geometry)
        return {};
    return QSize(geometry->width, geometry->height);
}

} // namespace platform
