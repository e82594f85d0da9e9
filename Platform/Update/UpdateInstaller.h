#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>

namespace platform {

// Installing a downloaded update archive (a gzip-compressed tar of the whole application
// folder, its entries relative to it) into a self-installed application's own folder.
//
// The swap leaves, beside the folder `<dir>/<name>`, only names of its own: `.<name>.update-staging`
// (being unpacked), `.<name>.update-ready` (complete, checked), `.<name>.update-swap` (the journal:
// which tree is the new one) and `.<name>.update-old` (the replaced tree, being removed). The folder
// itself is replaced in one exchange, so it always holds one whole tree, and whatever step a
// killed process stopped at, recoverInterruptedInstall() finishes or undoes it.

// What the update's signature covers: the product's tag (a line of its own, given by the
// application), then the version the feed offers with the archive's SHA-256.
QByteArray updateSignedMessage(QByteArrayView tag, const QString &version, QByteArrayView archiveSha256);

// Checks the archive file's Ed25519 signature for `version` against the raw 32-byte public key.
// update_error::SignatureInvalid when it does not match or the file cannot be read. Reads the
// whole file: call it off the main thread.
Expected<void, Error> verifyArchive(const QString &archivePath, const QString &version,
                                    QByteArrayView publicKey, QByteArrayView signature, QByteArrayView tag);

// Whether a name listed in an archive stays inside the folder it is unpacked into: not
// absolute, no ".." part.
bool isSafeArchiveEntry(const QString &name);

// Whether every symbolic link under `root`, followed as the system would (through every link on
// its way, whole path), ends inside `root`. Absolute targets, loops and any step above `root`
// count as leading out.
bool linksStayInside(const QString &root);

// The steps of an install, in order; a test stops the process after each.
enum class InstallStep { unpacked, ready, journalled, swapped, setAside, journalCleared, done };

// Unpacks a verified archive into a staging folder beside `prefix` (same file system), refusing it
// before unpacking when an entry is absolute or has a ".." part, and after unpacking when a link
// leads out of the tree (see linksStayInside), `executable` (relative to the prefix) is missing
// or not executable, or the folder's `marker` file is missing (the tree is not a whole
// application folder). Then exchanges the new tree with `prefix` in one step and removes the old
// one. A file system that cannot exchange two folders at once is refused rather than leaving a
// moment without a folder; a disk that fills up says so. On any failure the installed tree is
// left as it was (update_error::InvalidArchive or InstallFailed). Blocks on tar and the disk: a
// worker's work.
Expected<void, Error> installArchiveNow(const QString &archivePath, const QString &prefix,
                                        const QString &executable, const QString &marker,
                                        const std::function<void(InstallStep)> &afterStep = {});

// Verification and installation on a worker thread; resumes on the caller's thread. The
// arguments are values: nothing of the caller is touched from the worker.
QCoro::Task<Expected<void, Error>> verifyAndInstallArchive(QString archivePath, QString version,
                                                           QByteArray publicKey, QByteArray signature,
                                                           QByteArray signatureTag, QString prefix,
                                                           QString executable, QString marker);

// Finishes a swap whose journal shows the new tree in place, or undoes one that had not got
// there, and removes every leftover beside `prefix`: a link planted at one of the install's
// names is removed itself, its target untouched. Run at launch, before anything reads the
// folder; quick unless an old tree is left to delete.
void recoverInterruptedInstall(const QString &prefix);

// Starts `executable` with `arguments` once the process `waitForPid` has exited (the running
// application, which must quit next, so that the new one does not find it still holding its
// single-instance lock). update_error::RelaunchFailed when the helper cannot start.
Expected<void, Error> relaunchAfterExit(const QString &executable, const QStringList &arguments,
                                        qint64 waitForPid);

} // namespace platform
