// The application folder an update replaces: which folders an updater may touch at all, an
// install killed after each of its steps, found whole (old or new) and tidy at the next launch,
// links planted at the install's own names, and a disk that fills up.
#include "Platform/Update/InstallFolder.h"
#include "Platform/Update/UpdateInstaller.h"
#include "Platform/Update/Updater.h"
#include "UpdateTestFiles.h"
#include "support/RealParts.h"
#include "support/ScratchDisk.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

using namespace platform;

using update_test::readFile;
using update_test::writeFile;

namespace {

const QString Marker = QStringLiteral("app.folder");

// A whole tree of one version: its program, a file only it has, the marker.
void writeTree(const QString &root, const QByteArray &version)
{
    writeFile(root + u"/bin/app", "#!/bin/sh\necho " + version + "\n", true);
    writeFile(root + u"/share/only-in-" + QString::fromLatin1(version), version);
    writeFile(root + u'/' + Marker, "");
}

// A gzip-compressed tar of `tree`'s contents beside it, as a release archive holds a folder;
// empty when tar failed.
QString archiveOf(const QString &tree)
{
    const QString archive = tree + u".tar.gz";
    return QProcess::execute(QStringLiteral("tar"),
                             {QStringLiteral("-czf"), archive, QStringLiteral("-C"), tree, QStringLiteral(".")})
                   == 0
               ? archive
               : QString();
}

// The same of a whole tree of `version`, written at `tree` first.
QString archiveOf(const QString &tree, const QByteArray &version)
{
    writeTree(tree, version);
    return archiveOf(tree);
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

TEST(InstallFolder, OnlyAnInstalledFolderOfItsOwnThatTheUserMayReplaceIsUpdated)
{
    QTemporaryDir root;
    const QString dpkg = root.filePath(QStringLiteral("dpkg-info"));
    QDir().mkpath(dpkg);
    const InstallFolderCheck check{Marker, QStringLiteral("vono-host"), dpkg};

    // A build tree: no marker.
    const QString build = root.filePath(QStringLiteral("build/app"));
    QDir().mkpath(build);
    writeFile(build + u"/vono-host", "", true);
    const auto fromBuild = whyNotUpdatable(build, check);
    ASSERT_TRUE(fromBuild);
    EXPECT_TRUE(fromBuild->contains(QStringLiteral("not an installed application folder"))) << qPrintable(*fromBuild);

    // Installed by hand, the user's own: updatable.
    const QString installed = root.filePath(QStringLiteral("prefix/lib/vono-host"));
    writeTree(installed, "1.0");
    EXPECT_EQ(whyNotUpdatable(installed, check), std::nullopt);

    // The same folder listed by dpkg (another package's list names nothing of it).
    writeFile(dpkg + u"/other.list", (installed + u"/bin/app\n").toUtf8());
    EXPECT_EQ(whyNotUpdatable(installed, check), std::nullopt);
    writeFile(dpkg + u"/vono-host:amd64.list",
              ("/.\n" + QFileInfo(installed).absolutePath() + u"\n" + installed + u"/bin/app\n").toUtf8());
    EXPECT_EQ(whyNotUpdatable(installed, check),
              QStringLiteral("Updates come from your package manager, which installed this copy."));
}

TEST(InstallFolder, AFolderTheUserCannotReplaceIsNotUpdated)
{
    // Root may write anywhere a mode forbids: only a read-only file system stops it.
    VONO_REQUIRE_REAL_PART(privateMountsEntered() || ::geteuid() != 0,
                           "root for a mount namespace of the test's own, or a user without root");
    std::optional<ScratchDisk> disk;
    QTemporaryDir plain;
    QString folder;
    if (privateMountsEntered()) {
        disk.emplace(1024 * 1024);
        ASSERT_TRUE(disk->isMounted());
        folder = disk->path() + u"/lib/vono-host";
    } else {
        folder = plain.filePath(QStringLiteral("lib/vono-host"));
    }
    writeTree(folder, "1.0");
    const InstallFolderCheck check{Marker, QStringLiteral("vono-host"), plain.filePath(QStringLiteral("no-dpkg"))};
    ASSERT_EQ(whyNotUpdatable(folder, check), std::nullopt);
    if (disk) {
        ASSERT_TRUE(disk->setReadOnly(true));
    } else {
        QFile::setPermissions(QFileInfo(folder).absolutePath(), QFile::ReadOwner | QFile::ExeOwner);
    }
    EXPECT_EQ(whyNotUpdatable(folder, check),
              QStringLiteral("Updates are off: you cannot replace %1, where this copy is installed.").arg(folder));
    if (disk)
        disk->setReadOnly(false);
    else
        QFile::setPermissions(QFileInfo(folder).absolutePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST(InstallFolder, AnInstallKilledAfterAnyStepIsFinishedOrUndoneAtTheNextLaunch)
{
    QTemporaryDir scratch;
    const QString archive = archiveOf(scratch.filePath(QStringLiteral("tree-2.0")), "2.0");
    ASSERT_FALSE(archive.isEmpty());

    struct Case { InstallStep killedAfter; const char *expected; };
    const Case cases[] = {
        {InstallStep::unpacked, "1.0"},      {InstallStep::ready, "1.0"},   {InstallStep::journalled, "1.0"},
        {InstallStep::swapped, "2.0"},       {InstallStep::setAside, "2.0"}, {InstallStep::journalCleared, "2.0"},
        {InstallStep::done, "2.0"},
    };
    for (const Case &c : cases) {
        const int step = int(c.killedAfter);
        QTemporaryDir root;
        const QString prefix = root.filePath(QStringLiteral("vono-host"));
        writeTree(prefix, "1.0");

        QProcess helper;
        helper.start(QStringLiteral(INSTALL_STEP_HELPER),
                     {archive, prefix, QStringLiteral("bin/app"), Marker, QString::number(step)});
        ASSERT_TRUE(helper.waitForFinished(60'000)) << step;
        ASSERT_EQ(helper.exitStatus(), QProcess::CrashExit) << step << ": " << helper.readAllStandardError().constData();
        if (c.killedAfter != InstallStep::done) {
            EXPECT_GT(entries(root.path()).size(), 1) << step << ": something is left to recover";
        }

        recoverInterruptedInstall(prefix);
        const QByteArray version(c.expected);
        EXPECT_EQ(readFile(prefix + u"/bin/app"), "#!/bin/sh\necho " + version + "\n") << step;
        EXPECT_EQ(entries(prefix + u"/share"), QStringList{u"only-in-" + QString::fromLatin1(version)}) << step;
        EXPECT_EQ(entries(root.path()), QStringList{QStringLiteral("vono-host")}) << step;
        // And the next install goes through from there.
        EXPECT_TRUE(installArchiveNow(archive, prefix, QStringLiteral("bin/app"), Marker)) << step;
        EXPECT_EQ(readFile(prefix + u"/bin/app"), "#!/bin/sh\necho 2.0\n") << step;
        EXPECT_EQ(entries(root.path()), QStringList{QStringLiteral("vono-host")}) << step;
    }
}

// The install's own names beside the folder may hold anything an earlier run (or someone else)
// left, a link to another folder or file included: the link goes, its target stays untouched,
// both at launch-time recovery and at the next install.
TEST(InstallFolder, ALinkAtOneOfTheInstallsOwnNamesIsRemovedNeverFollowed)
{
    QTemporaryDir scratch;
    const QString archive = archiveOf(scratch.filePath(QStringLiteral("tree-2.0")), "2.0");
    ASSERT_FALSE(archive.isEmpty());

    const char *names[] = {"staging", "ready", "old", "swap", "swap.new"};
    for (const bool byInstall : {false, true}) {
        for (const char *name : names) {
            const std::string what = std::string(name) + (byInstall ? " at an install" : " at launch");
            QTemporaryDir root;
            const QString prefix = root.filePath(QStringLiteral("vono-host"));
            writeTree(prefix, "1.0");
            // Someone's folder and file, which the link points at.
            const QString victim = root.filePath(QStringLiteral("victim"));
            writeFile(victim + u"/keep", "mine");
            const QString link = root.filePath(QStringLiteral(".vono-host.update-") + QString::fromLatin1(name));
            const QString target = QString::fromLatin1(name).startsWith(u"swap") ? victim + u"/keep" : victim;
            ASSERT_EQ(::symlink(qPrintable(target), qPrintable(link)), 0) << what;

            if (byInstall) {
                const auto installed = installArchiveNow(archive, prefix, QStringLiteral("bin/app"), Marker);
                EXPECT_TRUE(installed) << what << ": " << (installed ? "" : qPrintable(installed.error().description));
            } else {
                recoverInterruptedInstall(prefix);
            }
            EXPECT_EQ(readFile(victim + u"/keep"), "mine") << what;
            EXPECT_EQ(entries(victim), QStringList{QStringLiteral("keep")}) << what;
            EXPECT_EQ(readFile(prefix + u"/bin/app"), "#!/bin/sh\necho " + QByteArray(byInstall ? "2.0" : "1.0") + "\n")
                << what;
            EXPECT_EQ(entries(root.path()), (QStringList{QStringLiteral("victim"), QStringLiteral("vono-host")})) << what;
        }
    }
}

// A disk too small for the new tree: refused as such before anything is unpacked when the
// listing shows it, and from tar's own report when the disk runs out while unpacking (here its
// file slots); either way the installed tree stays whole and nothing is left beside it.
TEST(InstallFolder, AFullDiskIsReportedAsSuchAndTheInstallStaysWhole)
{
    VONO_REQUIRE_REAL_PART(privateMountsEntered(), "root for a mount namespace of the test's own");
    QTemporaryDir scratch;
    struct Case { const char *what; qsizetype bigFileBytes; int smallFiles; };
    const Case cases[] = {
        {"a file larger than the free space", 3 * 1024 * 1024, 0},
        // Empty files: their blocks fit, the disk's 256 inodes do not, so only tar finds out.
        {"more files than the disk has room for", 0, 300},
    };
    for (const Case &c : cases) {
        const QString tree = scratch.filePath(QString::fromLatin1(c.what));
        writeTree(tree, "2.0");
        if (c.bigFileBytes > 0) {
            QByteArray noise(c.bigFileBytes, Qt::Uninitialized);
            for (qsizetype i = 0; i < noise.size(); ++i)
                noise[i] = char((i * 2654435761u) >> 13); // barely compressible
            QFile big(tree + u"/share/big");
            ASSERT_TRUE(big.open(QIODevice::WriteOnly));
            big.write(noise);
        }
        for (int i = 0; i < c.smallFiles; ++i)
            writeFile(tree + u"/share/many/" + QString::number(i), "");
        const QString archive = archiveOf(tree);
        ASSERT_FALSE(archive.isEmpty()) << c.what;

        ScratchDisk disk(2 * 1024 * 1024);
        ASSERT_TRUE(disk.isMounted()) << c.what;
        const QString prefix = disk.path() + u"/vono-host";
        writeTree(prefix, "1.0");

        const auto installed = installArchiveNow(archive, prefix, QStringLiteral("bin/app"), Marker);
        ASSERT_FALSE(installed) << c.what;
        EXPECT_EQ(installed.error().code, update_error::InstallFailed) << c.what;
        EXPECT_EQ(installed.error().description,
                  QStringLiteral("The update could not be installed: there is not enough free disk space to unpack it."))
            << c.what;
        EXPECT_EQ(readFile(prefix + u"/bin/app"), "#!/bin/sh\necho 1.0\n") << c.what;
        EXPECT_EQ(entries(prefix + u"/share"), QStringList{QStringLiteral("only-in-1.0")}) << c.what;
        EXPECT_EQ(entries(disk.path()), QStringList{QStringLiteral("vono-host")}) << c.what;
    }
}
