#pragma once

#include "Vono_Host/App/OnboardingWindow.h"
#include "Vono_Host/App/UpdaterService.h"

#include <QObject>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace harbent {
class OAuthDriver;
struct HarbentConfig;
} // namespace harbent

namespace platform {
class ActivationPolicy;
class AnalyticsClient;
class AppActivation;
class BrowserWebAuthenticationSession;
class Clipboard;
class Clock;
class ComputerName;
class Defaults;
class DisplayLayout;
class FocusedWindow;
class InputPoster;
class Keychain;
class Log;
class LoginItem;
class NetSession;
class PermissionProbe;
class RandomSource;
class RTCLibrary;
class ScreenCapture;
class SettingsPanels;
class UrlOpener;
} // namespace platform

namespace vono {

class AppDelegate;
class AuthService;
class AuthServiceAccount;
class HarbentAccountBridge;
class HostStatusService;
class InputInjectionService;
class LaunchAgentService;
class PermissionService;
class PermissionServiceEssentials;
class ScreenCaptureService;

// The application: creates every long-lived service once, in a fixed order, wires them to one
// another, and reacts to sign-in and sign-out for the whole application. It owns the services
// for the life of the process. Main thread only.
class VeveZiduApp : public QObject {
    Q_OBJECT

public:
    // What the application reaches of the desktop and the network: the real layers in the
    // executable, fakes in tests. Everything here outlives the application.
    struct Environment {
        QStringList arguments;
        platform::Defaults &defaults;
        platform::Keychain &keychain;
        platform::Clock &clock;
        platform::Log &log;
        platform::RandomSource &random;
        std::shared_ptr<platform::NetSession> net;
        platform::LoginItem &loginItem;
        platform::ActivationPolicy &activation;
        platform::AppActivation &appActivation;
        platform::ComputerName &computerName;
        platform::DisplayLayout &displayLayout;
        platform::ScreenCapture &screenCapture;
        platform::InputPoster &inputPoster;
        platform::FocusedWindow &focusedWindow;
        platform::PermissionProbe &permissionProbe;
        platform::UrlOpener &urlOpener;
        platform::SettingsPanels &settingsPanels;
        platform::RTCLibrary &webrtc;
        platform::Clipboard &clipboard;
        // None in a build without an analytics project key.
        platform::AnalyticsClient *analyticsClient = nullptr;
        std::function<std::shared_ptr<harbent::OAuthDriver>(const harbent::HarbentConfig &)> makeOAuthDriver;
        UpdaterService::UpdaterFactory makeUpdater;
        // Opens the Settings window.
        std::function<void()> showSettingsWindow;
        // Makes the onboarding window (the UI's); none: onboarding never shows.
        std::function<std::unique_ptr<OnboardingWindow>()> makeOnboardingWindow;
        // Told the name of each start-up step as it happens (tests record the order).
        std::function<void(const char *step)> trace;
        // The browser flow of sign-in, for its Cancel and its address to open by hand.
        platform::BrowserWebAuthenticationSession *browserSession = nullptr;
    };

    explicit VeveZiduApp(Environment environment, QObject *parent = nullptr);
    ~VeveZiduApp() override;

    AppDelegate &appDelegate() { return *m_appDelegate; }
    AuthService &authService() { return *m_authService; }
    PermissionService &permissionService() { return *m_permissionService; }
    HostStatusService &hostStatusService() { return *m_hostStatusService; }
    LaunchAgentService &launchAgentService() { return *m_launchAgentService; }
    UpdaterService &updaterService() { return *m_updaterService; }
    ScreenCaptureService &screenCaptureService() { return *m_screenCaptureService; }
    InputInjectionService &inputInjectionService() { return *m_inputInjectionService; }
    HarbentAccountBridge &harbentAccountBridge() { return *m_harbentAccountBridge; }

    // The reaction to a change of AuthService::isSignedIn.
    QCoro::Task<> handleAuthStateChange(bool signedIn);

private:
    void trace(const char *step) const;
    void observeSignIn();

    Environment m_env;
    // Declared so that each service goes before what it uses: the host status service (and the
    // session it may be running) first, the account bridge last.
    std::unique_ptr<AppDelegate> m_appDelegate;
    std::unique_ptr<HarbentAccountBridge> m_harbentAccountBridge;
    std::unique_ptr<ScreenCaptureService> m_screenCaptureService;
    std::unique_ptr<InputInjectionService> m_inputInjectionService;
    std::unique_ptr<AuthService> m_authService;
    std::unique_ptr<PermissionService> m_permissionService;
    std::unique_ptr<LaunchAgentService> m_launchAgentService;
    std::unique_ptr<UpdaterService> m_updaterService;
    // The sign-in and permission services as the host status service reads them.
    std::unique_ptr<AuthServiceAccount> m_signedInAccount;
    std::unique_ptr<PermissionServiceEssentials> m_essentialPermissions;
    std::unique_ptr<HostStatusService> m_hostStatusService;
};

} // namespace vono
