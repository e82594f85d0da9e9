#pragma once

#include <QObject>
#include <QString>

namespace platform {
class Defaults;
class Log;
class LoginItem;
} // namespace platform

namespace vono {

// Starts the host at the user's login. `isEnabled` always shows what the system reports, never
// the user's wish: a toggle that fails falls back on the next refresh. Main thread only.
class LaunchAgentService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isEnabled READ isEnabled WRITE setIsEnabled NOTIFY isEnabledChanged)
    Q_PROPERTY(QString toggleError READ toggleError NOTIFY toggleErrorChanged)

public:
    static constexpr const char *LaunchAtLoginKey = "vono.host.launchAtLogin";

    LaunchAgentService(platform::LoginItem &loginItem, platform::Defaults &defaults,
                       platform::Log &log, QObject *parent = nullptr);

    bool isEnabled() const { return m_isEnabled; }
    // Why the last toggle failed, as the login item said it; empty after one that worked.
    QString toggleError() const { return m_toggleError; }

    // Reads the login item's status; only "enabled" counts as enabled.
    bool refresh();
    // Registers or unregisters the login item, records the wish, then refreshes.
    void setEnabled(bool enabled);

Q_SIGNALS:
    void isEnabledChanged(bool isEnabled);
    void toggleErrorChanged(const QString &toggleError);

private:
    void setIsEnabled(bool value);

    platform::LoginItem &m_loginItem;
    platform::Defaults &m_defaults;
    platform::Log &m_log;
    bool m_isEnabled = false;
    QString m_toggleError;
};

} // namespace vono
