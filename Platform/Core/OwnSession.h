#pragma once

#include <QProcess>

#include <unistd.h>

namespace platform {

// Starts `process` in a session of its own: a program started for the user (a browser, a file
// manager) must not share our process group, or a Ctrl+C in the terminal that started us, or
// whatever ends our group, ends it too. Call before start().
inline void startInOwnSession(QProcess &process)
{
    process.setChildProcessModifier([] { ::setsid(); });
}

} // namespace platform
