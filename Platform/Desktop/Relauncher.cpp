/*
 * Builds the argument list for a detached /bin/sh that waits for a process to exit, sleeps the
 * settle time, then execs the executable with its arguments.
 */
#include "Platform/Desktop/Relauncher.h"

namespace platform {

RelaunchCommand relaunchCommand(qint64 waitForPid, std::chrono::milliseconds settle, const QString &executable,
                                const QStringList &arguments)
{
    // $1 the process to outlive, $2 the settling time in seconds, then the command itself.
    static const QString script =
        QStringLiteral("while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; sleep \"$2\"; shift 2; exec \"$@\"");
    // The delay is given to sleep in seconds with three decimals, so 1500 ms gives "1.500".
    const QString seconds = QString::number(double(settle.count()) / 1000.0, 'f', 3);
    // "relaunch" fills $0, so the pid lands in $1 and the seconds in $2, as the script expects.
    return RelaunchCommand{QStringLiteral("/bin/sh"),
                           QStringList{QStringLiteral("-c"), script, QStringLiteral("relaunch"), QString::number(waitForPid),
                                       seconds, executable} +
                               arguments};
}

} // namespace platform
