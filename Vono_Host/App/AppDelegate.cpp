#include "Vono_Host/App/AppDelegate.h"

#include "Platform/Clock/Clock.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Desktop/ActivationPolicy.h"
#include "Vono_Host/App/AuthService.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QScreen>
#include <QTimer>

using namespace std::chrono_literals;
using Policy = platform::ActivationPolicy::Policy;

namespace vono {

namespace {

constexpr auto OnboardingDelay = 300ms;
constexpr QSize OnboardingSize(580, 620);

} // namespace

ReviewLaunchMode reviewLaunchModeFrom(const QStringList &arguments)
{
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
}

AppDelegate::~AppDelegate()
{
    delete m_onboardingWindow.data();
}

void AppDelegate::applicationDidFinishLaunching()
{
    m_deps.activation.setPolicy(Policy::accessory);
    switch (m_reviewLaunchMode) {
    case ReviewLaunchMode::onboarding:
        showLater(OnboardingView::Step::signIn, true, false);
        break;
    case ReviewLaunchMode::permissions:
        showLater(OnboardingView::Step::permissions, true, false);
        break;
    case ReviewLaunchMode::settings:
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

void AppDelegate::showLater(std::optional<OnboardingView::Step> initialStep, bool allowClose,
                            bool persistCompletionState)
{
    showAfterDelay(this, m_deps.clock, initialStep, allowClose, persistCompletionState);
}

QCoro::Task<> AppDelegate::showAfterDelay(QPointer<AppDelegate> self, platform::Clock &clock,
                                          std::optional<OnboardingView::Step> initialStep, bool allowClose,
                                          bool persistCompletionState)
{
    co_await clock.sleep(OnboardingDelay, platform::CancelToken());
    if (self)
        self->showOnboarding(initialStep, allowClose, persistCompletionState);
}

void AppDelegate::showOnboarding(std::optional<OnboardingView::Step> initialStep, bool allowClose,
                                 bool persistCompletionState)
{
    if (!sharedAuthService || !sharedPermissionService || !sharedHostStatusService || !sharedLaunchAgentService)
        return;

    if (m_onboardingWindow) {
        // A window closed by the user is kept: it comes back with its step and state, and the
        // arguments of this call are not applied to it.
        recenterWindowOnCursorScreen(m_onboardingWindow);
        m_deps.activation.setPolicy(Policy::regular);
        bringToFront(m_onboardingWindow);
        return;
    }

    QPointer<AppDelegate> self(this);
    auto *view = new OnboardingView(
        [self, persistCompletionState] {
            if (self)
                self->completeOnboarding(persistCompletionState);
        },
        initialStep,
        {sharedAuthService, sharedPermissionService, sharedHostStatusService, sharedLaunchAgentService,
         &m_deps.defaults, m_deps.clipboard, m_deps.urlOpener, m_deps.log});
    view->resize(OnboardingSize);

    m_onboardingCanClose = allowClose;

    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (allowClose)
        flags |= Qt::WindowCloseButtonHint;
    auto *window = new QMainWindow(nullptr, flags);
    window->setObjectName(QStringLiteral("onboardingWindow"));
    window->setWindowTitle(QStringLiteral("Welcome to Vono Host"));
    window->setCentralWidget(view);
    window->setFixedSize(OnboardingSize);
    recenterWindowOnCursorScreen(window);

    // The application menu lives as long as the window is open: "Quit Vono Host", Ctrl+Q.
    QMenu *menu = window->menuBar()->addMenu(QStringLiteral("Vono Host"));
    QAction *quit = menu->addAction(QStringLiteral("Quit Vono Host"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

    m_deps.activation.setPolicy(Policy::regular);
    bringToFront(window);

    window->installEventFilter(this);
    m_observingWindowClose = true;
    m_onboardingWindow = window;
}

void AppDelegate::bringToFront(QWidget *window)
{
    m_deps.activation.activate(false);
    window->show();
    window->raise();
    window->activateWindow();
}

bool AppDelegate::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Close && watched == m_onboardingWindow) {
        if (!m_closingProgrammatically && !windowShouldClose(m_onboardingWindow)) {
            event->ignore();
            return true;
        }
        if (m_observingWindowClose)
            onboardingWindowWillClose();
        Q_EMIT onboardingWindowClosed();
    }
    return QObject::eventFilter(watched, event);
}

void AppDelegate::onboardingWindowWillClose()
{
    m_deps.activation.setPolicy(Policy::accessory);
    if (m_onboardingWindow)
        m_onboardingWindow->menuBar()->clear();
    m_onboardingCanClose = false;
    m_observingWindowClose = false;
}

void AppDelegate::completeOnboarding(bool persistCompletionState)
{
    if (persistCompletionState)
        m_deps.defaults.setBool(QString::fromLatin1(HasCompletedOnboardingKey), true);
    if (QPointer<QMainWindow> window = m_onboardingWindow) {
        m_closingProgrammatically = true;
        window->close();
        m_closingProgrammatically = false;
        // The view's button is still on the stack: free the window once it has returned.
        window->deleteLater();
    }
    m_onboardingWindow = nullptr;
}

bool AppDelegate::hasCompletedOnboarding() const
{
    return m_deps.defaults.boolean(QString::fromLatin1(HasCompletedOnboardingKey));
}

bool AppDelegate::windowShouldClose(const QWidget *window) const
{
    if (!m_onboardingWindow || window != m_onboardingWindow || m_onboardingCanClose)
        return true;
    return m_deps.defaults.boolean(QString::fromLatin1(HasCompletedOnboardingKey));
}

bool AppDelegate::applicationShouldHandleReopen()
{
    if (m_reviewLaunchMode != ReviewLaunchMode::none)
        return true;
    if (m_deps.defaults.boolean(QString::fromLatin1(HasCompletedOnboardingKey)))
        return true;
    if (m_onboardingWindow && m_onboardingWindow->isVisible()) {
        m_onboardingWindow->raise();
        m_onboardingWindow->activateWindow();
        return false;
    }
    showOnboarding(std::nullopt, false, true);
    return false;
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() const
{
    return m_reviewLaunchMode != ReviewLaunchMode::none;
}

void AppDelegate::openUrls(const QList<QUrl> &urls)
{
    for (const QUrl &url : urls) {
        QTimer::singleShot(0, this, [url] {
            if (AuthService *auth = sharedAuthService)
                [](QPointer<AuthService> service, QUrl opened) -> QCoro::Task<> {
                    if (service)
                        co_await service->handleOpenURL(opened);
                }(auth, url);
        });
    }
}

void AppDelegate::recenterWindowOnCursorScreen(QWidget *window) const
{
    const QPoint pointer = m_deps.pointerPosition ? m_deps.pointerPosition() : QPoint();
    QScreen *screen = nullptr;
    for (QScreen *candidate : QGuiApplication::screens()) {
        if (candidate->geometry().contains(pointer)) {
            screen = candidate;
            break;
        }
    }
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return; // the window manager places it
    const QRect visible = screen->availableGeometry();
    const QSize size = window->frameGeometry().size().expandedTo(window->size());
    window->move(visible.x() + (visible.width() - size.width()) / 2,
                 visible.y() + (visible.height() - size.height()) / 2);
}

} // namespace vono
