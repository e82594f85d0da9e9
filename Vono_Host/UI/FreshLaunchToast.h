#pragma once

#include "Platform/Clock/StoredTask.h"

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

namespace platform {
class Clock;
}

namespace vono {

class HarbentAccountBridge;

namespace ui {

class RoundedPanel;

// "Vono Host restored your session.": a notice laid over the bottom trailing corner of the tray
// popover after a stored session came back at launch. It shows at most once per restore (it
// lowers the bridge's flag as it shows) and goes 3 s after it came on screen; clicks pass through
// it. Its parent places nothing: the toast keeps itself in the parent's corner. Main thread only.
class FreshLaunchToast : public QWidget {
    Q_OBJECT
public:
    static constexpr auto DismissAfter = std::chrono::seconds(3);

    FreshLaunchToast(HarbentAccountBridge &bridge, platform::Clock &clock, QWidget *parent);
    ~FreshLaunchToast() override;

    // The view state `visible`: the shown form rather than the 1 × 1 clear one.
    bool isShown() const { return m_shown; }
    bool hasPendingDismissal() const { return m_dismissTask && !m_dismissTask.isFinished(); }

    void maybePresent();
    void scheduleDismiss();

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setShown(bool shown);
    void place(double progress);

    HarbentAccountBridge &m_bridge;
    platform::Clock &m_clock;
    RoundedPanel *m_panel;
    bool m_shown = false;
    platform::StoredTask m_dismissTask;
    QVariantAnimation m_transition;
};

} // namespace ui
} // namespace vono
