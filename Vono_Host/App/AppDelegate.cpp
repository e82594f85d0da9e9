/*
 * Runs the onboarding window and the app's activation policy at launch, on reopen and when URLs
 * are opened. A command-line flag may choose a review mode. Without one, onboarding appears after
 * a short delay only until the completion flag is stored in the defaults. The window wrapper comes
 * from an optional factory at construction and opens its real window on first show. Its callbacks
 * hold a QPointer, so they do nothing once the delegate is gone. While onboarding is shown the
 * policy is regular, and closing the window returns it to accessory.
 */
#include "Vono_Host/App/AppDelegate.h"

#include "Platform/Clock/Clock.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Desktop/ActivationPolicy.h"
#include "Vono_Host/App/AuthService.h"

#include <QTimer>

using namespace std::chrono_literals;
using Policy = platform::ActivationPolicy::Policy;

namespace vono {

namespace {

constexpr auto OnboardingDelay = 300ms;

} // namespace

ReviewLaunchMode reviewLaunchModeFrom(const QStringList &arguments)
{
    // The first matching flag wins, in this order. Example: --show-settings together with
    // --show-onboarding gives settings.
    if (arguments.contains(QStringLiteral("--show-permissions")))
        return ReviewLaunchMode::permissions;
    if (arguments.contains(QStringLiteral("--show-settings")))
        return ReviewLaunchMode::settings;
    if (arguments.contains(QStringLiteral("--show-onboarding")))
        return ReviewLaunchMode::onboarding;
    return ReviewLaunchMode::none;
}

AppDelegate::AppDelegate(Dependencies dependencies, const QStringList &arguments, QObject *parent)
    : QObject(parent), m_deps(std::move(dependencies)), m_reviewLaunchMode(reviewLaunchModeFrom(arguments))
{
    if (m_deps.makeOnboardingWindow)
        m_onboardingWindow = m_deps.makeOnboardingWindow();
}

AppDelegate::~AppDelegate()
{
    m_onboardingWindow.reset();
}

void AppDelegate::applicationDidFinishLaunching()
{
    // Every launch starts as accessory. The branches below switch to regular only when they show a
    // window.
    m_deps.activation.setPolicy(Policy::accessory);
    switch (m_reviewLaunchMode) {
    case ReviewLaunchMode::onboarding:
        // Review launches allow closing and do not store completion; the normal first run below
        // allows no close and stores completion when it finishes.
        showLater(OnboardingStep::signIn, true, false);
        break;
    case ReviewLaunchMode::permissions:
        showLater(OnboardingStep::permissions, true, false);
        break;
    case ReviewLaunchMode::settings:
        // Deferred to the next pass of the event loop, so the settings window opens only after
        // launch handling has returned.
        QTimer::singleShot(0, this, [this] {
            m_deps.activation.setPolicy(Policy::regular);
            m_deps.activation.activate(true);
            if (m_deps.showSettingsWindow)
                m_deps.showSettingsWindow();
        });
        break;
    case ReviewLaunchMode::none:
        if (!m_deps.defaults.boolean(QString::fromLatin1(HasCompletedOnboardingKey)))
            showLater(std::nullopt, false, true);
        break;
    }
}

void AppDelegate::showLater(std::optional<OnboardingStep> initialStep, bool allowClose, bool persistCompletionState)
{
    showAfterDelay(this, m_deps.clock, initialStep, allowClose, persistCompletionState);
}

QCoro::Task<> AppDelegate::showAfterDelay(QPointer<AppDelegate> self, platform::Clock &clock,
                                          std::optional<OnboardingStep> initialStep, bool allowClose,
                                          bool persistCompletionState)
{
    // The delegate may be destroyed during the wait; the QPointer is then null and nothing is
    // shown.
    co_await clock.sleep(OnboardingDelay, platform::CancelToken());
    if (self)
        self->showOnboarding(initialStep, allowClose, persistCompletionState);
}

void AppDelegate::showOnboarding(std::optional<OnboardingStep> initialStep, bool allowClose,
                                 bool persistCompletionState)
{
    // All four shared services must already exist; otherwise the call is dropped silently and
    // nothing is retried.
    if (!sharedAuthService || !sharedPermissionService || !sharedHostStatusService || !sharedLaunchAgentService)
        return;
    if (!m_onboardingWindow)
        return;

    if (m_onboardingWindow->exists()) {
        // A window closed by the user is kept: it comes back with its step and state, and the
        // arguments of this call are not applied to it.
        m_onboardingWindow->recenterOnPointerScreen();
        m_deps.activation.setPolicy(Policy::regular);
        bringToFront();
        return;
    }

    QPointer<AppDelegate> self(this);
    // Callbacks in order: finish, may-close (true once the delegate is gone, so the window is
    // never held open by it), and closing.
    m_onboardingWindow->create(initialStep, allowClose,
                               {[self, persistCompletionState] {
                                    if (self)
                                        self->completeOnboarding(persistCompletionState);
                                },
                                [self] { return !self || self->onboardingWindowShouldClose(); },
                                [self] {
                                    if (self)
                                        self->onboardingWindowClosing();
                                }});
    m_onboardingCanClose = allowClose;

    m_deps.activation.setPolicy(Policy::regular);
    bringToFront();
    // Set only after creation, so onboardingWindowClosing() undoes policy and state only for a
    // window this method opened.
    m_observingWindowClose = true;
}

void AppDelegate::bringToFront()
{
    m_deps.activation.activate(false);
    m_onboardingWindow->bringToFront();
}

void AppDelegate::onboardingWindowClosing()
{
    if (m_observingWindowClose)
        onboardingWindowWillClose();
    Q_EMIT onboardingWindowClosed();
}

void AppDelegate::onboardingWindowWillClose()
{
    // Resets the close permission and the observing flag, so the next show starts from a clean
    // state.
    m_deps.activation.setPolicy(Policy::accessory);
    m_onboardingWindow->clearMenu();
    m_onboardingCanClose = false;
    m_observingWindowClose = false;
}

void AppDelegate::completeOnboarding(bool persistCompletionState)
{
    if (persistCompletionState)
        m_deps.defaults.setBool(QString::fromLatin1(HasCompletedOnboardingKey), true);
    m_onboardingWindow->finish();
}

bool AppDelegate::hasCompletedOnboarding() const
{
    return m_deps.defaults.boolean(QString::fromLatin1(HasCompletedOnboardingKey));
}

bool AppDelegate::onboardingWindowShouldClose() const
{
    // Closing is allowed in review launches or once onboarding has been completed.
    if (m_onboardingCanClose)
        return true;
    return m_deps.defaults.boolean(QString::fromLatin1(HasCompletedOnboardingKey));
}

bool AppDelegate::applicationShouldHandleReopen()
{
    // True lets the default reopen handling proceed; false means this method has dealt with the
    // reopen itself.
    if (m_reviewLaunchMode != ReviewLaunchMode::none)
        return true;
    if (m_deps.defaults.boolean(QString::fromLatin1(HasCompletedOnboardingKey)))
        return true;
    // A visible window is only raised. A hidden or never-created one goes through
    // showOnboarding(), which shows it as a first-run window.
    if (m_onboardingWindow && m_onboardingWindow->exists() && m_onboardingWindow->isVisible()) {
        m_onboardingWindow->raise();
        return false;
    }
    showOnboarding(std::nullopt, false, true);
    return false;
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() const
{
    // Only review launches quit when their last window closes; a normal launch keeps running as an
    // accessory.
    return m_reviewLaunchMode != ReviewLaunchMode::none;
}

void AppDelegate::openUrls(const QList<QUrl> &urls)
{
    for (const QUrl &url : urls) {
        // Each URL is handled on a later pass of the event loop. The auth service is looked up at
        // that point and held by a QPointer across the await.
        QTimer::singleShot(0, this, [url] {
            if (AuthService *auth = sharedAuthService)
                [](QPointer<AuthService> service, QUrl opened) -> QCoro::Task<> {
                    if (service)
                        co_await service->handleOpenURL(opened);
                }(auth, url);
        });
    }
}

} // namespace vono
