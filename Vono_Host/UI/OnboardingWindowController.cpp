#include "Vono_Host/UI/OnboardingWindowController.h"

#include "Platform/Core/QuitApplication.h"
#include "Vono_Host/App/AppDelegate.h"
#include "Vono_Host/UI/OnboardingView.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>

namespace vono::ui {

namespace {

// What the window manager adds around a window (title bar, borders), until the window has been
// shown and the real frame is known.
constexpr int FrameAllowance = 48;

QScreen *screenAt(const QPoint &point)
{
    for (QScreen *candidate : QGuiApplication::screens()) {
        if (candidate->geometry().contains(point))
            return candidate;
    }
    return QGuiApplication::primaryScreen();
}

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

    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (closable)
        flags |= Qt::WindowCloseButtonHint;
    auto *window = new QMainWindow(nullptr, flags);
    window->setObjectName(QStringLiteral("onboardingWindow"));
    window->setWindowTitle(QStringLiteral("Welcome to Vono Host"));
    // Whatever the guide shows (the install card, an error, a long account name) it gets the
    // height it needs: the window grows to it, and on a screen too short for it, it scrolls.
    auto *scroll = new QScrollArea(window);
    scroll->setObjectName(QStringLiteral("onboardingScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(view);
    window->setCentralWidget(scroll);
    m_view = view;
    m_window = window;

    // The application menu lives as long as the window is open: "Quit Vono Host", Ctrl+Q.
    QMenu *menu = window->menuBar()->addMenu(QStringLiteral("Vono Host"));
    QAction *quit = menu->addAction(QStringLiteral("Quit Vono Host"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, qApp, [] { platform::quitApplication(); });

    fitToContent();
    recenterOnPointerScreen();
    window->installEventFilter(this);
    view->installEventFilter(this);
}

QSize OnboardingWindowController::fittingSize() const
{
    const QSize design = OnboardingView::Size;
    const int content = qMax(design.height(), m_view->hasHeightForWidth() ? m_view->heightForWidth(design.width())
                                                                          : m_view->sizeHint().height());
    QSize size(design.width(), content + m_window->menuBar()->sizeHint().height());
    // Before it shows, the window goes to the pointer's screen; after, it stays where it is.
    QScreen *screen = m_window->isVisible() ? m_window->screen()
                                            : screenAt(m_env.pointerPosition ? m_env.pointerPosition() : QPoint());
    if (screen) {
        const int frame = m_window->isVisible() ? m_window->frameGeometry().height() - m_window->height() : FrameAllowance;
        const int room = screen->availableGeometry().height() - frame;
        if (size.height() > room) {
            // Scrolled: the bar takes its own width, the guide keeps its own.
            size.setHeight(room);
            size.rwidth() += m_window->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
        }
    }
    return size;
}

void OnboardingWindowController::fitToContent()
{
    if (!m_window || !m_view)
        return;
    const QSize size = fittingSize();
    // Grows, never shrinks under the person reading it; a larger window still fits the screen.
    if (size.height() > m_window->height() || size.width() > m_window->width() || !m_window->isVisible()) {
        m_window->resize(size.expandedTo(m_window->isVisible() ? m_window->size() : QSize()));
        if (m_window->isVisible())
            keepOnScreen();
    }
}

void OnboardingWindowController::keepOnScreen()
{
    QScreen *screen = m_window->screen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QRect frame = m_window->frameGeometry();
    QPoint corner = frame.topLeft();
    if (frame.bottom() > area.bottom())
        corner.ry() = area.bottom() - frame.height() + 1;
    corner.ry() = qMax(corner.y(), area.top());
    if (corner != frame.topLeft())
        m_window->move(corner);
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
    if (event->type() == QEvent::LayoutRequest && watched == m_view && !m_fitPending) {
        // Once the layout has settled: a resize from inside its request would run it again.
        m_fitPending = true;
        QTimer::singleShot(0, this, [this] {
            m_fitPending = false;
            fitToContent();
        });
    }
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
    QScreen *screen = screenAt(m_env.pointerPosition ? m_env.pointerPosition() : QPoint());
    if (!screen)
        return; // the window manager places it
    const QRect visible = screen->availableGeometry();
    const QSize size = window->isVisible() ? window->frameGeometry().size().expandedTo(window->size())
                                           : window->size() + QSize(0, FrameAllowance);
    window->move(visible.x() + qMax(0, (visible.width() - size.width()) / 2),
                 visible.y() + qMax(0, (visible.height() - size.height()) / 2));
}

} // namespace vono::ui
