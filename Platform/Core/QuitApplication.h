#pragma once

#include <QCoreApplication>
#include <QMetaObject>

namespace platform {

// Ends the application's event loops at the next turn of the main loop, whatever windows are
// open. Qt 6's QCoreApplication::quit() first asks every top-level window to close and gives up
// when one refuses (a window that must stay until its task is done): a Quit the user chose, or
// the exit a relaunch waits for, must not hang on that.
inline void quitApplication()
{
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

} // namespace platform
