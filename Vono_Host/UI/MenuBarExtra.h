#pragma once

#include "Vono_Host/UI/MenuBarPopoverView.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class QLabel;

namespace vono {
class AppDelegate;
}

namespace vono::ui {

class MenuBarLabel;

// The tray icon and its popover window: a click on the icon opens the popover under it, a click
// outside (or on the icon again) closes it. The popover's content is made once and kept between
// openings, so its toast and scroll position live on. Where the desktop has no tray, and when
// the application is launched again, the same content opens as an ordinary window instead.
// Main thread only.
class MenuBarExtra : public QObject {
    Q_OBJECT
public:
    // Why the content shows as a window; the window's first line says it.
    enum class WindowReason { noTray, reopened };

    explicit MenuBarExtra(MenuBarPopoverView::Environment environment, QObject *parent = nullptr);
    ~MenuBarExtra() override;

    MenuBarLabel &label() { return *m_label; }
    MenuBarPopoverView *popover() const { return m_view.get(); }

    // Whether the desktop shows tray icons; tests replace it.
    std::function<bool()> trayAvailable;

    // The popover's content in a window of its own (title, close button, taskbar entry), made on
    // first use and kept, like the popover's.
    void showWindow(WindowReason reason);
    QWidget *window() const { return m_window.get(); }
    MenuBarPopoverView *windowContent() const { return m_windowView; }
    QString windowReasonText() const;

    // Launch finished (after the delegate's own): without a tray, a normal launch shows the
    // window, at once or once onboarding has closed.
    void launched(AppDelegate &delegate);
    // The application was opened again: when the delegate leaves it to us, the window.
    void reopened(AppDelegate &delegate);

    // Opens the popover under `anchor` (the tray icon's rectangle in global coordinates; empty:
    // the pointer's screen corner), or closes it when it is open.
    void toggle(const QRect &anchor);
    void open(const QRect &anchor);
    void close();

Q_SIGNALS:
    // After the popover was painted on screen.
    void opened();

private:
    bool eventFilter(QObject *watched, QEvent *event) override;
    QPoint placement(const QRect &anchor) const;

    std::unique_ptr<MenuBarLabel> m_label;
    std::unique_ptr<MenuBarPopoverView> m_view;
    // For the window's own content; what the popover's was made from.
    std::optional<MenuBarPopoverView::Environment> m_windowEnvironment;
    std::unique_ptr<QWidget> m_window;
    MenuBarPopoverView *m_windowView = nullptr;
    QLabel *m_windowReason = nullptr;
    bool m_awaitingPaint = false;
};

} // namespace vono::ui
