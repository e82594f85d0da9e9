#include "Platform/Defaults/SettingsDefaults.h"
#include "Platform/Desktop/OpenUrlRouter.h"
#include "Platform/Desktop/SingleInstance.h"
#include "Platform/Desktop/XdgAutostartLoginItem.h"
#include "Platform/Log/JournalLog.h"
#include "Vono_Host/App/Constants.h"
#include "Vono_Host/App/LaunchAgentService.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

QStringList commandLine(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

} // namespace

int main(int argc, char **argv)
{
    const QString appId = vono::Constants::appIdentifier();
    const QList<QUrl> launchUrls = platform::urlArguments(commandLine(argc, argv));

    // Before the GUI application object: a second process, often started by the browser
    // through the URL-scheme handler, needs no display. It hands its URLs over and is done.
    // Held by pointer so that it goes before the application object, whose event dispatcher
    // its socket uses.
    auto instance = std::make_unique<platform::SingleInstance>(appId);
    const auto role = instance->claim();
    if (role && *role == platform::SingleInstance::Role::Secondary) {
        QCoreApplication handOff(argc, argv);
        const auto forwarded = instance->forward(launchUrls);
        if (!forwarded) {
            std::fprintf(stderr, "vono-host: %s\n", qPrintable(forwarded.error().description));
            return 1;
        }
        return 0;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vono Host"));
    QApplication::setApplicationVersion(vono::Constants::version());
    QApplication::setDesktopFileName(appId);
    // A tray application: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    // Without the lock or the socket the host still runs; it just cannot receive URLs from a
    // second launch.
    if (const auto listening = role ? instance->listen() : platform::Expected<void, platform::Error>(
                                                              platform::Unexpected{role.error()});
        !listening)
        std::fprintf(stderr, "vono-host: %s\n", qPrintable(listening.error().description));

    platform::JournalLog log;
    platform::SettingsDefaults defaults(platform::SettingsDefaults::standardPath(appId));
    platform::XdgAutostartLoginItem loginItem({appId, QStringLiteral("Vono Host"),
                                               QStringLiteral("Start Vono Host at login"),
                                               QCoreApplication::applicationFilePath()});
    vono::LaunchAgentService launchAgent(loginItem, defaults, log);
    launchAgent.refresh();

    // URLs opened with the application, from this launch and from later ones. The sign-in's
    // web-authentication session claims its redirect here once the sign-in service exists;
    // the rest go to the application delegate's open-URL handling.
    platform::OpenUrlRouter urlRouter;
    QObject::connect(instance.get(), &platform::SingleInstance::instanceStarted, &urlRouter,
                     &platform::OpenUrlRouter::routeAll);
    QTimer::singleShot(0, &urlRouter, [&urlRouter, launchUrls] { urlRouter.routeAll(launchUrls); });

    const int status = app.exec();
    instance.reset();
    return status;
}
