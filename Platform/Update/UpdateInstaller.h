#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

namespace platform {

// Installing a downloaded update archive (a gzip-compressed tar of the whole install prefix,
// its entries relative to the prefix) into a self-installed application's folder.

// Checks the archive file's Ed25519 signature against the raw 32-byte public key.
// update_error::SignatureInvalid when it does not match or the file cannot be read.
Expected<void, Error> verifyArchive(const QString &archivePath, QByteArrayView publicKey,
                                    QByteArrayView signature);

// Whether a name listed in an archive stays inside the folder it is unpacked into: not
// absolute, no ".." part.
bool isSafeArchiveEntry(const QString &name);

// Unpacks a verified archive into a fresh staging folder beside `prefix` (same file system),
// refusing it before unpacking when an entry is absolute or has a ".." part, and after
// unpacking when a symbolic link leads out of the tree or `executable` (relative to the prefix)
// is missing or not executable. Then swaps the staging folder with `prefix` in one step and
// removes the old tree. On any failure the installed tree is left as it was
// (update_error::InvalidArchive or InstallFailed).
QCoro::Task<Expected<void, Error>> installArchive(QString archivePath, QString prefix,
                                                  QString executable);

// Starts `executable` with `arguments` once the process `waitForPid` has exited (the running
// application, which must quit next, so that the new one does not find it still holding its
// single-instance lock). update_error::RelaunchFailed when the helper cannot start.
Expected<void, Error> relaunchAfterExit(const QString &executable, const QStringList &arguments,
                                        qint64 waitForPid);

} // namespace platform
