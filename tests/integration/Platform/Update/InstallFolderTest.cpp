// The application folder an update replaces: which folders an updater may touch at all, and an
// install killed after each of its steps, found whole (old or new) and tidy at the next launch.
#include "Platform/Update/InstallFolder.h"
#include "Platform/Update/UpdateInstaller.h"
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
    const QString newTree = scratch.filePath(QStringLiteral("tree-2.0"));
    writeTree(newTree, "2.0");
    const QString archive = scratch.filePath(QStringLiteral("2.0.tar.gz"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("tar"), {QStringLiteral("-czf"), archive, QStringLiteral("-C"), newTree,
                                                         QStringLiteral(".")}),
              0);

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
                     {archive, prefix, QStringLiteral("bin/app"), QString::number(step)});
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
        EXPECT_TRUE(installArchiveNow(archive, prefix, QStringLiteral("bin/app"))) << step;
        EXPECT_EQ(readFile(prefix + u"/bin/app"), "#!/bin/sh\necho 2.0\n") << step;
        EXPECT_EQ(entries(root.path()), QStringList{QStringLiteral("vono-host")}) << step;
    }
}
