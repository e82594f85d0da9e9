/*
 * Decides whether the folder a copy runs from may be replaced. whyNotUpdatable makes the path
 * absolute and clean, then applies the marker test, the dpkg test and the write test in that
 * order. It returns the reason from the first that fails, or none.
 */
#include "Platform/Update/InstallFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace platform {

namespace {

// access with W_OK tests the process's real user's permission, on the path in the local file name
// encoding.
bool writable(const QString &path) { return ::access(QFile::encodeName(path).constData(), W_OK) == 0; }

// dpkg keeps, per package, the list of paths it installed: one per line.
bool listedByDpkg(const QString &folder, const InstallFolderCheck &check)
{
    // Matches both "name.list" and the architecture-qualified "name:arch.list".
    const QDir info(check.dpkgInfoDir);
    const QStringList lists =
        info.entryList({check.packageName + QStringLiteral(".list"), check.packageName + QStringLiteral(":*.list")},
                       QDir::Files);
    for (const QString &name : lists) {
        QFile list(info.filePath(name));
        // A list that cannot be opened is skipped, not treated as a match.
        if (!list.open(QIODevice::ReadOnly))
            continue;
        while (!list.atEnd()) {
            const QString path = QString::fromUtf8(list.readLine()).trimmed();
            // The added slash stops "/opt/app" from matching "/opt/application".
            if (path == folder || path.startsWith(folder + QLatin1Char('/')))
                return true;
        }
    }
    return false;
}

} // namespace

bool isOwnAppFolder(const QString &folder, const QString &markerName)
{
    return QFileInfo(QDir(folder).filePath(markerName)).isFile();
}

std::optional<QString> whyNotUpdatable(const QString &folderPath, const InstallFolderCheck &check)
{
    // Cleaned and absolute so it compares with dpkg's paths: "/opt/app/" and "/opt/./app" both
    // become "/opt/app".
    const QString folder = QDir::cleanPath(QFileInfo(folderPath).absoluteFilePath());
    if (!isOwnAppFolder(folder, check.markerName))
        return QStringLiteral("Updates are off: this copy runs from %1, which is not an installed application "
                              "folder (a build folder, for instance).")
            .arg(folder);
    if (listedByDpkg(folder, check))
        return QStringLiteral("Updates come from your package manager, which installed this copy.");
    // Both the folder and the folder that holds it must be writable; either failing gives the same
    // message.
    if (!writable(folder) || !writable(QFileInfo(folder).absolutePath()))
        return QStringLiteral("Updates are off: you cannot replace %1, where this copy is installed.").arg(folder);
    return std::nullopt;
}

} // namespace platform
