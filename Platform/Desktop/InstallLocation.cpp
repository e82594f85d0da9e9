#include "Platform/Desktop/InstallLocation.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStorageInfo>

namespace platform {

namespace {

bool isUnder(const QString &path, const QString &folder)
{
    if (folder.isEmpty())
        return false;
    const QString clean = QDir::cleanPath(folder);
    return path == clean || path.startsWith(clean == u"/" ? clean : clean + u'/');
}

} // namespace

InstallLocation installLocationOf(const QString &executablePath)
{
    const QFileInfo executable(executablePath);
    const QString path = QDir::cleanPath(executable.absoluteFilePath());
    // First: an image mounted read-only under /tmp is above all one that updates cannot replace.
    const QStorageInfo mount(executable.absolutePath());
    if (executable.exists() && mount.isValid() && mount.isReadOnly())
        return InstallLocation::readOnly;
    // The runtime folder is emptied at logout; AppImages mount themselves under /tmp.
    for (const QString &temporary : {QDir::tempPath(), QStringLiteral("/tmp"), QStringLiteral("/var/tmp"),
                                     QStringLiteral("/dev/shm"), qEnvironmentVariable("XDG_RUNTIME_DIR")}) {
        if (isUnder(path, temporary))
            return InstallLocation::temporary;
    }
    for (QDir folder = executable.absoluteDir();; ) {
        if (folder.exists(QStringLiteral("CMakeCache.txt")))
            return InstallLocation::buildTree;
        if (!folder.cdUp())
            break;
    }
    return InstallLocation::permanent;
}

} // namespace platform
