#include "Vono_Host/UI/MenuBarExtra.h"

#include "Vono_Host/UI/MenuBarLabel.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>

namespace vono::ui {

MenuBarExtra::MenuBarExtra(MenuBarPopoverView::Environment environment, QObject *parent) : QObject(parent)
{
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
