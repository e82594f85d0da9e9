#pragma once

#include <QString>
#include <QStringList>

#include <chrono>

namespace platform {

// How a program is started again once this process has gone: a new instance started while
// this one still runs would find it holding the single-instance lock and hand over to it. A
// detached shell, not our child, polls for the process, waits `settle`, then replaces itself
// with the program. The executable and its arguments reach the shell as positional parameters,
// never as script text, so no path needs quoting.
struct RelaunchCommand {
    QString program;       // "/bin/sh"
    QStringList arguments; // for QProcess::startDetached
};

RelaunchCommand relaunchCommand(qint64 waitForPid, std::chrono::milliseconds settle, const QString &executable,
                                const QStringList &arguments = {});

} // namespace platform
