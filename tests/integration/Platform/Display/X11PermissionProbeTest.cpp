/*
 * Tests the permission probe and the URL opener against the running X display and a PulseAudio
 * server of the test's own. SoundServer starts pulseaudio with its home, runtime folder and socket
 * all in one temporary folder, and drives it with pactl over that socket. The audio tests point
 * PULSE_SERVER at that socket before building a probe, then wait on the probe's watching state
 * while capture sources are loaded and unloaded, counting calls to its change handler. One test
 * stops and restarts the server to show that the probe finds it again unasked. The opener test
 * runs fixed programs as the handler and checks the result it reports.
 */
#include "DisplayTestSupport.h"

#include "Platform/Display/X11PermissionProbe.h"
#include "Platform/Desktop/XdgUrlOpener.h"

#include <tests/support/Await.h>

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using namespace platform;

namespace {

// A PulseAudio server of the test's own on a socket in a fresh folder, with one output (whose
// monitor is a source that does not count) and a way to add and remove capture sources.
class SoundServer {
public:
    // Starts at construction; a server that fails to come up leaves isRunning() false, which each
    // test asserts before relying on it.
    SoundServer() { start(); }
    ~SoundServer() { stop(); }

    // The same socket path that start() hands to the native-protocol module, so pactl and
    // PULSE_SERVER reach this server only while m_dir exists.
    QString address() const { return QStringLiteral("unix:") + m_dir.filePath(QStringLiteral("native")); }
    bool isRunning() const { return m_server.state() == QProcess::Running; }

    void start()
    {
        // The server's stderr goes to the test log, so a failed start shows its reason there.
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // HOME and XDG_RUNTIME_DIR inside the temporary folder keep the server's state and runtime
        // files apart from any other server on the machine.
        environment.insert(QStringLiteral("HOME"), m_dir.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
        m_server.setProcessEnvironment(environment);
        // -n loads no default script, so only the two listed modules run: the null sink gives the
        // single output whose monitor source the tests expect not to count. An idle time of -1
        // keeps the server from exiting while nothing is connected.
        m_server.start(QStringLiteral("pulseaudio"),
                       {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                        QStringLiteral("--use-pid-file=no"), QStringLiteral("--disable-shm=yes"),
                        QStringLiteral("--log-level=error"),
                        QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1 socket=")
                            + m_dir.filePath(QStringLiteral("native")),
                        QStringLiteral("--load=module-null-sink")});
        // Up once it answers.
        m_server.waitForStarted();
        // Polls until pactl info succeeds or the process has already exited; the outcome is not
        // returned, so callers check isRunning().
        display_test::waitUntil([this] { return !isRunning() || pactl({QStringLiteral("info")}).has_value(); });
    }
    void stop()
    {
        // TERM first, KILL only after 10 s; the last wait reaps the process after a kill.
        m_server.terminate();
        if (!m_server.waitForFinished(10'000))
            m_server.kill();
        m_server.waitForFinished();
    }

    // A capture source; its module's index, to remove it again.
    std::optional<QString> addMicrophone()
    {
        // A null source named mic is a capture source; pactl load-module prints the new module's
        // index.
        const auto index = pactl({QStringLiteral("load-module"), QStringLiteral("module-null-source"),
                                  QStringLiteral("source_name=mic")});
        // trimmed() drops pactl's trailing newline so the index can be passed back to
        // unload-module.
        return index ? std::optional(index->trimmed()) : std::nullopt;
    }
    bool removeModule(const QString &index)
    {
        return pactl({QStringLiteral("unload-module"), index}).has_value();
    }

private:
    // Talks only to this server (-s) and yields stdout only on a normal exit with code 0 within 10
    // s, so has_value() means the command succeeded.
    std::optional<QString> pactl(QStringList arguments) const
    {
        QProcess tool;
        tool.start(QStringLiteral("pactl"), QStringList{QStringLiteral("-s"), address()} + arguments);
        if (!tool.waitForFinished(10'000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
            return std::nullopt;
        return QString::fromUtf8(tool.readAllStandardOutput());
    }

    QTemporaryDir m_dir;
    QProcess m_server;
};

TEST(X11PermissionProbe, InputAndCaptureWorkOverItsKeptConnection)
{
    X11PermissionProbe probe;
    // Three rounds, so the second and third calls go through the connection the first one set up.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(probe.canPostInput());
        EXPECT_TRUE(probe.canCaptureScreen());
    }
    EXPECT_TRUE(probe.isOutsidePermanentInstall()) << "this test runs from the build tree, which the next build replaces";
}

TEST(X11PermissionProbe, TheMicrophoneFollowsTheSoundServersSourceEvents)
{
    SoundServer server;
    ASSERT_TRUE(server.isRunning()) << "pulseaudio did not start";
    // Set before the probe is constructed.
    qputenv("PULSE_SERVER", server.address().toUtf8());
    X11PermissionProbe probe(std::chrono::milliseconds(100));
    int changes = 0;
    probe.setChangeHandler([&changes] { ++changes; });

    // Before the probe is watching, it reports no source.
    EXPECT_FALSE(probe.hasAudioSource());
    ASSERT_TRUE(display_test::waitUntil([&] { return probe.isWatchingAudio(); }));
    // The null sink's monitor is present now, yet it must not count as a microphone.
    EXPECT_FALSE(probe.hasAudioSource()) << "an output's monitor is no microphone";

    const auto microphone = server.addMicrophone();
    ASSERT_TRUE(microphone);
    ASSERT_TRUE(display_test::waitUntil([&] { return probe.hasAudioSource(); }));
    EXPECT_EQ(changes, 1);
    // A fresh check agrees with the state the events produced.
    EXPECT_TRUE(vono_test::await(probe.checkAudioSource()));

    ASSERT_TRUE(server.removeModule(*microphone));
    ASSERT_TRUE(display_test::waitUntil([&] { return !probe.hasAudioSource(); }));
    EXPECT_EQ(changes, 2);

    // The server goes and comes back with a microphone: found again without anyone asking.
    server.stop();
    // The probe must notice the lost server before the restart, so the reconnect path is what
    // finds the new microphone.
    ASSERT_TRUE(display_test::waitUntil([&] { return !probe.isWatchingAudio(); }));
    server.start();
    ASSERT_TRUE(server.isRunning());
    // The restarted server starts with no capture source; this one is added only to be found.
    ASSERT_TRUE(server.addMicrophone());
    EXPECT_TRUE(display_test::waitUntil([&] { return probe.hasAudioSource(); }));
    qunsetenv("PULSE_SERVER");
}

TEST(X11PermissionProbe, NoAudioSourceWithoutASoundServer)
{
    // A socket path in a fresh empty folder, so nothing is listening there.
    QTemporaryDir nowhere;
    qputenv("PULSE_SERVER", (QStringLiteral("unix:") + nowhere.filePath(QStringLiteral("none"))).toUtf8());
    X11PermissionProbe probe(std::chrono::milliseconds(50));
    EXPECT_FALSE(probe.hasAudioSource());
    // With nothing to connect to, the cached state, a fresh check and the watching state are all
    // negative.
    EXPECT_FALSE(vono_test::await(probe.checkAudioSource()));
    EXPECT_FALSE(probe.isWatchingAudio());
    qunsetenv("PULSE_SERVER");
}

TEST(XdgUrlOpener, ReportsWhetherTheHandlerTookTheLink)
{
    struct Case {
        const char *program;
        const char *url;
        bool opened;
    };
    // `true` exits 0 and counts as opened, `false` exits non-zero, a missing program never starts,
    // and an empty URL is refused even with a handler that would succeed.
    const Case cases[] = {
        {"true", "https://example.invalid/", true},
        {"false", "https://example.invalid/", false},
        {"/nonexistent/xdg-open", "https://example.invalid/", false},
        {"true", "", false}, // not a link
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        XdgUrlOpener opener{QString::fromLatin1(c.program)};
        EXPECT_EQ(vono_test::await(opener.open(QUrl(QString::fromLatin1(c.url)))), c.opened);
    }
}

} // namespace
