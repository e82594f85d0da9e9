#pragma once

#include <QString>

#include <optional>

namespace platform {

// Whether an updater may replace the folder an application runs from, and if not, why, in
// words for the person: updates replace a folder whole, so only a folder that is the
// application's alone (it holds `markerName`, which the install puts there), that no package
// manager keeps (dpkg's record of `packageName`, under `dpkgInfoDir`, lists none of it), and
// that the user can replace (the folder and the one it sits in writable) qualifies.
// Reads a few small files; cheap enough for start-up.
struct InstallFolderCheck {
    QString markerName;
    QString packageName;
    QString dpkgInfoDir = QStringLiteral("/var/lib/dpkg/info");
};
// None when the folder may be updated, else the reason it may not.
std::optional<QString> whyNotUpdatable(const QString &folder, const InstallFolderCheck &check);

// Whether the folder is an installed application folder at all (holds the marker).
bool isOwnAppFolder(const QString &folder, const QString &markerName);

} // namespace platform
