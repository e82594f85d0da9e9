#pragma once

#include <QString>

namespace platform {

// Where the executable runs from, as far as updates and the next login care: a place an update
// cannot replace (a read-only mount), or one that goes away (a temporary folder, a build tree
// that the next build or a clean wipes).
enum class InstallLocation { permanent, temporary, buildTree, readOnly };

// Looks at `executablePath` and the folders above it (a CMake cache marks a build tree) and at
// the mount it is on. Reads the file system; a few stat calls.
InstallLocation installLocationOf(const QString &executablePath);

} // namespace platform
