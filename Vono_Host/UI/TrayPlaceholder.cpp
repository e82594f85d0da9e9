/*
 * Shows a system tray icon whose tooltip follows the host's connection state and whose context
 * menu holds a single action that quits the application. The constructor builds the menu, ties the
 * status service's stateChanged signal to updateToolTip, and sets the first tooltip before showing
 * the icon, so the icon never appears without text.
 */
#include "Vono_Host/UI/TrayPlaceholder.h"

#include "Vono_Host/Relay/HostStatusService.h"

#include <QCoreApplication>
#include <QIcon>

namespace vono {

TrayPlaceholder::TrayPlaceholder(HostStatusService &hostStatus, QObject *parent)
    : QObject(parent), m_hostStatus(hostStatus)
{
    QAction *quit = m_menu.addAction(QStringLiteral("Quit Vono Host"));
    // Queued, so quit runs from the event loop after the menu's own handling of the click has
    // returned.
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    m_icon.setIcon(QIcon::fromTheme(QStringLiteral("computer")));
    m_icon.setContextMenu(&m_menu);
    connect(&m_hostStatus, &HostStatusService::stateChanged, this, &TrayPlaceholder::updateToolTip);
    updateToolTip();
    m_icon.show();
}

void TrayPlaceholder::updateToolTip()
{
    using Kind = HostStatusService::ConnectionState::Kind;
    const HostStatusService::ConnectionState &state = m_hostStatus.state();
    QString text;
    switch (state.kind) {
    case Kind::online:
        text = QStringLiteral("Online");
        break;
    case Kind::connecting:
        text = QStringLiteral("Connecting");
        break;
    case Kind::offline:
        text = QStringLiteral("Offline");
        break;
    case Kind::error:
        // An error shows the service's own message in place of a fixed word.
        text = state.message;
        break;
    }
    // Online, for example, gives "Vono Host: Online".
    m_icon.setToolTip(QStringLiteral("Vono Host: ") + text);
}

} // namespace vono
