#pragma once

#include "Vono_Host/App/OnboardingWindow.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace platform {
class ActivationPolicy;
class Clock;
class Defaults;
} // namespace platform

namespace vono {

class AuthService;
class HarbentAccountBridge;
class HostStatusService;
class LaunchAgentService;
class PermissionService;

// How the host was asked to start, from its command line. The first of "--show-permissions",
// "--show-settings", "--show-onboarding" that is present decides; matching is exact.
enum class ReviewLaunchMode { none, onboarding, permissions, settings };
ReviewLaunchMode reviewLaunchModeFrom(const QStringList &arguments);

// What the desktop reports about the application: launch finished, opened again, URLs opened
// with it, its last window closed; and the onboarding window's rules (the window itself is the
// UI's, behind OnboardingWindow). A tray application normally (accessory policy), a regular one
// while onboarding or, in the settings launch mode, Settings is in front. One instance per
// process is a job of the process itself: a second process hands its URLs to the first and exits
// before a delegate exists (app/main.cpp). Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    static constexpr const char *HasCompletedOnboardingKey = "vono.host.hasCompletedOnboarding";

    struct Dependencies {
        platform::ActivationPolicy &activation;
        platform::Defaults &defaults;
        platform::Clock &clock;
        // Opens the Settings window (settings launch mode).
        std::function<void()> showSettingsWindow;
        // Makes the onboarding window, once, with the delegate; none: onboarding never shows.
        std::function<std::unique_ptr<OnboardingWindow>()> makeOnboardingWindow;
    };

    // Filled once by the application type after every service exists; never cleared.
    static inline AuthService *sharedAuthService = nullptr;
    static inline PermissionService *sharedPermissionService = nullptr;
    static inline HostStatusService *sharedHostStatusService = nullptr;
    static inline LaunchAgentService *sharedLaunchAgentService = nullptr;
    static inline HarbentAccountBridge *sharedHarbentAccountBridge = nullptr;

    AppDelegate(Dependencies dependencies, const QStringList &arguments, QObject *parent = nullptr);
    ~AppDelegate() override;

    ReviewLaunchMode reviewLaunchMode() const { return m_reviewLaunchMode; }

    void applicationDidFinishLaunching();
    void showOnboarding(std::optional<OnboardingStep> initialStep, bool allowClose, bool persistCompletionState);
    // True: the desktop's own handling. False: the delegate showed onboarding itself.
    bool applicationShouldHandleReopen();
    bool applicationShouldTerminateAfterLastWindowClosed() const;
    void openUrls(const QList<QUrl> &urls);
    // Whether the user may close the onboarding window now.
    bool onboardingWindowShouldClose() const;

    bool onboardingCanClose() const { return m_onboardingCanClose; }
    bool hasCompletedOnboarding() const;

Q_SIGNALS:
    // The onboarding window closed, by the user or by its completion.
    void onboardingWindowClosed();

private:
    void onboardingWindowClosing();
    void onboardingWindowWillClose();
    void completeOnboarding(bool persistCompletionState);
    void showLater(std::optional<OnboardingStep> initialStep, bool allowClose, bool persistCompletionState);
    static QCoro::Task<> showAfterDelay(QPointer<AppDelegate> self, platform::Clock &clock,
                                        std::optional<OnboardingStep> initialStep, bool allowClose,
                                        bool persistCompletionState);
    void bringToFront();

    Dependencies m_deps;
    std::unique_ptr<OnboardingWindow> m_onboardingWindow;
    bool m_observingWindowClose = false;
    bool m_onboardingCanClose = false;
    ReviewLaunchMode m_reviewLaunchMode;
};

} // namespace vono
