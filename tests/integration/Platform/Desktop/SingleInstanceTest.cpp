// The single-instance hand-off between real processes over a real local socket.
#include "Platform/Desktop/SingleInstance.h"
#include "support/Await.h"

#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>
#include <qcoro/qcoroprocess.h>

using platform::SingleInstance;
using Role = SingleInstance::Role;

namespace {

// The helpers receive this same name, so this process and the helpers compete for one lock and one
// socket in the temporary directory.
const QString Name = QStringLiteral("com.example.single");

// Runs the helper to its end while this process's event loop keeps serving the socket.
int runHelper(const QString &directory, const QString &mode, const QStringList &arguments = {})
{
    QProcess helper;
    // The helper prints its error descriptions to stderr, so forwarding that channel puts them in
    // the test log.
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The order of directory, Name and mode matches what the helper reads as args[1], args[2] and
    // args[3].
    helper.start(QStringLiteral(SINGLE_INSTANCE_HELPER), QStringList{directory, Name, mode} + arguments);
    if (!helper.waitForStarted(10'000))
        return -1;
    const bool finished = vono_test::await(qCoro(helper).waitForFinished(30'000));
    if (!finished) {
        helper.kill();
        helper.waitForFinished(5'000);
        return -2;
    }
    return helper.exitStatus() == QProcess::NormalExit ? helper.exitCode() : -3;
}

// A helper left running: "ready" read, stopped by its pid at the end.
struct RunningHelper {
    QProcess process;
    RunningHelper(const QString &directory, const QString &mode)
    {
        process.start(QStringLiteral(SINGLE_INSTANCE_HELPER), {directory, Name, mode});
        // Each pass waits up to 10 s. If the helper exits before printing, the loop ends, readLine
        // returns nothing and ready stays false.
        while (process.state() != QProcess::NotRunning && !process.canReadLine())
            process.waitForReadyRead(10'000);
        ready = process.readLine().trimmed() == "ready";
    }
    ~RunningHelper()
    {
        // The hold and lock-only helpers run until killed; waiting afterwards reaps the process
        // before the temporary directory is removed.
        process.kill();
        process.waitForFinished(5'000);
    }
    bool ready = false;
};

} // namespace

TEST(SingleInstance, SecondProcessHandsItsUrlsToTheFirst)
{
    QTemporaryDir dir;
    SingleInstance primary(Name, dir.path());
    ASSERT_EQ(primary.start().value(), Role::Primary);
    // Only the owner may talk to the socket.
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                    | QFile::WriteOther | QFile::ExeOther;
    EXPECT_EQ(QFileInfo(primary.socketPath()).permissions() & others, QFile::Permissions());

    QSignalSpy started(&primary, &SingleInstance::instanceStarted);
    // "--flag" is not a URL and is left out, so the signal should carry only the two URLs, in
    // order, with the %2B escape intact.
    EXPECT_EQ(runHelper(dir.path(), QStringLiteral("forward"),
                        {QStringLiteral("vevezidu://auth/callback?code=a%2Bb&state=s"), QStringLiteral("--flag"),
                         QStringLiteral("vevezidu://open")}),
              0);
    ASSERT_EQ(started.count(), 1);
    EXPECT_EQ(started[0][0].value<QList<QUrl>>(),
              (QList<QUrl>{QUrl(QStringLiteral("vevezidu://auth/callback?code=a%2Bb&state=s")),
                           QUrl(QStringLiteral("vevezidu://open"))}));

    // A plain second launch says so too, with no URLs.
    EXPECT_EQ(runHelper(dir.path(), QStringLiteral("forward")), 0);
    ASSERT_EQ(started.count(), 2);
    EXPECT_TRUE(started[1][0].value<QList<QUrl>>().isEmpty());
}

TEST(SingleInstance, TakesOverWhatACrashedPrimaryLeft)
{
    QTemporaryDir dir;
    // The crash mode listens and then calls _exit, so it returns 0 but leaves its lock file and
    // socket file behind.
    ASSERT_EQ(runHelper(dir.path(), QStringLiteral("crash")), 0);
    // This instance is only asked for its paths; it claims nothing.
    SingleInstance leftovers(Name, dir.path());
    ASSERT_TRUE(QFileInfo::exists(leftovers.lockPath()));
    ASSERT_TRUE(QFileInfo::exists(leftovers.socketPath()));

    SingleInstance primary(Name, dir.path());
    // Primary despite the leftover files: no live process holds the stale lock.
    ASSERT_EQ(primary.start().value(), Role::Primary);
    QSignalSpy started(&primary, &SingleInstance::instanceStarted);
    EXPECT_EQ(runHelper(dir.path(), QStringLiteral("forward"), {QStringLiteral("vevezidu://x")}), 0);
    EXPECT_EQ(started.count(), 1);
}

TEST(SingleInstance, ForwardsToAPrimaryElsewhereAndFailsWhenNoneAnswers)
{
    QTemporaryDir dir;
    {
        RunningHelper holder(dir.path(), QStringLiteral("hold"));
        ASSERT_TRUE(holder.ready);
        SingleInstance secondary(Name, dir.path());
        // The holder helper is primary in another process, so this one must come out Secondary.
        ASSERT_EQ(secondary.start().value(), Role::Secondary);
        ASSERT_TRUE(secondary.forward({QUrl(QStringLiteral("vevezidu://auth/callback?code=1"))}));
        // The holder prints each URL it receives, and that output is the proof of delivery.
        ASSERT_TRUE(holder.process.canReadLine() || holder.process.waitForReadyRead(10'000));
        EXPECT_EQ(holder.process.readLine().trimmed(), "vevezidu://auth/callback?code=1");
    }
    {
        // The lock is held by a live process that never listens: an error, not a hang.
        RunningHelper locker(dir.path(), QStringLiteral("lock-only"));
        ASSERT_TRUE(locker.ready);
        SingleInstance secondary(Name, dir.path());
        ASSERT_EQ(secondary.claim().value(), Role::Secondary);
        // Nothing listens, so forward must fail within the 300 ms bound with NoPrimary instead of
        // waiting for an answer.
        const auto forwarded = secondary.forward({}, std::chrono::milliseconds(300));
        ASSERT_FALSE(forwarded);
        EXPECT_EQ(forwarded.error().code, platform::single_instance_error::NoPrimary);
    }
}

TEST(SingleInstance, MalformedMessagesAreDroppedWithoutHarm)
{
    QTemporaryDir dir;
    SingleInstance primary(Name, dir.path());
    ASSERT_EQ(primary.start().value(), Role::Primary);
    QSignalSpy started(&primary, &SingleInstance::instanceStarted);

    // A frame is a 4-byte big-endian signed length followed by the payload.
    const auto frame = [](qint32 size, const QByteArray &payload) -> QByteArray {
        QByteArray message(4, '\0');
        qToBigEndian<qint32>(size, message.data());
        return message + payload;
    };
    // The cases are a length far larger than what follows, a negative length, a matching length
    // with a payload that is not JSON, and a matching length with JSON that parses but is still
    // dropped.
    const QByteArray bad[] = {
        frame(0x7fffffff, "["),
        frame(-1, {}),
        frame(5, "{oops"),
        frame(2, "{}"),
    };
    for (const QByteArray &message : bad) {
        QLocalSocket socket;
        socket.connectToServer(primary.socketPath());
        ASSERT_TRUE(socket.waitForConnected(10'000));
        QSignalSpy closed(&socket, &QLocalSocket::disconnected);
        socket.write(message);
        // The primary must close the connection itself; for the huge length this means it does not
        // wait for bytes that never come.
        ASSERT_TRUE(closed.wait(10'000)) << message.toHex().constData();
        EXPECT_EQ(socket.bytesAvailable(), 0); // no acknowledgement
    }
    EXPECT_EQ(started.count(), 0);
    // Bad messages leave the primary serving: a proper forward still raises the signal once.
    EXPECT_EQ(runHelper(dir.path(), QStringLiteral("forward"), {QStringLiteral("vevezidu://still-works")}), 0);
    EXPECT_EQ(started.count(), 1);
}

TEST(DesktopEntry, ValidatesAndHandlesTheUrlScheme)
{
    // The path comes from the build, so this checks the entry that gets installed.
    const QString entry = QStringLiteral(APP_DESKTOP_ENTRY);
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start(QStringLiteral("desktop-file-validate"), {entry});
    ASSERT_TRUE(validate.waitForFinished(30'000));
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAll().constData();
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // The MimeType line registers the app for the vevezidu scheme, and %u in Exec makes the
    // desktop pass the opened URL as one argument.
    EXPECT_TRUE(text.contains("\nMimeType=x-scheme-handler/vevezidu;\n"));
    EXPECT_TRUE(text.contains("\nExec=vono-host %u\n"));
}
