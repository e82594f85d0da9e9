#include "Vono_Host/UI/OnboardingWindowController.h"

#include "Vono_Host/App/AppDelegate.h"
#include "Vono_Host/UI/OnboardingView.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>

namespace vono::ui {

namespace {

constexpr QSize OnboardingSize(580, 620);

} // namespace

OnboardingWindowController::OnboardingWindowController(Environment environment, QObject *parent)
    : QObject(parent), m_env(std::move(environment))
{
}

OnboardingWindowController::~OnboardingWindowController()
{
    delete m_window.data();
}

bool OnboardingWindowController::exists() const
{
    return m_window;
}

bool OnboardingWindowController::isVisible() const
{
    return m_window && m_window->isVisible();
}

void OnboardingWindowController::create(std::optional<OnboardingStep> initialStep, bool closable, Callbacks callbacks)
{
    m_callbacks = std::move(callbacks);
    auto *view = new OnboardingView(
        [finished = m_callbacks.finished] {
            if (finished)
                finished();
        },
        initialStep,
        {AppDelegate::sharedAuthService, AppDelegate::sharedPermissionService, AppDelegate::sharedHostStatusService,
         AppDelegate::sharedLaunchAgentService, &m_env.defaults, m_env.clipboard, m_env.urlOpener, m_env.log});
    view->resize(OnboardingSize);

    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (closable)
        flags |= Qt::WindowCloseButtonHint;
    auto *window = new QMainWindow(nullptr, flags);
    window->setObjectName(QStringLiteral("onboardingWindow"));
    window->setWindowTitle(QStringLiteral("Welcome to Vono Host"));
    window->setCentralWidget(view);
    window->setFixedSize(OnboardingSize);
    m_window = window;
    recenterOnPointerScreen();

    // The application menu lives as long as the window is open: "Quit Vono Host", Ctrl+Q.
    QMenu *menu = window->menuBar()->addMenu(QStringLiteral("Vono Host"));
    QAction *quit = menu->addAction(QStringLiteral("Quit Vono Host"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

    window->installEventFilter(this);
}

void OnboardingWindowController::bringToFront()
{
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void OnboardingWindowController::raise()
{
    m_window->raise();
    m_window->activateWindow();
}

void OnboardingWindowController::clearMenu()
{
    if (m_window)
        m_window->menuBar()->clear();
}

void OnboardingWindowController::finish()
{
    if (QPointer<QMainWindow> window = m_window) {
        m_closingProgrammatically = true;
        window->close();
        m_closingProgrammatically = false;
        // The view's button is still on the stack: free the window once it has returned.
        window->deleteLater();
    }
    m_window = nullptr;
}

bool OnboardingWindowController::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Close && watched == m_window) {
        if (!m_closingProgrammatically && m_callbacks.shouldClose && !m_callbacks.shouldClose()) {
            event->ignore();
            return true;
        }
        if (m_callbacks.closing)
            m_callbacks.closing();
    }
    return QObject::eventFilter(watched, event);
}

void OnboardingWindowController::recenterOnPointerScreen()
{
    QWidget *window = m_window;
    if (!window)
        return;
    const QPoint pointer = m_env.pointerPosition ? m_env.pointerPosition() : QPoint();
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

} // namespace vono::ui
