/*
 * Builds the Display settings tab, a list of clickable rows from which the user picks the display
 * that sessions stream. rebuild() discards the list and recreates it from the capture service
 * whenever the displays, the selection or the Screen Recording permission change. Showing the tab
 * asks the service to refresh its displays, and the answer arrives through those same signals.
 * Clicking a row stores the selection on the service, which triggers the next rebuild. With no
 * displays, the tab offers either Refresh or a way to the Screen Recording settings.
 */
#include "Vono_Host/App/Analytics.h"
#include "Vono_Host/App/PermissionService.h"
#include "Vono_Host/Capture/ScreenCaptureService.h"
#include "Vono_Host/UI/PermissionHelp.h"
#include "Vono_Host/UI/SettingsTabs.h"
#include "Vono_Host/UI/Theme.h"
#include "Vono_Host/UI/Widgets.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace vono::ui::settings {

namespace {
namespace text {
const QString Section = QStringLiteral("Which display does Vono stream?");
const QString NoDisplays = QStringLiteral("No displays detected yet.");
const QString Refresh = QStringLiteral("Refresh");
const QString NeedsScreenRecording =
    QStringLiteral("Screen Recording permission is required before Vono can list monitors.");
const QString OpenScreenRecording = QStringLiteral("Open Screen Recording\u2026");
const QString NextSession =
    QStringLiteral("Changes apply to the next session. The live session keeps streaming the display it started on.");
const QString Main = QStringLiteral("Main");
const QString Times = QStringLiteral(" \u00D7 ");
} // namespace text

// Callers start this coroutine without keeping the task; the QPointer makes it skip the call when
// the service is gone.
QCoro::Task<> refreshDisplays(QPointer<ScreenCaptureService> capture)
{
    if (capture)
        co_await capture->refreshAvailableDisplays();
}

} // namespace

// A button that draws only its hover and press background. Its selected and main looks are fixed
// at construction, so a changed selection needs a new row.
DisplayRow::DisplayRow(quint32 id, const QString &name, qint64 width, qint64 height, bool selected, bool main,
                       QWidget *parent)
    : QAbstractButton(parent), m_id(id), m_selected(selected), m_main(main)
{
    setObjectName(QStringLiteral("displayRow"));
    setAccessibleName(name);
    setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(4, 4, 4, 4);
    row->setSpacing(10);
    // The accessible name "selected" marks the chosen row; the marks of other rows have an empty
    // name.
    auto *mark = theme::named(new SymbolLabel(selected ? QStringLiteral("largecircle.fill.circle") : QStringLiteral("circle"),
                                              16, selected ? theme::accent() : theme::secondaryText(), this),
                              QStringLiteral("selectionMark"), selected ? QStringLiteral("selected") : QString());
    row->addWidget(mark);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(theme::label(name, theme::TextStyle::body, this));
    // Plain integers: no grouping separators whatever the locale.
    m_size = theme::secondaryLabel(QString::number(width) + text::Times + QString::number(height),
                                   theme::TextStyle::caption, this);
    m_size->setObjectName(QStringLiteral("displaySize"));
    texts->addWidget(m_size);
    row->addLayout(texts, 1);
    if (main) {
        auto *badge = new RoundedPanel(theme::white(0.08), 4, this);
        badge->setObjectName(QStringLiteral("mainBadge"));
        badge->setAccessibleName(text::Main);
        auto *badgeLayout = new QHBoxLayout(badge);
        badgeLayout->setContentsMargins(6, 2, 6, 2);
        badgeLayout->addWidget(theme::label(text::Main, theme::TextStyle::caption2, badge));
        row->addWidget(badge, 0, Qt::AlignVCenter);
    }
    // The whole row takes the click.
    for (QWidget *child : findChildren<QWidget *>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

QString DisplayRow::sizeText() const
{
    return m_size->text();
}

void DisplayRow::paintEvent(QPaintEvent *)
{
    // Nothing is drawn at rest. A pressed row gets white at 0.10 opacity and a hovered row white
    // at 0.05, in a rectangle with corner radius 6.
    if (!isDown() && !underMouse())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme::white(isDown() ? 0.10 : 0.05));
    painter.drawRoundedRect(QRectF(rect()), 6, 6);
}

DisplayTab::DisplayTab(const SettingsView::Environment &env, QWidget *parent)
    : FormTab(QStringLiteral("displayTab"), env.urlOpener, parent), m_env(env)
{
    addSection(text::Section);
    m_list = new QWidget(this);
    m_list->setObjectName(QStringLiteral("displayList"));
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(4);
    addFull(m_list);

    connect(&env.capture, &ScreenCaptureService::availableDisplaysChanged, this, &DisplayTab::rebuild);
    connect(&env.capture, &ScreenCaptureService::selectedDisplayIDChanged, this, &DisplayTab::rebuild);
    connect(&env.permissions, &PermissionService::hasScreenRecordingChanged, this, &DisplayTab::rebuild);
    rebuild();
}

void DisplayTab::showEvent(QShowEvent *event)
{
    FormTab::showEvent(event);
    // Each show asks for a fresh list; the tab itself changes only when the service emits
    // availableDisplaysChanged.
    refreshDisplays(&m_env.capture);
}

QList<DisplayRow *> DisplayTab::rows() const
{
    // findChildren also returns rows that a rebuild has hidden and scheduled with deleteLater(),
    // until the event loop frees them.
    return m_list->findChildren<DisplayRow *>();
}

void DisplayTab::rebuild()
{
    // Calling takeAt(0) repeatedly empties the layout. Each layout item is deleted here, while its
    // widget is only scheduled for deletion.
    while (QLayoutItem *item = m_listLayout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // A clicked row is still on the stack: hide it now, free it later.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }

    const QList<ScreenCaptureService::DisplayOption> &displays = m_env.capture.availableDisplays();
    if (displays.isEmpty()) {
        // Uses wider spacing between the message and the button than the 4 used between display
        // rows.
        m_listLayout->setSpacing(8);
        m_listLayout->addWidget(theme::secondaryLabel(text::NoDisplays, theme::TextStyle::body, m_list));
        QPushButton *button = nullptr;
        // With the permission, an empty list may just be out of date, so Refresh runs the query
        // again. Without it, a caption names the permission and the button opens its settings pane
        // instead.
        if (m_env.permissions.hasScreenRecording()) {
            button = theme::named(new QPushButton(text::Refresh, m_list), QStringLiteral("refreshButton"), text::Refresh);
            connect(button, &QPushButton::clicked, this, [this] { refreshDisplays(&m_env.capture); });
        } else {
            m_listLayout->addWidget(theme::secondaryLabel(text::NeedsScreenRecording, theme::TextStyle::caption, m_list));
            button = theme::named(new QPushButton(text::OpenScreenRecording, m_list),
                                  QStringLiteral("openScreenRecordingButton"), text::OpenScreenRecording);
            using Pane = PermissionService::Pane;
            QLabel *explanation = permission_help::adviceLabel(m_list);
            explanation->setText(permission_help::noPanel(Pane::screenRecording));
            explanation->setAccessibleName(explanation->text());
            connect(button, &QPushButton::clicked, this, [this, explanation] {
                // The explanation becomes visible only when openSystemSettings() reports failure,
                // and a later success hides it again.
                explanation->setVisible(!m_env.permissions.openSystemSettings(Pane::screenRecording));
            });
            m_listLayout->addWidget(button, 0, Qt::AlignLeft);
            m_listLayout->addWidget(explanation);
            return;
        }
        m_listLayout->addWidget(button, 0, Qt::AlignLeft);
        return;
    }

    m_listLayout->setSpacing(4);
    // mainDisplayID is an optional callback; without it, no row is marked main.
    const std::optional<quint32> mainID = m_env.mainDisplayID ? m_env.mainDisplayID() : std::nullopt;
    // With nothing chosen, the main display is the one sessions stream.
    const std::optional<quint32> selected = m_env.capture.selectedDisplayID() ? m_env.capture.selectedDisplayID() : mainID;
    // Example: with no display selected and main id 2, selected becomes 2, so display 2's row gets
    // the filled mark and the Main badge. With neither value known, comparing nullopt to an id is
    // false, so no row is marked.
    for (const ScreenCaptureService::DisplayOption &display : displays) {
        auto *row = new DisplayRow(display.id, display.name, display.width, display.height, selected == display.id,
                                   mainID == display.id, m_list);
        // display is captured by copy, so the handler still has the id, width and height after the
        // list it came from changes.
        connect(row, &DisplayRow::clicked, this, [this, display] {
            m_env.capture.setSelectedDisplayID(display.id);
            Analytics::track(QStringLiteral("display_selected"), {{QStringLiteral("display_id"), qint64(display.id)},
                                                                  {QStringLiteral("width"), display.width},
                                                                  {QStringLiteral("height"), display.height}});
        });
        m_listLayout->addWidget(row);
    }
    m_listLayout->addWidget(theme::secondaryLabel(text::NextSession, theme::TextStyle::caption, m_list));
}

} // namespace vono::ui::settings
