/*
 * Checks for programs with a PATH lookup that also accepts an executable path, and starts them
 * detached without waiting for them.
 */
#include "Platform/Desktop/ProgramLauncher.h"

#include <QProcess>
#include <QStandardPaths>

namespace platform {

bool DetachedProgramLauncher::isInstalled(const QString &program) const
{
    return !QStandardPaths::findExecutable(program).isEmpty();
}

bool DetachedProgramLauncher::launch(const QString &program, const QStringList &arguments)
{
    return QProcess::startDetached(program, arguments);
}

} // namespace platform
