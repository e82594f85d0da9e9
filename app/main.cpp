#include "Platform/Defaults/SettingsDefaults.h"
#include "Platform/Desktop/XdgAutostartLoginItem.h"
#include "Platform/Log/JournalLog.h"
#include "Vono_Host/Constants.h"
#include "Vono_Host/LaunchAgentService.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vono Host"));
    QApplication::setApplicationVersion(vono::Constants::version());
    QApplication::setDesktopFileName(vono::Constants::appIdentifier());
    // A tray application: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    const QString appId = vono::Constants::appIdentifier();
    platform::JournalLog log;
    platform::SettingsDefaults defaults(platform::SettingsDefaults::standardPath(appId));
    platform::XdgAutostartLoginItem loginItem({appId, QStringLiteral("Vono Host"),
                                               QStringLiteral("Start Vono Host at login"),
                                               QCoreApplication::applicationFilePath()});
    vono::LaunchAgentService launchAgent(loginItem, defaults, log);
    launchAgent.refresh();

    return app.exec();
}
