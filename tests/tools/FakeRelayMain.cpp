// fake-relay: the test relay service as a program, for a local development stack.
//
//   fake-relay [--port N] [--token T]... [--stun URL]
//
// Prints its origin, then reads commands on standard input:
//   invite <relay device id> <session id>     send an invite on that device's presence socket
//   replace <relay device id>                 tell the device another host took its place
//   quit
#include "FakeRelay.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTextStream>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    // The application object must exist before parser.process(app), which reads the program's
    // arguments from it and exits the process on --help or on options it cannot parse.
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    // The default "0" lets the relay pick any free port, so callers learn the real port only from
    // the origin printed below.
    parser.addOption({QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (0: any free one)."), QStringLiteral("N"), QStringLiteral("0")});
    // Each --token given adds one entry to parser.values(), so several tokens can be accepted at
    // once.
    parser.addOption({QStringLiteral("token"), QStringLiteral("Accept only this bearer token (repeatable)."), QStringLiteral("T")});
    parser.addOption({QStringLiteral("stun"), QStringLiteral("STUN URL to hand out as the ICE server."), QStringLiteral("URL")});
    parser.process(app);

    FakeRelay relay;
    for (const QString &token : parser.values(QStringLiteral("token")))
        relay.acceptToken(token);
    // setIceServers is called only when --stun is given; its single entry is {"urls": <the URL>}.
    if (parser.isSet(QStringLiteral("stun")))
        relay.setIceServers(QJsonArray{QJsonObject{{QStringLiteral("urls"), parser.value(QStringLiteral("stun"))}}});
    bool portOk = false;
    // toUInt rejects text that is not a plain unsigned number, and the 65535 check catches values
    // that parse but do not fit a port, e.g. "70000", which the quint16 cast would otherwise wrap
    // to 4464.
    const uint port = parser.value(QStringLiteral("port")).toUInt(&portOk);
    if (!portOk || port > 65535 || !relay.start(quint16(port))) {
        std::fprintf(stderr, "fake-relay: cannot listen on 127.0.0.1:%s\n", qPrintable(parser.value(QStringLiteral("port"))));
        return 1;
    }
    // The origin is flushed at once because stdout is often block-buffered when piped, and a
    // parent process waiting for this first line would otherwise stall.
    std::printf("%s\n", qPrintable(relay.origin().toString()));
    std::fflush(stdout);

    // Event logs go to stderr so that stdout carries nothing but the origin line.
    QObject::connect(&relay, &FakeRelay::presenceOpened, [](const QString &id) { std::fprintf(stderr, "presence opened: %s\n", qPrintable(id)); });
    QObject::connect(&relay, &FakeRelay::presenceClosed, [](const QString &id, int code) { std::fprintf(stderr, "presence closed: %s (%d)\n", qPrintable(id), code); });
    QObject::connect(&relay, &FakeRelay::signalOpened, [](const QString &s, const QString &role) { std::fprintf(stderr, "signal opened: %s as %s\n", qPrintable(s), qPrintable(role)); });

    // Watching the stdin descriptor lets the event loop keep serving sockets while commands
    // arrive; each activation reads one line.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QTextStream in(stdin);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        const QString line = in.readLine();
        // readLine gives a null string only at end of input, while a blank line gives an empty,
        // non-null one that falls through to no action.
        if (line.isNull()) { // end of input
            // Without disabling, the notifier would keep firing on the closed input; the relay
            // keeps running until the process is stopped from outside.
            input.setEnabled(false);
            return;
        }
        // Skipping empty parts lets extra spaces between words pass, and words.value(0) yields an
        // empty command for a blank line instead of failing.
        const QStringList words = line.split(u' ', Qt::SkipEmptyParts);
        const QString command = words.value(0);
        bool ok = true;
        // Argument counts must match exactly; "invite dev" with no session id is reported as an
        // unknown command.
        if (command == u"invite" && words.size() == 3)
            ok = relay.sendInvite(words[1], words[2]);
        else if (command == u"replace" && words.size() == 2)
            ok = relay.sendPresenceText(words[1], QStringLiteral(R"({"type":"system","event":"replaced"})"));
        else if (command == u"quit")
            QCoreApplication::quit();
        else if (!command.isEmpty())
            std::fprintf(stderr, "unknown command: %s\n", qPrintable(line));
        // ok starts true, so only a failed send prints this, never quit, an unknown command or a
        // blank line.
        if (!ok)
            std::fprintf(stderr, "no presence socket for that device\n");
    });
    return app.exec();
}
