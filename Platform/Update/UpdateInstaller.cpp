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
#include <fcntl.h>
#include <sys/stat.h>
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
bool writeJournal(const QString &journal, const QByteArray &content)
{
    const QString side = journal + QStringLiteral(".new");
    QFile file(side);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()
        || !file.flush() || ::fsync(file.handle()) != 0) {
        file.remove();
        return false;
    }
    file.close();
    return std::rename(QFile::encodeName(side).constData(), QFile::encodeName(journal).constData()) == 0;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(256) : QByteArray();
}

bool runTar(const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess tar;
    tar.setProcessChannelMode(QProcess::SeparateChannels);
    tar.setStandardInputFile(QProcess::nullDevice());
    if (!output)
        tar.setStandardOutputFile(QProcess::nullDevice());
    tar.start(QStringLiteral("tar"), arguments);
    if (!tar.waitForStarted())
        return false;
    QByteArray collected;
    QDeadlineTimer limit(TarLimit);
    while (tar.state() != QProcess::NotRunning) {
        if (limit.hasExpired()) {
            tar.kill();
            tar.waitForFinished();
            return false;
        }
        tar.waitForFinished(1000);
        if (output)
            collected += tar.readAllStandardOutput();
        tar.readAllStandardError();
    }
    if (output)
        *output = collected + tar.readAllStandardOutput();
    return tar.exitStatus() == QProcess::NormalExit && tar.exitCode() == 0;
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
                                        const QString &executable,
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
    if (!runTar({QStringLiteral("-tzf"), archivePath}, &listing))
        return invalidArchive(QStringLiteral("it cannot be listed."));
    for (const QString &name : QString::fromUtf8(listing).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!isSafeArchiveEntry(name))
            return invalidArchive(QStringLiteral("an entry leads out of the install folder."));
    }

    if (!QDir().mkdir(paths.staging, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return installFailed(QStringLiteral("the staging folder cannot be made."));
    const auto discard = [&paths] { QDir(paths.staging).removeRecursively(); };
    if (!runTar({QStringLiteral("-xzf"), archivePath, QStringLiteral("-C"), paths.staging,
                 QStringLiteral("--no-same-owner")})) {
        discard();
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
    QFile::setPermissions(paths.staging, QFile::permissions(paths.prefix));
    step(InstallStep::unpacked);

    if (std::rename(QFile::encodeName(paths.staging).constData(), QFile::encodeName(paths.ready).constData()) != 0) {
        const QString why = errnoText();
        discard();
        return installFailed(why);
    }
    step(InstallStep::ready);

    const auto undo = [&paths] {
        QDir(paths.ready).removeRecursively();
        QFile::remove(paths.journal);
    };
    const auto newTree = identity(paths.ready);
    if (!newTree || !writeJournal(paths.journal, *newTree)) {
        undo();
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
    std::rename(QFile::encodeName(paths.ready).constData(), QFile::encodeName(paths.old).constData());
    step(InstallStep::setAside);
    QFile::remove(paths.journal);
    step(InstallStep::journalCleared);
    QDir(paths.old).removeRecursively();
    step(InstallStep::done);
    return {};
}

QCoro::Task<Expected<void, Error>> verifyAndInstallArchive(QString archivePath, QString version,
                                                           QByteArray publicKey, QByteArray signature,
                                                           QByteArray signatureTag, QString prefix,
                                                           QString executable)
{
    // The worker gets values only and hands its result to the main loop, where the waiter
    // resumes; the completion outlives whichever of the two ends last.
    using Result = Expected<void, Error>;
    auto result = std::make_shared<completion::Completion<Result>>();
    std::thread([=] {
        // Nothing is unpacked before the signature holds.
        Result outcome = verifyArchive(archivePath, version, publicKey, signature, signatureTag);
        if (outcome)
            outcome = installArchiveNow(archivePath, prefix, executable);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [result, outcome = std::move(outcome)] { result->complete(outcome, completion::Resume::Now); },
            Qt::QueuedConnection);
    }).detach();
    co_return co_await result->wait();
}

void recoverInterruptedInstall(const QString &prefix)
{
    const SwapPaths paths(prefix);
    QDir(paths.staging).removeRecursively();
    QFile::remove(paths.journal + QStringLiteral(".new"));
    if (QFileInfo::exists(paths.journal)) {
        const QByteArray newTree = readAll(paths.journal);
        if (!newTree.isEmpty() && identity(paths.prefix) == newTree) {
            // Swapped: the tree beside is the old one, on its way out.
            if (QFileInfo::exists(paths.ready))
                std::rename(QFile::encodeName(paths.ready).constData(), QFile::encodeName(paths.old).constData());
        } else {
            // Not swapped yet (or the journal is unreadable, which only happens before): the
            // installed tree was never touched.
            QDir(paths.ready).removeRecursively();
        }
        QFile::remove(paths.journal);
    } else {
        QDir(paths.ready).removeRecursively();
    }
    QDir(paths.old).removeRecursively();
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
