// vono-local-stack: the relay, the authorization server, the identity service and the viewer
// page on one port of 127.0.0.1, for running the host without any service of the internet.
//
//   vono-local-stack [--port N]        (default 27800, or VONO_LOCAL_STACK_PORT; 0 picks a free port)
//                    [--approve-sign-in]  sign the local account in without asking, for the
//                                         request that carries the secret in the environment's
//                                         VONO_SIGN_IN_APPROVAL (the run's scripted browser on a
//                                         private desktop where nobody can press Allow)
//                    [--log FILE]       the lines below go to FILE, which is kept under 1 MiB:
//                                       a full one becomes FILE.1 (replacing the one before)
//                    [--state FILE]     keep the sessions and devices it issued in FILE (mode
//                                       0600), and take them back from there when it starts
//
// Prints where everything is, then one line per request and event. Exits 3 when the port is
// taken. Nothing is kept for tests: the stack may run for days.
#include "LocalStack.h"
#include "RotatingLog.h"
#include "SignInApproval.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QTcpSocket>

#include <cstdio>
#include <memory>

namespace {

constexpr int PortTaken = 3;
constexpr qint64 LogLimit = 1024 * 1024;

// A port is taken either by a listener or, with nothing listening, by a connection that has it as
// its own end (any outgoing connection may get a port of the ephemeral range).
bool someoneListens(quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    return probe.waitForConnected(2000);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vono-local-stack"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Relay, sign-in and viewer page for the host, on 127.0.0.1."));
    parser.addHelpOption();
    const QString defaultPort = qEnvironmentVariable("VONO_LOCAL_STACK_PORT", QStringLiteral("27800"));
    parser.addOption({QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (0: any free one)."), QStringLiteral("N"),
                      defaultPort});
    parser.addOption({QStringLiteral("approve-sign-in"),
                      QStringLiteral("Sign the local account in without showing the Allow page, for a request "
                                     "that carries the secret in VONO_SIGN_IN_APPROVAL.")});
    parser.addOption({QStringLiteral("log"), QStringLiteral("Write the log to FILE, kept under 1 MiB (the older part in FILE.1)."),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("state"),
                      QStringLiteral("Keep the sessions and devices it issued in FILE, across restarts."),
                      QStringLiteral("FILE")});
    parser.process(app);

    std::unique_ptr<RotatingLog> logFile;
    if (parser.isSet(QStringLiteral("log"))) {
        logFile = std::make_unique<RotatingLog>(parser.value(QStringLiteral("log")), LogLimit);
        if (!logFile->open()) {
            std::fprintf(stderr, "vono-local-stack: cannot write %s\n", qPrintable(parser.value(QStringLiteral("log"))));
            return 1;
        }
    }
    const auto printLine = [&logFile](const QString &line) {
        if (logFile) {
            logFile->write(line);
            return;
        }
        std::printf("%s\n", qPrintable(line));
        std::fflush(stdout);
    };

    bool portOk = false;
    const uint port = parser.value(QStringLiteral("port")).toUInt(&portOk);
    if (!portOk || port > 65535) {
        std::fprintf(stderr, "vono-local-stack: \"%s\" is no port number (0 to 65535)\n",
                     qPrintable(parser.value(QStringLiteral("port"))));
        return 2;
    }
    LocalStack stack([&printLine](const QString &line) {
        printLine(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz ")) + line);
    });
    stack.setServiceMode();
    if (parser.isSet(QStringLiteral("approve-sign-in"))) {
        // Approving whoever asks would hand any program on the machine a code: only the holder
        // of the run's secret is approved.
        const QByteArray secret = qgetenv(sign_in_approval::Environment);
        if (secret.size() < sign_in_approval::MinimumLength) {
            std::fprintf(stderr,
                         "vono-local-stack: --approve-sign-in needs the run's secret in %s (at least %d characters), "
                         "which its scripted browser sends\n",
                         sign_in_approval::Environment, int(sign_in_approval::MinimumLength));
            return 2;
        }
        stack.identity().approvalSecret = secret;
    }
    if (parser.isSet(QStringLiteral("state")))
        stack.keepStateIn(parser.value(QStringLiteral("state")));
    if (!stack.start(quint16(port))) {
        if (stack.listenError() == QAbstractSocket::AddressInUseError) {
            std::fprintf(stderr,
                         "vono-local-stack: port %u on 127.0.0.1 is taken: %s.\n"
                         "Stop that program, or start the stack on another port: --port N (or VONO_LOCAL_STACK_PORT=N).\n",
                         port, someoneListens(quint16(port)) ? "another program is listening there"
                                                             : "a connection holds it (nothing is listening there)");
            return PortTaken;
        }
        std::fprintf(stderr, "vono-local-stack: cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    const QString origin = stack.origin().toString();
    printLine(u"vono-local-stack on " + origin);
    printLine(u"  viewer page:            " + origin + u"/");
    printLine(u"  relay origin:           " + origin);
    printLine(u"  identity service:       " + origin);
    printLine(u"  authorization server:   " + origin + u" (issuer)");
    printLine(QStringLiteral("  local account:          %1 (%2), client \"%3\", redirect %4")
                  .arg(LocalStack::AccountEmail, LocalStack::AccountId, LocalStack::ClientId, LocalStack::RedirectUri));
    return app.exec();
}
