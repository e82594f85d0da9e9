#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

namespace vono {

class HostStatusService;

// The tray icon until the popover lands: the host's connection state as a tooltip and a menu
// that quits. Main thread only.
class TrayPlaceholder : public QObject {
    Q_OBJECT

public:
    explicit TrayPlaceholder(HostStatusService &hostStatus, QObject *parent = nullptr);

private:
    void updateToolTip();

    HostStatusService &m_hostStatus;
    QMenu m_menu;
    QSystemTrayIcon m_icon;
};

} // namespace vono
