// vono-local-stack: the relay, the authorization server, the identity service and the viewer
// page on one port of 127.0.0.1, for running the host without any service of the internet.
//
//   vono-local-stack [--port N]        (default 47800; 0 picks a free port)
//                    [--approve-sign-in]  sign the local account in without asking: for a
//                                         private desktop where nobody can press Allow
//
// Prints where everything is, then one line per request and event.
#include "LocalStack.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>

namespace {

void printLine(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vono-local-stack"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Relay, sign-in and viewer page for the host, on 127.0.0.1."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (0: any free one)."), QStringLiteral("N"),
                      QStringLiteral("47800")});
    parser.addOption({QStringLiteral("approve-sign-in"),
                      QStringLiteral("Sign the local account in without showing the Allow page.")});
    parser.process(app);

    bool portOk = false;
    const uint port = parser.value(QStringLiteral("port")).toUInt(&portOk);
    LocalStack stack([](const QString &line) {
        printLine(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz ")) + line);
    });
    if (parser.isSet(QStringLiteral("approve-sign-in")))
        stack.identity().asksConsent = false;
    if (!portOk || port > 65535 || !stack.start(quint16(port))) {
        std::fprintf(stderr, "vono-local-stack: cannot listen on 127.0.0.1:%s\n",
                     qPrintable(parser.value(QStringLiteral("port"))));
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
