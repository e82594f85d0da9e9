#include "Vono_Host/UI/MenuBarExtra.h"

#include "Platform/Desktop/ActivationPolicy.h"
#include "Vono_Host/App/AppDelegate.h"
#include "Vono_Host/UI/MenuBarLabel.h"
#include "Vono_Host/UI/Theme.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

namespace vono::ui {

namespace {
namespace text {
const QString AppName = QStringLiteral("Vono Host");
const QString NoTray = QStringLiteral(
    "Your desktop has no system tray, so Vono Host opens in this window. Start Vono Host again to bring it back.");
const QString Reopened = QStringLiteral("Vono Host is already running. You can also find it in your system tray.");
} // namespace text
} // namespace

MenuBarExtra::MenuBarExtra(MenuBarPopoverView::Environment environment, QObject *parent)
    : QObject(parent), trayAvailable([] { return QSystemTrayIcon::isSystemTrayAvailable(); })
{
    m_windowEnvironment.emplace(environment);
    m_label = std::make_unique<MenuBarLabel>(environment.status);
    // Opening Settings takes the user elsewhere: the popover goes, as it would on losing focus.
    environment.showSettingsWindow = [this, show = std::move(environment.showSettingsWindow)] {
        close();
        if (show)
            show();
    };
    m_view = std::make_unique<MenuBarPopoverView>(std::move(environment));
    m_view->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    // A press outside closes the popover and goes no further: a press on the tray icon then
    // closes it rather than closing and opening it again.
    m_view->setAttribute(Qt::WA_NoMouseReplay);
    m_view->installEventFilter(this);
    connect(m_label.get(), &MenuBarLabel::clicked, this, [this] { toggle(m_label->trayIcon().geometry()); });
}

MenuBarExtra::~MenuBarExtra() = default;

void MenuBarExtra::showWindow(WindowReason reason)
{
    if (!m_window) {
        m_window = std::make_unique<QWidget>(nullptr, Qt::Window);
        m_window->setObjectName(QStringLiteral("popoverWindow"));
        m_window->setWindowTitle(text::AppName);
        m_window->setAccessibleName(text::AppName);
        // It stands in for the tray icon: it keeps its taskbar entry whatever the policy.
        m_window->setProperty(platform::ActivationPolicy::KeepInTaskbarProperty, true);
        theme::applyDark(m_window.get());
        auto *column = new QVBoxLayout(m_window.get());
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        m_windowReason = theme::secondaryLabel(QString(), theme::TextStyle::caption, m_window.get());
        m_windowReason->setObjectName(QStringLiteral("windowReason"));
        m_windowReason->setWordWrap(true);
        m_windowReason->setContentsMargins(14, 10, 14, 0);
        column->addWidget(m_windowReason);
        // Settings opens beside this window; it is an ordinary window and stays.
        m_windowView = new MenuBarPopoverView(*m_windowEnvironment, m_window.get());
        column->addWidget(m_windowView);
    }
    // Launched again where there is no tray: the tray is not where to find it.
    const bool noTray = reason == WindowReason::noTray || !trayAvailable();
    m_windowReason->setText(noTray ? text::NoTray : text::Reopened);
    m_windowReason->setAccessibleName(m_windowReason->text());
    const int width = MenuBarPopoverView::Size.width();
    m_window->setFixedSize(width, MenuBarPopoverView::Size.height() + m_windowReason->heightForWidth(width));
    close();
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

QString MenuBarExtra::windowReasonText() const
{
    return m_windowReason ? m_windowReason->text() : QString();
}

void MenuBarExtra::launched(AppDelegate &delegate)
{
    if (trayAvailable() || delegate.reviewLaunchMode() != ReviewLaunchMode::none)
        return;
    // Onboarding comes first; once it has closed, this window is the way back in.
    connect(&delegate, &AppDelegate::onboardingWindowClosed, this, [this] {
        if (!trayAvailable())
            showWindow(WindowReason::noTray);
    });
    if (delegate.hasCompletedOnboarding())
        showWindow(WindowReason::noTray);
}

void MenuBarExtra::reopened(AppDelegate &delegate)
{
    if (delegate.applicationShouldHandleReopen())
        showWindow(WindowReason::reopened);
}

void MenuBarExtra::toggle(const QRect &anchor)
{
    if (m_view->isVisible())
        close();
    else
        open(anchor);
}

void MenuBarExtra::open(const QRect &anchor)
{
    m_view->move(placement(anchor));
    m_awaitingPaint = true;
    m_view->show();
    m_view->raise();
    m_view->activateWindow();
}

void MenuBarExtra::close()
{
    m_view->close();
}

bool MenuBarExtra::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_view.get() && event->type() == QEvent::Paint && m_awaitingPaint) {
        m_awaitingPaint = false;
        // Queued: told once this paint has reached the screen.
        QMetaObject::invokeMethod(this, &MenuBarExtra::opened, Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}

QPoint MenuBarExtra::placement(const QRect &anchor) const
{
    const QPoint reference = anchor.isValid() ? anchor.center() : QCursor::pos();
    QScreen *screen = QGuiApplication::screenAt(reference);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QSize size = m_view->size();
    if (!screen)
        return anchor.bottomLeft();
    const QRect area = screen->availableGeometry();
    int x = (anchor.isValid() ? anchor.center().x() : reference.x()) - size.width() / 2;
    int y = anchor.isValid() ? anchor.bottom() + 4 : reference.y();
    // Under the icon when it fits, else above it (a tray at the bottom of the screen).
    if (y + size.height() > area.bottom() && anchor.isValid())
        y = anchor.top() - 4 - size.height();
    x = std::clamp(x, area.left(), std::max(area.left(), area.right() - size.width() + 1));
    y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() - size.height() + 1));
    return {x, y};
}

} // namespace vono::ui
