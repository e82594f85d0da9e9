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
