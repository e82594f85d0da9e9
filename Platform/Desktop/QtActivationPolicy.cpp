#include "Platform/Desktop/ActivationPolicy.h"

#include <QApplication>
#include <QWidget>

namespace platform {

namespace {

// Marks the windows this class turned into tools, so that only those turn back.
constexpr const char *HiddenFromTaskbarProperty = "platformHiddenFromTaskbar";

// Changing a window's type re-creates its native window, which hides it: show it again.
void setWindowType(QWidget &window, Qt::WindowType type)
{
    const bool wasVisible = window.isVisible();
    window.setWindowFlags((window.windowFlags() & ~Qt::WindowType_Mask) | type);
    if (wasVisible)
        window.show();
}

} // namespace

void QtActivationPolicy::setPolicy(Policy policy)
{
    m_policy = policy;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (policy == Policy::accessory) {
            // A window the window manager never sees (the tray icon's own, embedded in the
            // tray) is in no taskbar; re-creating it would pull it out of the tray's socket.
            if (window->windowType() != Qt::Window || window->windowFlags().testFlag(Qt::BypassWindowManagerHint)
                || window->property(KeepInTaskbarProperty).toBool())
                continue;
            window->setProperty(HiddenFromTaskbarProperty, true);
            setWindowType(*window, Qt::Tool);
        } else if (window->property(HiddenFromTaskbarProperty).toBool()) {
            window->setProperty(HiddenFromTaskbarProperty, QVariant());
            setWindowType(*window, Qt::Window);
            if (window->isVisible()) {
                window->raise();
                window->activateWindow();
            }
        }
    }
}

void QtActivationPolicy::activate(bool ignoringOtherApps)
{
    Q_UNUSED(ignoringOtherApps)
    for (QWidget *window : QApplication::topLevelWidgets()) {
        const Qt::WindowType type = window->windowType();
        if (!window->isVisible() || type == Qt::Popup || type == Qt::ToolTip
            || type == Qt::SplashScreen)
            continue;
        window->raise();
        window->activateWindow();
    }
}

} // namespace platform
