// desktop-env seen from outside: the exit status is the command's, and whatever it started ends
// with it, however the run ends. Each run gets a TMPDIR of the test's own, so the run's folder,
// and any process still naming it, can be looked for afterwards.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

#include <unistd.h>

namespace {

// A zombie counts as ended: this process cannot reap orphans, init does.
bool running(qint64 pid)
{
    // When /proc/<pid>/stat cannot be opened the process is gone or already reaped, so it counts
    // as not running.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The state letter sits two bytes after the last ')', because the command name in parentheses
    // may itself hold ')' or spaces; for "42 (a) b) S 1 …" the letter found is 'S'.
    const auto end = line.lastIndexOf(')');
    return end >= 0 && line.size() > end + 2 && line.at(end + 2) != 'Z';
}

QByteArray startTimeOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    // The split starts at the state field, which is stat field 3, so index 19 is field 22, the
    // start time in clock ticks since boot; a short or unreadable line gives an empty result.
    const auto fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 19 ? fields.at(19) : QByteArray();
}

// Running processes whose command line mentions `path`.
QStringList processesNaming(const QString &path)
{
    QStringList found;
    // Compared as raw local 8-bit bytes, as /proc/<pid>/cmdline holds them.
    const QByteArray needle = QFile::encodeName(path);
    const auto entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isPid = false;
        // Entries such as "self" or "sys" fail the number parse and are skipped.
        const qint64 pid = entry.toLongLong(&isPid);
        // This test process and zombies are left out, so only live processes other than the test
        // are reported.
        if (!isPid || pid == QCoreApplication::applicationPid() || !running(pid))
            continue;
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(entry));
        // A process that exits between listing and open just fails to open and is skipped.
        if (commandLine.open(QIODevice::ReadOnly) && commandLine.readAll().contains(needle))
            found << entry;
    }
    return found;
}

const QStringList kEverything = {QStringLiteral("--display"), QStringLiteral("dual"),
                                 QStringLiteral("--keyring"), QStringLiteral("--tray"),
                                 QStringLiteral("--wm"), QStringLiteral("--a11y")};

// Prints the pids of desktop-env's children (the helpers and the command's shell itself).
const QString kListStarted = QStringLiteral("ps -o pid= --ppid \"$PPID\"; ");

class DesktopEnvLifecycle : public ::testing::Test {
protected:
    // The environment must be set before start(): TMPDIR points the run's folder into m_tmp, and
    // m_extraPath goes in front of PATH so its programs are found first; everything after "--" is
    // the command, run as sh -c script.
    void start(const QStringList &options, const QString &script)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), m_tmp.path());
        if (!m_extraPath.isEmpty())
            environment.insert(QStringLiteral("PATH"),
                               m_extraPath + u':' + environment.value(QStringLiteral("PATH")));
        m_run.setProcessEnvironment(environment);
        m_run.start(QStringLiteral(DESKTOP_ENV),
                    options + QStringList{QStringLiteral("--"), QStringLiteral("sh"),
                                          QStringLiteral("-c"), script});
    }

    // Collects the pids the script prints, up to its "ready" line.
    void readPidsUntilReady()
    {
        for (;;) {
            while (!m_run.canReadLine()) {
                // Each wait allows 60 s; on timeout the pids read so far stay in m_pids for the
                // later checks.
                if (!m_run.waitForReadyRead(60000)) {
                    ADD_FAILURE() << "no ready line; stderr: "
                                  << m_run.readAllStandardError().toStdString();
                    return;
                }
            }
            const QByteArray line = m_run.readLine().trimmed();
            if (line == "ready")
                return;
            // ps pads its pids with spaces, which trimmed() removes; a line that is not a number
            // adds 0.
            m_pids << line.toLongLong();
        }
    }

    // The exit code only means something for a normal exit, hence the status check; stderr is read
    // only after the process has finished.
    int finish()
    {
        EXPECT_TRUE(m_run.waitForFinished(60000));
        EXPECT_EQ(m_run.exitStatus(), QProcess::NormalExit);
        m_stderr = QString::fromUtf8(m_run.readAllStandardError());
        return m_run.exitCode();
    }

    // Three checks: each collected pid has ended, no process names the run's TMPDIR, and that
    // folder is empty apart from "bin" and the names in keep.
    void expectNothingLeft(const QStringList &keep = {})
    {
        for (const qint64 pid : std::as_const(m_pids))
            EXPECT_FALSE(running(pid)) << "pid " << pid << " still runs";
        // gtest evaluates the streamed message only on failure, so the second scan runs only to
        // report what was found.
        EXPECT_TRUE(processesNaming(m_tmp.path()).isEmpty())
            << processesNaming(m_tmp.path()).join(u' ').toStdString();
        QStringList left = QDir(m_tmp.path()).entryList(QDir::AllEntries | QDir::Hidden
                                                        | QDir::NoDotAndDotDot);
        left.removeAll(QStringLiteral("bin"));
        for (const QString &name : keep)
            left.removeAll(name);
        EXPECT_TRUE(left.isEmpty()) << left.join(u' ').toStdString();
    }

    // Its path is the run's TMPDIR.
    QTemporaryDir m_tmp;
    QString m_extraPath;
    QProcess m_run;
    QList<qint64> m_pids;
    QString m_stderr;
};

TEST_F(DesktopEnvLifecycle, ExitStatusIsTheCommandsAndEverythingEnds)
{
    // The script lists desktop-env's children, then prints "ready", then exits 3, which
    // desktop-env must hand back.
    start(kEverything, kListStarted + QStringLiteral("echo ready; exit 3"));
    readPidsUntilReady();
    EXPECT_EQ(finish(), 3) << m_stderr.toStdString();
    EXPECT_GE(m_pids.size(), 6) << "five helpers and the command";
    expectNothingLeft();
}

TEST_F(DesktopEnvLifecycle, CrashedCommandStillCleansUp)
{
    // The shell kills itself with SIGSEGV; the expected code is 128 + 11 = 139.
    start(kEverything, kListStarted + QStringLiteral("echo ready; kill -SEGV $$"));
    readPidsUntilReady();
    EXPECT_EQ(finish(), 128 + SIGSEGV);
    expectNothingLeft();
}

TEST_F(DesktopEnvLifecycle, TerminatedRunStopsTheCommandAndHelpers)
{
    // exec turns the listed shell pid into sleep's, so terminating desktop-env must also end
    // sleep; the expected code is 128 + 15 = 143.
    start(kEverything, kListStarted + QStringLiteral("echo ready; exec sleep 600"));
    readPidsUntilReady();
    m_run.terminate();
    EXPECT_EQ(finish(), 128 + SIGTERM);
    expectNothingLeft();
}

TEST_F(DesktopEnvLifecycle, ProcessesTheCommandLeavesBehindAreStopped)
{
    // The backgrounded sleep's pid is printed via $! and added to the list, so it must be gone
    // even though the shell exited 0.
    start({QStringLiteral("--keyring")},
          kListStarted + QStringLiteral("sleep 600 & echo $!; echo ready; exit 0"));
    readPidsUntilReady();
    EXPECT_EQ(finish(), 0) << m_stderr.toStdString();
    expectNothingLeft();
}

TEST_F(DesktopEnvLifecycle, FailedSetupStopsWhatAlreadyRuns)
{
    // An Xvfb that cannot start, found first on PATH; the session bus is already up by then.
    const QString bin = m_tmp.filePath(QStringLiteral("bin"));
    // The fake program goes in m_tmp/bin, which expectNothingLeft excuses, and it must be
    // executable by its owner to be found on PATH.
    ASSERT_TRUE(QDir().mkpath(bin));
    QFile fake(bin + QStringLiteral("/Xvfb"));
    ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
    fake.write("#!/bin/sh\necho 'fake Xvfb refuses to start' >&2\nexit 1\n");
    fake.close();
    fake.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_extraPath = bin;

    start({QStringLiteral("--display"), QStringLiteral("single"), QStringLiteral("--keyring")},
          QStringLiteral("echo the command ran"));
    // 125 marks desktop-env's own failure; an empty stdout shows the command never ran.
    EXPECT_EQ(finish(), 125);
    EXPECT_TRUE(m_stderr.contains(QStringLiteral("Xvfb exited while starting")))
        << m_stderr.toStdString();
    EXPECT_TRUE(m_stderr.contains(QStringLiteral("fake Xvfb refuses to start")));
    EXPECT_TRUE(m_run.readAllStandardOutput().isEmpty());
    expectNothingLeft();
}

TEST_F(DesktopEnvLifecycle, UsageErrorsExit125)
{
    // "triple" is not one of the display values used elsewhere, so option parsing fails before
    // anything starts.
    start({QStringLiteral("--display"), QStringLiteral("triple")}, QStringLiteral("true"));
    EXPECT_EQ(finish(), 125);
    EXPECT_TRUE(m_stderr.contains(QStringLiteral("--display"))) << m_stderr.toStdString();
    expectNothingLeft();
}

// A run killed outright (ctest's timeout) leaves its folder; the next run removes it, but
// never the folder of a run that is still going.
TEST_F(DesktopEnvLifecycle, FoldersOfDeadRunsAreSweptAndLiveOnesKept)
{
    // Builds a folder shaped like a run's: a home folder and an owner file holding "pid
    // starttime".
    const auto makeRun = [&](const QString &name, const QByteArray &owner) {
        ASSERT_TRUE(QDir(m_tmp.path()).mkpath(name + QStringLiteral("/home")));
        QFile file(m_tmp.filePath(name + QStringLiteral("/owner")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(owner);
    };
    const qint64 self = QCoreApplication::applicationPid();
    // This process's real pid and start time describe a process that is still alive.
    makeRun(QStringLiteral("desktop-env.live0001"),
            QByteArray::number(self) + ' ' + startTimeOf(self) + '\n');
    // Our own pid but another start time: the pid was reused, the run is gone.
    makeRun(QStringLiteral("desktop-env.dead0001"), QByteArray::number(self) + " 1\n");
    // No Linux process can have a pid this large, so the owner is certainly gone.
    makeRun(QStringLiteral("desktop-env.dead0002"), "2147483646 1\n");

    // The sweep happens during this otherwise empty run.
    start({}, QStringLiteral("true"));
    EXPECT_EQ(finish(), 0) << m_stderr.toStdString();
    EXPECT_TRUE(QFileInfo::exists(m_tmp.filePath(QStringLiteral("desktop-env.live0001/home"))));
    // The live folder is exempted; both dead folders must have been removed.
    expectNothingLeft({QStringLiteral("desktop-env.live0001")});
}

} // namespace
