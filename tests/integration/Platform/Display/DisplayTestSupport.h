#pragma once

#include "Platform/Display/XcbConnection.h"
#include "tests/support/Waiting.h"

#include <QColor>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QPalette>
#include <QProcess>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>

namespace display_test {

using test_wait::waitUntil;

inline QScreen *screenAt(QPoint point)
{
    return QGuiApplication::screenAt(point);
}

// Gives `window` the server's input focus directly: a request through the window manager can
// be turned down by its focus-stealing prevention on a loaded machine.
inline void focusWindow(WId window)
{
    auto session = platform::connectXcb();
    if (!session)
        return;
    xcb_set_input_focus(session->get(), XCB_INPUT_FOCUS_PARENT, xcb_window_t(window),
                        XCB_CURRENT_TIME);
    xcb_flush(session->get());
}

// True once the server's input focus is on `window`.
inline bool hasInputFocus(WId window)
{
    auto session = platform::connectXcb();
    if (!session)
        return false;
    const platform::XcbReply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(session->get(), xcb_get_input_focus(session->get()), nullptr));
    return focus && focus->focus == xcb_window_t(window);
}

namespace detail {
inline xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    const platform::XcbReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The window a root property of type WINDOW names; none when it is not set.
inline xcb_window_t rootWindowProperty(xcb_connection_t *c, xcb_window_t root, xcb_atom_t property)
{
    const platform::XcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, property, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (!reply || xcb_get_property_value_length(reply.get()) < int(sizeof(xcb_window_t)))
        return XCB_NONE;
    return *static_cast<const xcb_window_t *>(xcb_get_property_value(reply.get()));
}
} // namespace detail

// Returns once the window manager has handled everything it was sent before: it answers a
// frame-extents request by setting the extents on the window asked about, after whatever was
// queued ahead of it (a window closed elsewhere, and the focus it hands on for it). True at once
// without a manager.
inline bool syncWithWindowManager(xcb_connection_t *c, xcb_window_t root)
{
    if (detail::rootWindowProperty(c, root, detail::atom(c, "_NET_SUPPORTING_WM_CHECK")) == XCB_NONE)
        return true;
    const xcb_atom_t request = detail::atom(c, "_NET_REQUEST_FRAME_EXTENTS");
    const xcb_atom_t extents = detail::atom(c, "_NET_FRAME_EXTENTS");
    const xcb_window_t probe = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = probe;
    message.type = request;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
    xcb_flush(c);
    const bool answered = waitUntil([&] {
        const platform::XcbReply<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(c, xcb_get_property(c, 0, probe, extents, XCB_ATOM_CARDINAL, 0, 4), nullptr));
        return reply && reply->type != XCB_ATOM_NONE;
    });
    xcb_destroy_window(c, probe);
    xcb_flush(c);
    return answered;
}

// Gives `window` (one the manager leaves alone, or not) the keyboard and waits until it holds it
// for good: the server's input focus and Qt's keyboard focus are in it after the window manager
// has caught up with its queue. Focus set while a busy manager still works through an earlier
// change (a window that closed, whose focus it then hands on) is taken away again a moment later,
// and keys typed then go elsewhere.
inline bool giveKeyboardTo(QWidget &window)
{
    auto session = platform::connectXcb();
    if (!session)
        return false;
    xcb_connection_t *c = session->get();
    const auto holds = [&] { return hasInputFocus(window.winId()) && window.hasFocus(); };
    for (int attempt = 0; attempt < 10; ++attempt) {
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, xcb_window_t(window.winId()), XCB_CURRENT_TIME);
        xcb_flush(c);
        window.activateWindow();
        window.setFocus();
        waitUntil(holds, 2'000);
        // Still there once the manager has caught up: nothing it had queued takes it away now.
        if (syncWithWindowManager(c, session->root()) && holds())
            return true;
    }
    return false;
}

// A window that the window manager leaves alone (override-redirect): it sits exactly where it
// is put, with no placement, decoration or focus policy in the way.
inline std::unique_ptr<QWidget> unmanagedWindow(QRect geometry)
{
    auto window = std::make_unique<QWidget>(nullptr, Qt::X11BypassWindowManagerHint |
                                                         Qt::FramelessWindowHint);
    window->setGeometry(geometry);
    return window;
}

// A window in one colour covering the monitor that holds `point`.
inline std::unique_ptr<QWidget> colourWindow(QPoint point, QColor colour)
{
    auto window = unmanagedWindow(screenAt(point)->geometry());
    window->setAutoFillBackground(true);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, colour);
    window->setPalette(palette);
    window->show();
    return window;
}

// Runs a short command (xrandr, ...) and returns its exit code; -1 when it did not finish.
inline int run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10'000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace display_test
