// The real program launcher and install-location check on this machine: programs found on PATH
// and started detached; a read-only mount recognised (a tmpfs in a mount namespace of the test's own).
#include "Platform/Desktop/InstallLocation.h"
#include "Platform/Desktop/ProgramLauncher.h"
#include "Platform/Desktop/XdgUrlOpener.h"
#include "Platform/OAuth/XdgBrowserLauncher.h"
#include "support/Await.h"
#include "support/RealParts.h"
#include "support/ScratchDisk.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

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

// Each way the host starts a program for the user (a settings panel, the file manager, the
// browser) leaves it in a session of its own: a Ctrl+C in the terminal that started the host
// reaches the host's process group, never the user's browser.
TEST(ProgramsStartedForTheUser, RunInASessionOfTheirOwn)
{
    struct Case {
        const char *what;
        std::function<bool(const QString &program)> start;
    };
    const QUrl page(QStringLiteral("http://127.0.0.1:9/page"));
    const Case cases[] = {
        {"program launcher", [](const QString &program) { return DetachedProgramLauncher().launch(program, {}); }},
        {"URL opener", [&](const QString &program) { return vono_test::await(XdgUrlOpener(program).open(page)); }},
        {"browser launcher",
         [&](const QString &program) { return bool(vono_test::await(XdgBrowserLauncher(program).open(page))); }},
    };
    for (const Case &c : cases) {
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        // The started program writes its process group and session (fields 5 and 6 of its stat).
        const QString program = dir.filePath(QStringLiteral("program"));
        const QString mark = dir.filePath(QStringLiteral("ids"));
        QFile script(program);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nset -- $(sed 's/^.*) //' /proc/$$/stat)\necho \"$3 $4\" > \"$0.tmp\"\n"
                     "mv \"$0.tmp\" \"" + mark.toUtf8() + "\"\n");
        script.close();
        ASSERT_EQ(::chmod(program.toLocal8Bit().constData(), 0700), 0);

        ASSERT_TRUE(c.start(program)) << c.what;
        ASSERT_TRUE(test_wait::waitUntil([&] { return QFile::exists(mark); }, 10'000)) << c.what;
        QFile ids(mark);
        ASSERT_TRUE(ids.open(QIODevice::ReadOnly));
        const QList<QByteArray> fields = ids.readAll().trimmed().split(' ');
        ASSERT_EQ(fields.size(), 2) << c.what;
        EXPECT_NE(fields[0].toLongLong(), qint64(::getpgrp())) << c.what << ": in our process group";
        EXPECT_NE(fields[1].toLongLong(), qint64(::getsid(0))) << c.what << ": in our session";
    }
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
