#pragma once

// A real pointer click at a root position, as the X server delivers it (XTest through xdotool):
// what a person's click does, grabs and popups included, in whichever process owns the window.
#include "Waiting.h"

#include "Platform/Display/XcbConnection.h"

#include <QPoint>
#include <QProcess>
#include <QString>

namespace test_pointer {

inline bool click(QPoint at)
{
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                              QStringLiteral("click"), QStringLiteral("1")}) == 0;
}

// True once no client holds the pointer. A popup or menu that closes is hidden in its own process
// at once, but lets go of its grab only when the X server gets to its request, which on a busy
// machine can come after the next click has been sent: that click then goes to the closed popup
// and is lost. Awaited before a click meant for what lies under the pointer once a popup closed.
inline bool waitUntilPointerFree(int timeoutMs = test_wait::WaitMs)
{
    auto session = platform::connectXcb();
    if (!session)
        return false;
    xcb_connection_t *c = session->get();
    return test_wait::waitUntil(
        [&] {
            // Our own grab succeeds only where no other one is held; it is let go of at once.
            const platform::XcbReply<xcb_grab_pointer_reply_t> grab(xcb_grab_pointer_reply(
                c,
                xcb_grab_pointer(c, 0, session->root(), XCB_NONE, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE,
                                 XCB_NONE, XCB_CURRENT_TIME),
                nullptr));
            if (!grab || grab->status != XCB_GRAB_STATUS_SUCCESS)
                return false;
            xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
            // A round trip: the server has let go of ours too before the caller clicks.
            const platform::XcbReply<xcb_get_input_focus_reply_t> synced(
                xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            return synced != nullptr;
        },
        timeoutMs);
}

// A click on what lies under the pointer once no popup holds it.
inline bool clickWhenFree(QPoint at)
{
    return waitUntilPointerFree() && click(at);
}

} // namespace test_pointer
