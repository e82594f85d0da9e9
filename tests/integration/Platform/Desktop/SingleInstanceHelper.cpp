// A second process for the single-instance tests, using the same code as vono-host.
//
//   single-instance-helper <directory> <name> <mode> [arguments...]
//
//   forward    claim; as the secondary, hand the URL arguments over: exit 0 when delivered,
//              1 when not, 2 when this process turned out to be the primary
//   crash      become the primary, then end without any cleanup, as a crash would
//   hold       become the primary, print "ready", print each URL received, run until killed
//   lock-only  take the lock without listening, print "ready", run until killed
#include "Platform/Desktop/SingleInstance.h"

#include <QCoreApplication>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 4)
        return 64;
    platform::SingleInstance instance(args[2], args[1]);
    const QString mode = args[3];
    const auto role = instance.claim();
    if (!role) {
        std::fprintf(stderr, "helper: %s\n", qPrintable(role.error().description));
        return 1;
    }
    if (mode == u"forward") {
        if (*role == platform::SingleInstance::Role::Primary)
            return 2;
        const auto forwarded = instance.forward(platform::urlArguments(args.mid(4)));
        if (!forwarded)
            std::fprintf(stderr, "helper: %s\n", qPrintable(forwarded.error().description));
        return forwarded ? 0 : 1;
    }
    if (*role != platform::SingleInstance::Role::Primary)
        return 2;
    if (mode == u"lock-only") {
        std::printf("ready\n");
        std::fflush(stdout);
        return app.exec();
    }
    if (!instance.listen())
        return 1;
    if (mode == u"crash")
        ::_exit(0); // no destructors: the lock file and the socket file stay behind
    QObject::connect(&instance, &platform::SingleInstance::instanceStarted, [](const QList<QUrl> &urls) {
        for (const QUrl &url : urls)
            std::printf("%s\n", url.toEncoded().constData());
        std::fflush(stdout);
    });
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
