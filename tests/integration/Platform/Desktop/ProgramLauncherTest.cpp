// The real program launcher and install-location check on this machine: programs found on PATH
// and started detached; a read-only mount recognised (a tmpfs in a mount namespace of the test's own).
#include "Platform/Desktop/InstallLocation.h"
#include "Platform/Desktop/ProgramLauncher.h"
#include "support/RealParts.h"
#include "support/ScratchDisk.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using namespace platform;

TEST(DetachedProgramLauncher, FindsProgramsOnThePathAndStartsThemWithoutWaiting)
{
    DetachedProgramLauncher launcher;
    EXPECT_TRUE(launcher.isInstalled(QStringLiteral("sh")));
    EXPECT_FALSE(launcher.isInstalled(QStringLiteral("vono-no-such-program")));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString mark = dir.filePath(QStringLiteral("started"));
    const QString go = dir.filePath(QStringLiteral("go"));
    // Still running when launch() returns: nothing waits for it. It goes on once told to.
    EXPECT_TRUE(launcher.launch(QStringLiteral("sh"),
                                {QStringLiteral("-c"),
                                 QStringLiteral("while [ ! -e \"$1\" ]; do sleep 0.05; done; echo started > \"$0\""), mark,
                                 go}));
    EXPECT_FALSE(QFile::exists(mark));
    QFile(go).open(QIODevice::WriteOnly);
    EXPECT_TRUE(test_wait::waitUntil([&] { return QFile::exists(mark); }));

    EXPECT_FALSE(launcher.launch(QStringLiteral("vono-no-such-program"), {}));
}

TEST(InstallLocation, AReadOnlyMountIsAPlaceUpdatesCannotReplace)
{
    VONO_REQUIRE_REAL_PART(privateMountsEntered(), "root for a mount namespace of the test's own");
    ScratchDisk disk;
    ASSERT_TRUE(disk.isMounted());
    const QString executable = disk.path() + u"/vono-host";
    QFile file(executable);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(installLocationOf(executable), InstallLocation::temporary) << "writable, in the temporary folder";
    ASSERT_TRUE(disk.setReadOnly(true));
    EXPECT_EQ(installLocationOf(executable), InstallLocation::readOnly);
    EXPECT_TRUE(disk.setReadOnly(false));
}
