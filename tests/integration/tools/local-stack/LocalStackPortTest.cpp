// A port that another program holds: the stack and the run command say which port, that another
// program holds it (and which one, when ss can tell) as a listener or through a connection, and
// how to pick another.
#include "Waiting.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Ended {
    int exitCode = -1;
    QString output;
};

Ended run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // The run command stops before installing or building anything when the port is taken.
    if (!process.waitForStarted(10'000) || !test_wait::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 30'000)) {
        process.kill();
        process.waitForFinished(5'000);
        return {};
    }
    return Ended{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                 QString::fromLocal8Bit(process.readAll())};
}

// A connection of this process whose own end is a port the kernel picked, as for any outgoing
// connection: the port is taken while nothing listens on it.
class HeldByConnection {
public:
    explicit HeldByConnection(quint16 peerPort) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(peerPort);
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
            return;
        socklen_t length = sizeof address;
        if (::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~HeldByConnection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    quint16 port() const { return m_port; }

private:
    int m_fd;
    quint16 m_port = 0;
};

} // namespace

TEST(LocalStackPort, ATakenPortIsNamedWithItsHolderAndTheWayToAnother)
{
    QTcpServer holder; // this test process plays the other program
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(holder.serverPort());
    const QString us = QCoreApplication::applicationName().left(15); // as the kernel keeps a program's name
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("VONO_LOCAL_STACK_PORT"));
    QProcessEnvironment byVariable = environment;
    byVariable.insert(QStringLiteral("VONO_LOCAL_STACK_PORT"), port);

    const Ended stack = run(QStringLiteral(VONO_LOCAL_STACK_BINARY), {QStringLiteral("--port"), port}, environment);
    EXPECT_EQ(stack.exitCode, 3) << stack.output.toStdString();
    EXPECT_TRUE(stack.output.contains(u"port " + port + u" on 127.0.0.1 is taken: another program is listening there"))
        << stack.output.toStdString();
    EXPECT_TRUE(stack.output.contains(u"--port N")) << stack.output.toStdString();

    const struct {
        const char *what;
        QStringList arguments;
        QProcessEnvironment environment;
    } runs[] = {
        {"--port", {QStringLiteral(VONO_RUN_SCRIPT), QStringLiteral("--port"), port}, environment},
        {"the variable", {QStringLiteral(VONO_RUN_SCRIPT)}, byVariable},
    };
    for (const auto &r : runs) {
        SCOPED_TRACE(r.what);
        const Ended ended = run(QStringLiteral("bash"), r.arguments, r.environment);
        EXPECT_EQ(ended.exitCode, 1) << ended.output.toStdString();
        EXPECT_TRUE(ended.output.contains(u"run: port " + port + u" on 127.0.0.1 is taken: another program, " + us
                                          + u" (pid " + QString::number(QCoreApplication::applicationPid())
                                          + u"), is listening there."))
            << ended.output.toStdString();
        EXPECT_TRUE(ended.output.contains(u"./scripts/run.sh --port N (or VONO_LOCAL_STACK_PORT=N ./scripts/run.sh)"))
            << ended.output.toStdString();
    }
}

TEST(LocalStackPort, APortHeldByAConnectionIsToldAsSuchNotAsAListener)
{
    QTcpServer peer;
    ASSERT_TRUE(peer.listen(QHostAddress::LocalHost, 0));
    const HeldByConnection connection(peer.serverPort());
    ASSERT_NE(connection.port(), 0);
    const QString port = QString::number(connection.port());
    const QString us = QCoreApplication::applicationName().left(15);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("VONO_LOCAL_STACK_PORT"));

    const Ended stack = run(QStringLiteral(VONO_LOCAL_STACK_BINARY), {QStringLiteral("--port"), port}, environment);
    EXPECT_EQ(stack.exitCode, 3) << stack.output.toStdString();
    EXPECT_TRUE(stack.output.contains(u"port " + port + u" on 127.0.0.1 is taken: a connection holds it (nothing is listening there)."))
        << stack.output.toStdString();

    const Ended ended = run(QStringLiteral("bash"), {QStringLiteral(VONO_RUN_SCRIPT), QStringLiteral("--port"), port}, environment);
    EXPECT_EQ(ended.exitCode, 1) << ended.output.toStdString();
    EXPECT_TRUE(ended.output.contains(u"run: port " + port + u" on 127.0.0.1 is taken: a connection of " + us + u" (pid "
                                      + QString::number(QCoreApplication::applicationPid())
                                      + u") holds it (nothing is listening there)."))
        << ended.output.toStdString();
}

// Approving sign-in for whoever asks would hand any program on the machine a code: the program
// refuses --approve-sign-in without the run's secret, before it listens.
TEST(LocalStackPort, ApprovingSignInWithoutTheRunsSecretIsRefused)
{
    for (const QString &secret : {QString(), QStringLiteral("short")}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("VONO_SIGN_IN_APPROVAL"));
        if (!secret.isNull())
            environment.insert(QStringLiteral("VONO_SIGN_IN_APPROVAL"), secret);
        const Ended stack = run(QStringLiteral(VONO_LOCAL_STACK_BINARY),
                                {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--approve-sign-in")}, environment);
        EXPECT_EQ(stack.exitCode, 2) << stack.output.toStdString();
        EXPECT_TRUE(stack.output.contains(u"--approve-sign-in needs the run's secret in VONO_SIGN_IN_APPROVAL"))
            << stack.output.toStdString();
        EXPECT_FALSE(stack.output.contains(u"vono-local-stack on")) << stack.output.toStdString();
    }
}
