#include "Platform/Update/UpdateInstaller.h"

#include "Platform/Crypto/Crypto.h"
#include "Platform/Desktop/ProcessRunner.h"
#include "Platform/Update/Updater.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace platform {

namespace {

using namespace std::chrono_literals;

constexpr auto TarLimit = 5min;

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

// Every symbolic link must resolve inside the tree (a dangling one may point nowhere else).
bool linksStayInside(const QString &root)
{
    // symLinkTarget() resolves against the path as iterated, so compare with that form.
    const QString absoluteRoot = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (!info.isSymLink())
            continue;
        const QString target = QDir::cleanPath(info.symLinkTarget());
        if (target != absoluteRoot && !target.startsWith(absoluteRoot + QLatin1Char('/')))
            return false;
    }
    return true;
}

// Swaps the two folders in one step where the file system can; else moves the old one aside
// first and back again should the second move fail. Afterwards `staging` holds the old tree.
Expected<void, Error> swapFolders(const QString &staging, const QString &prefix)
{
    const QByteArray from = QFile::encodeName(staging);
    const QByteArray to = QFile::encodeName(prefix);
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS)
        return installFailed(errnoText());
    const QByteArray aside = QFile::encodeName(prefix + QStringLiteral(".update-old"));
    QDir(QFile::decodeName(aside)).removeRecursively();
    if (std::rename(to.constData(), aside.constData()) != 0)
        return installFailed(errnoText());
    if (std::rename(from.constData(), to.constData()) != 0) {
        const QString why = errnoText();
        std::rename(aside.constData(), to.constData());
        return installFailed(why);
    }
    if (std::rename(aside.constData(), from.constData()) != 0)
        QDir(QFile::decodeName(aside)).removeRecursively();
    return {};
}

} // namespace

Expected<void, Error> verifyArchive(const QString &archivePath, QByteArrayView publicKey,
                                    QByteArrayView signature)
{
    QFile file(archivePath);
    const auto refuse = [] {
        return Unexpected{updateError(update_error::SignatureInvalid,
                                      QStringLiteral("The update archive's signature is not valid."))};
    };
    if (!file.open(QIODevice::ReadOnly))
        return refuse();
    // Ed25519 signs the whole message at once: map the file rather than copy it.
    const qint64 size = file.size();
    const uchar *bytes = size > 0 ? file.map(0, size) : nullptr;
    if (!bytes)
        return refuse();
    const bool valid = crypto::ed25519Verify(
        publicKey, QByteArrayView(reinterpret_cast<const char *>(bytes), size), signature);
    file.unmap(const_cast<uchar *>(bytes));
    if (!valid)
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

QCoro::Task<Expected<void, Error>> installArchive(QString archivePath, QString prefix,
                                                  QString executable)
{
    prefix = QDir::cleanPath(QFileInfo(prefix).absoluteFilePath());
    const QFileInfo prefixInfo(prefix);
    if (!prefixInfo.isDir() || prefixInfo.isSymLink())
        co_return installFailed(QStringLiteral("the install folder is missing."));

    // The argument lists are built first: GCC 12 cannot keep an initializer list across co_await.
    QStringList listArguments;
    listArguments << QStringLiteral("-tzf") << archivePath;
    const ProcessOutcome listing =
        co_await runProcess(QStringLiteral("tar"), listArguments, TarLimit, true);
    if (listing.kind != ProcessOutcome::Kind::Finished || listing.exitCode != 0)
        co_return invalidArchive(QStringLiteral("it cannot be listed."));
    const QStringList names = QString::fromUtf8(listing.standardOutput)
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &name : names) {
        if (!isSafeArchiveEntry(name))
            co_return invalidArchive(QStringLiteral("an entry leads out of the install folder."));
    }

    const QString staging = prefixInfo.dir().filePath(QLatin1Char('.') + prefixInfo.fileName()
                                                      + QStringLiteral(".update-staging"));
    QDir(staging).removeRecursively(); // what a failed earlier attempt left
    if (!QDir().mkdir(staging, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        co_return installFailed(QStringLiteral("the staging folder cannot be made."));
    const auto discard = [staging] { QDir(staging).removeRecursively(); };

    QStringList unpackArguments;
    unpackArguments << QStringLiteral("-xzf") << archivePath << QStringLiteral("-C") << staging
                    << QStringLiteral("--no-same-owner");
    const ProcessOutcome unpacking =
        co_await runProcess(QStringLiteral("tar"), unpackArguments, TarLimit, true);
    if (unpacking.kind != ProcessOutcome::Kind::Finished || unpacking.exitCode != 0) {
        discard();
        co_return invalidArchive(QStringLiteral("it cannot be unpacked."));
    }
    if (!linksStayInside(staging)) {
        discard();
        co_return invalidArchive(QStringLiteral("a link leads out of the install folder."));
    }
    const QFileInfo newExecutable(QDir(staging).filePath(executable));
    if (!isSafeArchiveEntry(executable) || !newExecutable.isFile() || !newExecutable.isExecutable()) {
        discard();
        co_return invalidArchive(QStringLiteral("it lacks the application's executable."));
    }
    QFile::setPermissions(staging, QFile::permissions(prefix));

    auto swapped = swapFolders(staging, prefix);
    discard(); // the old tree after a swap, the new one after a failure
    co_return swapped;
}

Expected<void, Error> relaunchAfterExit(const QString &executable, const QStringList &arguments,
                                        qint64 waitForPid)
{
    // tail --pid waits for a process that is not our child; exec keeps the same process.
    QStringList helperArguments{
        QStringLiteral("-c"),
        QStringLiteral("tail --pid=\"$1\" -s 0.2 -f /dev/null; shift; exec \"$@\""),
        QStringLiteral("vono-relaunch"), QString::number(waitForPid), executable};
    helperArguments += arguments;
    if (!QProcess::startDetached(QStringLiteral("/bin/sh"), helperArguments,
                                 QFileInfo(executable).absolutePath()))
        return Unexpected{updateError(update_error::RelaunchFailed,
                                      QStringLiteral("The updated application could not be started."))};
    return {};
}

} // namespace platform
