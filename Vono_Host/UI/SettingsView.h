#pragma once

#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <optional>

class QTabWidget;

namespace platform {
class Clipboard;
class Defaults;
class UrlOpener;
} // namespace platform

namespace vono {

class AuthService;
class HarbentAccountBridge;
class HostStatusService;
class LaunchAgentService;
class PermissionService;
class ScreenCaptureService;
class UpdaterService;

namespace ui {

// The Settings window's content: five tabs (Account, Permissions, Device, Display, Updates), each
// a form with the Privacy / Terms / Support links at its foot. Its only state is two stored
// preferences, read and written through the Defaults layer and followed there, so a change made
// elsewhere shows at once; everything else is read from the services. Main thread only.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize TabViewSize{520, 420};
    static constexpr int Padding = 20;

    static constexpr const char *AnalyticsOptOutKey = "analyticsOptOut";
    static constexpr const char *MicrophoneEnabledKey = "vono.host.microphoneEnabled";

    struct Environment {
        AuthService &auth;
        PermissionService &permissions;
        HostStatusService &host;
        LaunchAgentService &launchAgent;
        UpdaterService &updater;
        ScreenCaptureService &capture;
        HarbentAccountBridge &bridge;
        platform::Defaults &defaults;
        platform::Clipboard &clipboard;
        platform::UrlOpener &urlOpener;
        // "Sign in to Vono Host": the onboarding window, as a first run opens it. None: the
        // button does nothing.
        std::function<void()> showOnboarding;
        // The desktop's main display; none when it has no display.
        std::function<std::optional<quint32>()> mainDisplayID;
        // The application's bundle information (its "CFBundleShortVersionString" is shown).
        QVariantMap bundleInfo;
    };

    explicit SettingsView(Environment environment, QWidget *parent = nullptr);
    ~SettingsView() override;

    QTabWidget *tabs() const { return m_tabs; }

private:
    Environment m_env; // the tabs hold it by reference
    QTabWidget *m_tabs;
};

} // namespace ui
} // namespace vono
