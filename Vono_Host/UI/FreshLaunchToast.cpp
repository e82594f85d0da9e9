/*
 * Shows the "session restored" notice once per restore, fading and sliding it in and out of the
 * parent's bottom trailing corner. A restore raises the bridge's flag. maybePresent lowers that
 * flag and calls setShown(true); it is called when the widget comes on screen, or when the flag
 * rises while the widget is visible. setShown drives a transition whose every value goes through
 * place, and it starts a dismiss task that calls setShown(false) after DismissAfter. Between
 * showings the widget stays alive as a clear 1 × 1 view, so showEvent and the parent's resize
 * events still reach it.
 */
#include "Vono_Host/UI/FreshLaunchToast.h"

#include "Platform/Clock/Clock.h"
#include "Vono_Host/App/HarbentAccountBridge.h"
#include "Vono_Host/UI/Theme.h"
#include "Vono_Host/UI/Widgets.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>

namespace vono::ui {

namespace {
namespace text {
const QString Restored = QStringLiteral("Vono Host restored your session.");
} // namespace text

// Margin is the gap in pixels between the toast and the parent's right and bottom edges.
// SlideDistance is how far right of its resting place the toast sits at progress 0.
constexpr int Margin = 12;
constexpr int SlideDistance = 40;
} // namespace

FreshLaunchToast::FreshLaunchToast(HarbentAccountBridge &bridge, platform::Clock &clock, QWidget *parent)
    : QWidget(parent), m_bridge(bridge), m_clock(clock)
{
    setObjectName(QStringLiteral("freshLaunchToast"));
    setAccessibleName(text::Restored);
    // The popover under it stays usable.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);

    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The panel is the only visible part and stays hidden until setShown(true); place reads its
    // hidden state to choose the 1 × 1 form.
    m_panel = new RoundedPanel(theme::black(0.86), 8, this);
    m_panel->setStroke(theme::white(0.16), 1);
    outer->addWidget(m_panel);
    auto *row = new QHBoxLayout(m_panel);
    row->setContentsMargins(12, 9, 12, 9);
    row->setSpacing(8);
    row->addWidget(new SymbolLabel(QStringLiteral("checkmark.circle.fill"), 14, theme::green(), m_panel));
    QLabel *message = theme::label(text::Restored, theme::TextStyle::caption, m_panel, theme::Weight::semibold);
    message->setWordWrap(false);
    row->addWidget(message);
    m_panel->hide();

    // The effect covers the whole widget and starts clear; only place changes its opacity after
    // this.
    auto *opacity = new QGraphicsOpacityEffect(this);
    opacity->setOpacity(0);
    setGraphicsEffect(opacity);
    // A 200 ms run from 0 (clear, shifted right) to 1 (opaque, at rest) or back; each tick
    // repositions and refades through place.
    m_transition.setDuration(200);
    connect(&m_transition, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { place(value.toDouble()); });
    // At the end of a dismissal the panel is hidden, so the final place call falls into the 1 × 1
    // form. At the end of an entrance it settles exactly at 1.
    connect(&m_transition, &QVariantAnimation::finished, this, [this] {
        if (!m_shown)
            m_panel->hide();
        place(m_shown ? 1.0 : 0.0);
    });

    connect(&m_bridge, &HarbentAccountBridge::didJustRestoreChanged, this, [this] {
        // Only a rise counts, and only while the hidden form is on screen.
        if (m_bridge.didJustRestore() && isVisible())
            maybePresent();
    });
    // Watching the parent lets eventFilter follow its resizes and keep the toast in the corner.
    if (parent)
        parent->installEventFilter(this);
    // Starts in the hidden form.
    place(0.0);
}

FreshLaunchToast::~FreshLaunchToast() = default;

void FreshLaunchToast::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The countdown starts only once the toast is on screen, so a toast shown while the popover
    // was closed still gets its full DismissAfter when the popover opens.
    if (m_shown)
        scheduleDismiss();
    else
        maybePresent();
}

bool FreshLaunchToast::eventFilter(QObject *watched, QEvent *event)
{
    // Re-anchors to the resized parent's corner at the current end state; a running transition
    // moves it again on its next value.
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place(m_shown ? 1.0 : 0.0);
    return QWidget::eventFilter(watched, event);
}

void FreshLaunchToast::maybePresent()
{
    // While the toast is up the flag stays raised, so the maybePresent call in setShown(false)
    // presents the new restore afterwards.
    if (m_shown)
        return;
    if (!m_bridge.didJustRestore())
        return;
    // Lowered before showing, so each restore is presented once.
    m_bridge.setDidJustRestore(false);
    setShown(true);
}

void FreshLaunchToast::scheduleDismiss()
{
    // The task can outlive the widget, so it captures a guarded pointer and the clock's address
    // rather than this.
    QPointer<FreshLaunchToast> self(this);
    platform::Clock *clock = &m_clock;
    // Replacing the handle cancels the pending task: that one then hides the toast at once.
    m_dismissTask = platform::StoredTask::start([self, clock](platform::CancelToken token) -> QCoro::Task<> {
        co_await clock->sleep(DismissAfter, token);
        if (self)
            self->setShown(false);
    });
}

void FreshLaunchToast::setShown(bool shown)
{
    // A same-state call leaves the running transition and countdown untouched.
    if (shown == m_shown)
        return;
    m_shown = shown;
    // The panel is shown first so that place leaves the 1 × 1 form and sizes to the panel from the
    // first frame.
    if (shown)
        m_panel->show();
    // Reduced motion: jump straight to the end state with no animation.
    if (motion::reduced()) {
        m_transition.stop();
        if (!shown)
            m_panel->hide();
        place(shown ? 1.0 : 0.0);
    } else {
        // In with an ease-out, out with an ease-in, both from where the toast is now.
        const double from = m_transition.state() == QAbstractAnimation::Running ? m_transition.currentValue().toDouble()
                                                                                 : (shown ? 0.0 : 1.0);
        m_transition.stop();
        m_transition.setEasingCurve(shown ? QEasingCurve::OutCubic : QEasingCurve::InCubic);
        // For example, hiding while the entrance is at 0.4 animates from 0.4 to 0 rather than from
        // 1 to 0, so there is no jump.
        m_transition.setStartValue(from);
        m_transition.setEndValue(shown ? 1.0 : 0.0);
        m_transition.start();
    }
    // While off screen, both the countdown and re-presenting wait for showEvent.
    if (!isVisible())
        return;
    // The form that just came on screen runs its own appearance step.
    if (shown)
        scheduleDismiss();
    else
        maybePresent();
}

void FreshLaunchToast::place(double progress)
{
    auto *opacity = static_cast<QGraphicsOpacityEffect *>(graphicsEffect());
    QWidget *parent = parentWidget();
    if (m_panel->isHidden() && progress <= 0.0) {
        // The hidden form: a clear 1 × 1 view in the corner.
        if (opacity)
            opacity->setOpacity(0);
        if (parent)
            setGeometry(parent->width() - Margin - 1, parent->height() - Margin - 1, 1, 1);
        return;
    }
    if (opacity)
        opacity->setOpacity(progress);
    // sizeHint follows the panel's layout, so the toast is as wide as its message.
    const QSize size = sizeHint();
    if (parent) {
        // For example, with a 320 px parent, a 200 px toast and progress 0.5: x = 320 − 12 − 200 +
        // 20 = 128; at progress 1 it rests at 108.
        const int x = parent->width() - Margin - size.width() + qRound((1.0 - progress) * SlideDistance);
        setGeometry(x, parent->height() - Margin - size.height(), size.width(), size.height());
    }
    // Raised on every placement so it stays above sibling widgets added after it.
    raise();
}

} // namespace vono::ui
