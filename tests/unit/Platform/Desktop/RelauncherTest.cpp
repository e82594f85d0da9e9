// The relaunch helper run for real: a shell that outlives the process it waits for.
#include "Platform/Desktop/Relauncher.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace platform;
using namespace std::chrono_literals;

TEST(Relauncher, StartsTheProgramOnlyAfterTheProcessIsGoneWithItsArgumentsIntact)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A path and arguments that would break out of any quoting in a script.
    const QString folder = dir.filePath(QStringLiteral("a \"b$c`d\\e'f"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString program = folder + QStringLiteral("/record");
    const QString output = dir.filePath(QStringLiteral("out"));
    QFile script(program);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The recording script writes each argument it receives on its own line to the file named by
    // OUT, so the output shows exactly which arguments arrived.
    script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$OUT\"\n");
    script.close();
    ASSERT_TRUE(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));

    QProcess waitedFor;
    // A long sleep is the process to wait for. Its pid goes to relaunchCommand along with the 100
    // ms duration, the program and arguments that contain shell metacharacters.
    waitedFor.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(waitedFor.waitForStarted());
    const QStringList arguments{QStringLiteral("--one $HOME"), QStringLiteral("`two`;three")};
    const RelaunchCommand command = relaunchCommand(waitedFor.processId(), 100ms, program, arguments);
    QProcess shell;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OUT"), output);
    shell.setProcessEnvironment(environment);
    // Runs only the program and arguments that relaunchCommand returned, with OUT added to the
    // inherited environment so the script can find its output path.
    shell.start(command.program, command.arguments);
    ASSERT_TRUE(shell.waitForStarted());

    // After 600 ms, well past the 100 ms given, the output must still be absent because the sleep
    // is alive. Killing the sleep must then let the shell finish within five seconds.
    QTest::qWait(600);
    EXPECT_FALSE(QFile::exists(output)) << "started while the process still ran";
    waitedFor.kill();
    waitedFor.waitForFinished();
    ASSERT_TRUE(shell.waitForFinished(5'000));
    QFile written(output);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // The file must match the arguments joined by newlines, which shows that the spaces, "$HOME",
    // backticks and ';' reached the program literally.
    EXPECT_EQ(QString::fromUtf8(written.readAll()), arguments.join(u'\n') + u'\n');
}
