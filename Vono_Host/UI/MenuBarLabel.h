#pragma once

#include "Vono_Host/Status/HostStatusService.h"

#include <QObject>
#include <QSystemTrayIcon>

namespace vono::ui {

// The tray icon: one symbol chosen by the host's connection state, nothing else. A click on it
// is reported; what opens is the owner's. Main thread only.
class MenuBarLabel : public QObject {
    Q_OBJECT
public:
    explicit MenuBarLabel(HostStatusService &status, QObject *parent = nullptr);

    static QString symbolFor(HostStatusService::ConnectionState::Kind kind);
    // The state's symbol in white on a disc of the state's colour: mid-tones that stand out on
    // light and dark panels alike.
    static QIcon iconFor(HostStatusService::ConnectionState::Kind kind);
    const QString &symbol() const { return m_symbol; }
    QSystemTrayIcon &trayIcon() { return m_icon; }
    void show() { m_icon.show(); }

Q_SIGNALS:
    void clicked();

private:
    void update();

    HostStatusService &m_status;
    QSystemTrayIcon m_icon;
    QString m_symbol;
};

} // namespace vono::ui
