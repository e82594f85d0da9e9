#pragma once

#include "Vono_Host/UI/OnboardingView.h"

#include <QList>
#include <QMainWindow>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace platform {
class ActivationPolicy;
class Clipboard;
class Clock;
class Defaults;
class Log;
class UrlOpener;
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
// with it, its last window closed; and the owner of the onboarding window. A tray application
// normally (accessory policy), a regular one while onboarding or, in the settings launch mode,
// Settings is in front. One instance per process is a job of the process itself: a second
// process hands its URLs to the first and exits before a delegate exists (app/main.cpp).
// Main thread only.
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
        // Where the pointer is, in global screen coordinates.
        std::function<QPoint()> pointerPosition;
        // What the onboarding view's copy, reveal and log lines use.
        platform::Clipboard *clipboard = nullptr;
        platform::UrlOpener *urlOpener = nullptr;
        platform::Log *log = nullptr;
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
    void showOnboarding(std::optional<OnboardingView::Step> initialStep, bool allowClose,
                        bool persistCompletionState);
    // True: the desktop's own handling. False: the delegate showed onboarding itself.
    bool applicationShouldHandleReopen();
    bool applicationShouldTerminateAfterLastWindowClosed() const;
    void openUrls(const QList<QUrl> &urls);
    bool windowShouldClose(const QWidget *window) const;

    QMainWindow *onboardingWindow() const { return m_onboardingWindow; }
    bool onboardingCanClose() const { return m_onboardingCanClose; }
    bool hasCompletedOnboarding() const;

Q_SIGNALS:
    // The onboarding window closed, by the user or by its completion.
    void onboardingWindowClosed();

private:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void onboardingWindowWillClose();
    void completeOnboarding(bool persistCompletionState);
    void recenterWindowOnCursorScreen(QWidget *window) const;
    void showLater(std::optional<OnboardingView::Step> initialStep, bool allowClose,
                   bool persistCompletionState);
    static QCoro::Task<> showAfterDelay(QPointer<AppDelegate> self, platform::Clock &clock,
                                        std::optional<OnboardingView::Step> initialStep, bool allowClose,
                                        bool persistCompletionState);
    void bringToFront(QWidget *window);

    Dependencies m_deps;
    QPointer<QMainWindow> m_onboardingWindow;
    bool m_observingWindowClose = false;
    bool m_onboardingCanClose = false;
    bool m_closingProgrammatically = false;
    ReviewLaunchMode m_reviewLaunchMode;
};

} // namespace vono
