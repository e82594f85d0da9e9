#include "Platform/Update/UpdateInstaller.h"

#include "Platform/Core/Completion.h"
#include "Platform/Desktop/Relauncher.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Update/Updater.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

using namespace std::chrono_literals;

constexpr auto TarLimit = 5min;
// As many links as the kernel follows in one path before it gives up (ELOOP).
constexpr int MaxLinksFollowed = 40;

Unexpected<Error> invalidArchive(const QString &why)
{
    return Unexpected{updateError(update_error::InvalidArchive,
                                  QStringLiteral("The update archive is not valid: ") + why)};
}

Unexpected<Error> installFailed(const QString &why)
{
    return Unexpected{updateError(update_error::InstallFailed,
                                  QStringLiteral("The update could not be installed: ") + why)};
}

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

bool isDiskFull(int error) { return error == ENOSPC || error == EDQUOT; }

// A full disk says what the person can do about it, and nothing else went wrong.
Unexpected<Error> diskFull()
{
    return installFailed(QStringLiteral("there is not enough free disk space to unpack it."));
}

// The install's own names beside the folder are only ever its own folders and files: anything
// found at one of them, a link included, is removed itself and never followed.
bool existsHere(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// Removes `name` in the folder `parentFd`: a link or file by unlinking it, a folder with all it
// holds, each step relative to an open folder so that nothing swapped in meanwhile is followed.
bool removeTreeAt(int parentFd, const char *name)
{
    struct stat info {};
    if (::fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(info.st_mode))
        return ::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return ::unlinkat(parentFd, name, 0) == 0; // replaced by a link or file since
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool removed = true;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            removed = removeTreeAt(::dirfd(dir), entry->d_name) && removed;
    }
    ::closedir(dir);
    return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 && removed;
}

bool removeTree(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(QDir::cleanPath(path));
    return removeTreeAt(AT_FDCWD, encoded.constData());
}

// The names an install uses beside the folder it replaces.
struct SwapPaths {
    explicit SwapPaths(const QString &folder)
        : prefix(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()))
    {
        const QFileInfo info(prefix);
        const QString base = info.dir().filePath(QLatin1Char('.') + info.fileName() + QStringLiteral(".update-"));
        staging = base + QStringLiteral("staging");
        ready = base + QStringLiteral("ready");
        journal = base + QStringLiteral("swap");
        old = base + QStringLiteral("old");
    }
    QString prefix;
    QString staging;
    QString ready;
    QString journal;
    QString old;
};

// A tree's identity on disk, which a rename keeps.
std::optional<QByteArray> identity(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return QByteArray::number(qulonglong(info.st_dev)) + ' ' + QByteArray::number(qulonglong(info.st_ino));
}

// Written whole or not at all: to a side file first, then renamed over the journal.
// A new file of its own (whatever was at the side name goes first, a link unfollowed).
bool writeJournal(const QString &journal, const QByteArray &content)
{
    const QByteArray side = QFile::encodeName(journal + QStringLiteral(".new"));
    ::unlink(side.constData());
    const int fd = ::open(side.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == ssize_t(content.size())
                         && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!written) {
        ::unlink(side.constData());
        errno = error;
        return false;
    }
    return std::rename(side.constData(), QFile::encodeName(journal).constData()) == 0;
}

// The journal's first bytes; nothing when a link or anything but a plain file stands there.
QByteArray readJournal(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    QByteArray content(256, Qt::Uninitialized);
    struct stat info {};
    const ssize_t length = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? ::read(fd, content.data(), 256) : -1;
    ::close(fd);
    return length > 0 ? content.left(length) : QByteArray();
}

struct TarRun {
    bool succeeded = false;
    bool diskFull = false; // it said so: its messages are read in the C locale
};

TarRun runTar(const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess tar;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    tar.setProcessEnvironment(environment);
    tar.setProcessChannelMode(QProcess::SeparateChannels);
    tar.setStandardInputFile(QProcess::nullDevice());
    if (!output)
        tar.setStandardOutputFile(QProcess::nullDevice());
    tar.start(QStringLiteral("tar"), arguments);
    if (!tar.waitForStarted())
        return {};
    QByteArray collected;
    QByteArray messages;
    QDeadlineTimer limit(TarLimit);
    while (tar.state() != QProcess::NotRunning) {
        if (limit.hasExpired()) {
            tar.kill();
            tar.waitForFinished();
            return {};
        }
        tar.waitForFinished(1000);
        if (output)
            collected += tar.readAllStandardOutput();
        // Kept to a bound: only whether the disk filled up is read from it.
        messages += tar.readAllStandardError();
        messages = messages.right(64 * 1024);
    }
    if (output)
        *output = collected + tar.readAllStandardOutput();
    messages += tar.readAllStandardError();
    TarRun run;
    run.succeeded = tar.exitStatus() == QProcess::NormalExit && tar.exitCode() == 0;
    // A short write ("Wrote only N of M bytes") is what a disk filling up mid-file gives.
    run.diskFull = !run.succeeded
                   && (messages.contains("No space left on device") || messages.contains("Disk quota exceeded")
                       || messages.contains("Wrote only"));
    return run;
}

// Whether a tree of the sizes in tar's verbose listing ("mode uid/gid size date time name"),
// each entry rounded up to whole blocks, fits in what `folder`'s file system has free.
bool fitsOnDisk(const QByteArray &verboseListing, const QString &folder)
{
    struct statvfs disk {};
    if (::statvfs(QFile::encodeName(folder).constData(), &disk) != 0)
        return true; // nothing known: unpacking finds out
    const quint64 block = disk.f_frsize ? disk.f_frsize : 4096;
    const quint64 available = quint64(disk.f_bavail) * block;
    quint64 needed = 0;
    for (const QByteArray &line : verboseListing.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 3)
            continue;
        bool number = false;
        const quint64 size = fields.at(2).toULongLong(&number);
        needed += (number ? (size + block - 1) / block : 0) * block + block; // the entry's own block
        if (needed > available)
            return false;
    }
    return true;
}

// Follows `parts` from `root` as path resolution would, link by link; false once a step leaves
// `root`, a link is absolute, or too many links were followed. What does not exist is taken as
// written: it cannot lead anywhere else.
bool resolvesInside(const QString &root, QStringList parts, int &linksLeft)
{
    QStringList resolved;
    while (!parts.isEmpty()) {
        const QString part = parts.takeFirst();
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (resolved.isEmpty())
                return false;
            resolved.removeLast();
            continue;
        }
        const QString path = root + QLatin1Char('/') + (resolved.isEmpty() ? part : resolved.join(u'/') + u'/' + part);
        char target[4096];
        const ssize_t length = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
        if (length < 0) {
            resolved.append(part); // a folder, a file or nothing
            continue;
        }
        if (--linksLeft < 0 || length == ssize_t(sizeof target) || target[0] == '/')
            return false;
        parts = QFile::decodeName(QByteArray(target, length)).split(u'/') + parts;
    }
    return true;
}

} // namespace

QByteArray updateSignedMessage(QByteArrayView tag, const QString &version, QByteArrayView archiveSha256)
{
    return tag.toByteArray() + '\n' + version.toUtf8() + '\n'
           + archiveSha256.toByteArray().toHex() + '\n';
}

Expected<void, Error> verifyArchive(const QString &archivePath, const QString &version,
                                    QByteArrayView publicKey, QByteArrayView signature, QByteArrayView tag)
{
    const auto refuse = [&version] {
        return Unexpected{updateError(update_error::SignatureInvalid,
                                      QStringLiteral("The update archive's signature is not valid for version ")
                                          + version + QLatin1Char('.'))};
    };
    QFile file(archivePath);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return refuse();
    if (!crypto::ed25519Verify(publicKey, updateSignedMessage(tag, version, hash.result()), signature))
        return refuse();
    return {};
}

bool isSafeArchiveEntry(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')))
        return false;
    const QStringList parts = name.split(QLatin1Char('/'));
    return !parts.contains(QStringLiteral(".."));
}

bool linksStayInside(const QString &root)
{
    const QString base = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    QDirIterator it(base, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!it.fileInfo().isSymLink())
            continue;
        // The link itself, from the root: its folder is where its target is read from.
        int linksLeft = MaxLinksFollowed;
        if (!resolvesInside(base, path.mid(base.size() + 1).split(u'/'), linksLeft))
            return false;
    }
    return true;
}

Expected<void, Error> installArchiveNow(const QString &archivePath, const QString &prefixPath,
                                        const QString &executable, const QString &marker,
                                        const std::function<void(InstallStep)> &afterStep)
{
    const auto step = [&afterStep](InstallStep done) {
        if (afterStep)
            afterStep(done);
    };
    const SwapPaths paths(prefixPath);
    const QFileInfo prefixInfo(paths.prefix);
    if (!prefixInfo.isDir() || prefixInfo.isSymLink())
        return installFailed(QStringLiteral("the install folder is missing."));
    recoverInterruptedInstall(paths.prefix); // what an earlier attempt left

    QByteArray listing;
    if (!runTar({QStringLiteral("-tzf"), archivePath}, &listing).succeeded)
        return invalidArchive(QStringLiteral("it cannot be listed."));
    for (const QString &name : QString::fromUtf8(listing).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!isSafeArchiveEntry(name))
            return invalidArchive(QStringLiteral("an entry leads out of the install folder."));
    }

    // What the unpacked tree takes, checked against the free space before anything is written;
    // a disk that fills up meanwhile is caught from tar's own words below.
    QByteArray sizes;
    if (!runTar({QStringLiteral("-tvzf"), archivePath, QStringLiteral("--numeric-owner")}, &sizes).succeeded)
        return invalidArchive(QStringLiteral("it cannot be listed."));
    if (!fitsOnDisk(sizes, QFileInfo(paths.prefix).absolutePath()))
        return diskFull();

    if (::mkdir(QFile::encodeName(paths.staging).constData(), 0700) != 0) {
        if (isDiskFull(errno))
            return diskFull();
        return installFailed(QStringLiteral("the staging folder cannot be made."));
    }
    const auto discard = [&paths] { removeTree(paths.staging); };
    const TarRun unpacked = runTar({QStringLiteral("-xzf"), archivePath, QStringLiteral("-C"), paths.staging,
                                    QStringLiteral("--no-same-owner")});
    if (!unpacked.succeeded) {
        discard();
        if (unpacked.diskFull)
            return diskFull();
        return invalidArchive(QStringLiteral("it cannot be unpacked."));
    }
    if (!linksStayInside(paths.staging)) {
        discard();
        return invalidArchive(QStringLiteral("a link leads out of the install folder."));
    }
    const QFileInfo newExecutable(QDir(paths.staging).filePath(executable));
    if (!isSafeArchiveEntry(executable) || !newExecutable.isFile() || !newExecutable.isExecutable()) {
        discard();
        return invalidArchive(QStringLiteral("it lacks the application's executable."));
    }
    // Without its marker the new folder would no longer count as the application's own, and
    // updates, their recovery and launch at login would switch themselves off.
    struct stat markerInfo {};
    if (!isSafeArchiveEntry(marker)
        || ::lstat(QFile::encodeName(QDir(paths.staging).filePath(marker)).constData(), &markerInfo) != 0
        || !S_ISREG(markerInfo.st_mode)) {
        discard();
        return invalidArchive(QStringLiteral("it is not a complete application folder (%1 is missing).").arg(marker));
    }
    QFile::setPermissions(paths.staging, QFile::permissions(paths.prefix));
    step(InstallStep::unpacked);

    if (std::rename(QFile::encodeName(paths.staging).constData(), QFile::encodeName(paths.ready).constData()) != 0) {
        const QString why = errnoText();
        discard();
        return installFailed(why);
    }
    step(InstallStep::ready);

    const auto undo = [&paths] {
        removeTree(paths.ready);
        QFile::remove(paths.journal);
    };
    const auto newTree = identity(paths.ready);
    if (!newTree || !writeJournal(paths.journal, *newTree)) {
        const bool full = isDiskFull(errno);
        undo();
        if (full)
            return diskFull();
        return installFailed(QStringLiteral("the install journal cannot be written."));
    }
    step(InstallStep::journalled);

    if (::renameat2(AT_FDCWD, QFile::encodeName(paths.ready).constData(), AT_FDCWD,
                    QFile::encodeName(paths.prefix).constData(), RENAME_EXCHANGE)
        != 0) {
        const int error = errno;
        undo();
        if (error == EINVAL || error == ENOSYS)
            return installFailed(QStringLiteral("the file system of the install folder cannot swap folders in one step."));
        errno = error;
        return installFailed(errnoText());
    }
    step(InstallStep::swapped);
    // Failing from here on, the new tree is in place: what is left, the next launch removes.
    // Whatever stands at the old tree's name goes first: rename() replaces a link, never follows it.
    removeTree(paths.old);
    std::rename(QFile::encodeName(paths.ready).constData(), QFile::encodeName(paths.old).constData());
    step(InstallStep::setAside);
    QFile::remove(paths.journal);
    step(InstallStep::journalCleared);
    removeTree(paths.old);
    step(InstallStep::done);
    return {};
}

QCoro::Task<Expected<void, Error>> verifyAndInstallArchive(QString archivePath, QString version,
                                                           QByteArray publicKey, QByteArray signature,
                                                           QByteArray signatureTag, QString prefix,
                                                           QString executable, QString marker)
{
    // The worker gets values only and hands its result to the main loop, where the waiter
    // resumes; the completion outlives whichever of the two ends last.
    using Result = Expected<void, Error>;
    auto result = std::make_shared<completion::Completion<Result>>();
    std::thread([=] {
        // Nothing is unpacked before the signature holds.
        Result outcome = verifyArchive(archivePath, version, publicKey, signature, signatureTag);
        if (outcome)
            outcome = installArchiveNow(archivePath, prefix, executable, marker);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [result, outcome = std::move(outcome)] { result->complete(outcome, completion::Resume::Now); },
            Qt::QueuedConnection);
    }).detach();
    co_return co_await result->wait();
}

void recoverInterruptedInstall(const QString &prefix)
{
    // Every name here is the install's own: a link found at one is removed, never followed.
    const SwapPaths paths(prefix);
    removeTree(paths.staging);
    removeTree(paths.journal + QStringLiteral(".new"));
    if (existsHere(paths.journal)) {
        const QByteArray newTree = readJournal(paths.journal);
        if (!newTree.isEmpty() && identity(paths.prefix) == newTree) {
            // Swapped: the tree beside is the old one, on its way out.
            if (existsHere(paths.ready)) {
                removeTree(paths.old);
                std::rename(QFile::encodeName(paths.ready).constData(), QFile::encodeName(paths.old).constData());
            }
        } else {
            // Not swapped yet (or the journal is unreadable, which only happens before): the
            // installed tree was never touched.
            removeTree(paths.ready);
        }
        removeTree(paths.journal);
    } else {
        removeTree(paths.ready);
    }
    removeTree(paths.old);
}

Expected<void, Error> relaunchAfterExit(const QString &executable, const QStringList &arguments,
                                        qint64 waitForPid)
{
    const RelaunchCommand command = relaunchCommand(waitForPid, std::chrono::milliseconds(0), executable, arguments);
    if (!QProcess::startDetached(command.program, command.arguments, QFileInfo(executable).absolutePath()))
        return Unexpected{updateError(update_error::RelaunchFailed,
                                      QStringLiteral("The updated application could not be started."))};
    return {};
}

} // namespace platform
