#pragma once

#include "Vono_Host/UI/MenuBarPopoverView.h"

#include <QObject>
#include <memory>

namespace vono::ui {

class MenuBarLabel;

// The tray icon and its popover window: a click on the icon opens the popover under it, a click
// outside (or on the icon again) closes it. The popover's content is made once and kept between
// openings, so its toast and scroll position live on. Main thread only.
class MenuBarExtra : public QObject {
    Q_OBJECT
public:
    explicit MenuBarExtra(MenuBarPopoverView::Environment environment, QObject *parent = nullptr);
    ~MenuBarExtra() override;

    MenuBarLabel &label() { return *m_label; }
    MenuBarPopoverView *popover() const { return m_view.get(); }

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
    bool m_awaitingPaint = false;
};

} // namespace vono::ui
