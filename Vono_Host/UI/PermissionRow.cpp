/*
 * Builds a widget that shows whether one permission is granted, in one of three layouts chosen
 * once at construction. The constructor calls one builder, which creates the child widgets for its
 * style and leaves the pointer members of the other styles null. refresh() then reads only the
 * members of the current style. setGranted() stores the state and calls refresh(), and
 * showExplanation() drives the advice label that every builder adds through addNotes(). Button
 * presses are only passed on as signals.
 */
#include "Vono_Host/UI/PermissionRow.h"

#include "Vono_Host/UI/PermissionHelp.h"
#include "Vono_Host/UI/Theme.h"
#include "Vono_Host/UI/Widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace vono::ui {

namespace {
namespace text {
const QString Allow = QStringLiteral("Allow");
const QString Allowed = QStringLiteral("Allowed");
const QString NotAllowed = QStringLiteral("Not allowed");
const QString Request = QStringLiteral("Request");
const QString TriggerPrompt = QStringLiteral("Trigger system prompt");
const QString OpenSystemSettings = QStringLiteral("Open Desktop Settings");
const QString Open = QStringLiteral("Open\u2026");
} // namespace text
} // namespace

using theme::TextStyle;
using theme::Weight;

// Content is moved into the member before the builders run, because they read title, detail,
// symbol and need from it.
PermissionRow::PermissionRow(Style style, Content content, QWidget *parent)
    : QWidget(parent), m_style(style), m_content(std::move(content))
{
    setAccessibleName(m_content.title);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    switch (m_style) {
    case Style::compact:
        buildCompact();
        break;
    case Style::card:
        buildCard();
        break;
    case Style::form:
        buildForm();
        break;
    }
    // refresh() returns early until this is set, so it only touches widgets that a builder has
    // already created.
    m_built = true;
    // m_granted starts false and setGranted(false) returns early, so this call is what first sets
    // the not-granted symbol, texts and colours.
    refresh();
}

void PermissionRow::buildCompact()
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->setAlignment(Qt::AlignTop);

    auto *symbolBox = new QVBoxLayout;
    symbolBox->setContentsMargins(0, 1, 0, 0);
    // Starts as the warning symbol; refresh() swaps in the check symbol once the permission is
    // granted.
    m_symbol = theme::named(new SymbolLabel(QStringLiteral("exclamationmark.circle"), 18, theme::accent(), this),
                            QStringLiteral("statusSymbol"), m_content.title);
    symbolBox->addWidget(m_symbol);
    symbolBox->addStretch();
    row->addLayout(symbolBox);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(theme::label(m_content.title, TextStyle::subheadline, this, Weight::bold));
    texts->addWidget(theme::secondaryLabel(m_content.detail, TextStyle::caption, this));
    addNotes(texts, this);
    texts->addStretch();
    row->addLayout(texts, 1);
    row->addSpacing(4);

    // The accessible name joins the button text and the title, so several Allow buttons on one
    // screen can be told apart.
    m_allow = theme::named(new QPushButton(text::Allow, this), QStringLiteral("allowButton"),
                           text::Allow + u' ' + m_content.title);
    m_allow->setFont(theme::font(TextStyle::caption));
    m_allow->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_allow, &QPushButton::clicked, this, &PermissionRow::allowClicked);
    row->addWidget(m_allow, 0, Qt::AlignTop);
}

// Card shape: the permission's own symbol in a 32 by 32 frame on a rounded panel, a check after
// the title, and either an "Allowed" label or a "Request" menu button. refresh() decides which of
// the two is shown.
void PermissionRow::buildCard()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_card = new RoundedPanel(theme::white(0.06), 10, this);
    outer->addWidget(m_card);

    auto *row = new QHBoxLayout(m_card);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);
    row->setAlignment(Qt::AlignTop);

    auto *frame = new QWidget(m_card);
    frame->setFixedSize(32, 32);
    auto *frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    m_symbol = theme::named(new SymbolLabel(m_content.symbol, 22, theme::accent(), frame),
                            QStringLiteral("statusSymbol"), m_content.title);
    frameLayout->addWidget(m_symbol, 0, Qt::AlignCenter);
    row->addWidget(frame, 0, Qt::AlignTop);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    titleRow->addWidget(theme::label(m_content.title, TextStyle::subheadline, m_card, Weight::bold));
    m_titleCheck = theme::named(new SymbolLabel(QStringLiteral("checkmark.circle.fill"), 12, theme::green(), m_card),
                                QStringLiteral("grantedCheck"), text::Allowed);
    titleRow->addWidget(m_titleCheck);
    titleRow->addStretch();
    texts->addLayout(titleRow);
    texts->addWidget(theme::secondaryLabel(m_content.detail, TextStyle::caption, m_card));
    addNotes(texts, m_card);
    row->addLayout(texts, 1);

    m_allowed = theme::named(theme::label(text::Allowed, TextStyle::caption, m_card), QStringLiteral("allowedText"),
                             text::Allowed);
    m_allowed->setWordWrap(false);
    theme::setTextColor(m_allowed, theme::green());
    row->addWidget(m_allowed, 0, Qt::AlignTop);

    m_request = theme::named(new QToolButton(m_card), QStringLiteral("requestMenuButton"),
                             text::Request + u' ' + m_content.title);
    m_request->setText(text::Request);
    m_request->setAutoRaise(true);
    // InstantPopup opens the menu on press, so the button has no click action of its own; only the
    // two menu actions emit signals.
    m_request->setPopupMode(QToolButton::InstantPopup);
    m_request->setFont(theme::font(TextStyle::caption));
    // Parented to the button so it is freed with it. requestMenu() hands it out, and it stays null
    // in the other two shapes.
    m_requestMenu = new QMenu(m_request);
    m_requestMenu->setObjectName(QStringLiteral("requestMenu"));
    connect(m_requestMenu->addAction(text::TriggerPrompt), &QAction::triggered, this,
            &PermissionRow::triggerPromptChosen);
    connect(m_requestMenu->addAction(text::OpenSystemSettings), &QAction::triggered, this,
            &PermissionRow::openSettingsChosen);
    m_request->setMenu(m_requestMenu);
    row->addWidget(m_request, 0, Qt::AlignTop);
}

// Form shape: a status dot and a status text, both filled by refresh(), an "Open…" button that
// emits openSettingsChosen(), and the notes below. No title label is created; the title appears
// only in the button's accessible name.
void PermissionRow::buildForm()
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    column->addLayout(row);
    m_dot = new Dot(10, theme::orange(), this);
    m_dot->setObjectName(QStringLiteral("statusDot"));
    row->addWidget(m_dot);
    m_status = theme::named(theme::label(QString(), TextStyle::body, this), QStringLiteral("statusText"), QString());
    m_status->setWordWrap(false);
    row->addWidget(m_status);
    row->addStretch();
    auto *open = theme::named(new QPushButton(text::Open, this), QStringLiteral("openButton"),
                              text::Open + u' ' + m_content.title);
    connect(open, &QPushButton::clicked, this, &PermissionRow::openSettingsChosen);
    row->addWidget(open);
    addNotes(column, this);
}

// All three shapes call this, so m_explanation is never null after construction and
// showExplanation() works in any style. The need line is added only when Content::need is
// non-empty.
void PermissionRow::addNotes(QBoxLayout *column, QWidget *parent)
{
    if (!m_content.need.isEmpty()) {
        QLabel *need = theme::named(theme::secondaryLabel(m_content.need, TextStyle::caption, parent),
                                    QStringLiteral("needText"), m_content.need);
        column->addWidget(need);
    }
    m_explanation = permission_help::adviceLabel(parent);
    column->addWidget(m_explanation);
}

void PermissionRow::showExplanation(const QString &text)
{
    m_explanation->setText(text);
    m_explanation->setAccessibleName(text);
    // Empty text hides the label, and so does a granted state, whatever the text.
    m_explanation->setVisible(!text.isEmpty() && !m_granted);
}

QString PermissionRow::explanation() const
{
    // isVisibleTo() checks visibility relative to this row, so the text is reported even while the
    // row's window is hidden; a hidden explanation reads as empty.
    return m_explanation->isVisibleTo(this) ? m_explanation->text() : QString();
}

void PermissionRow::setGranted(bool granted)
{
    // Repeating the current state does nothing, so callers can push the state on every change
    // signal.
    if (granted == m_granted)
        return;
    m_granted = granted;
    // Granted after all: what to do about it no longer applies.
    if (granted)
        showExplanation({});
    refresh();
}

void PermissionRow::refresh()
{
    if (!m_built)
        return;
    switch (m_style) {
    case Style::compact:
        // Compact swaps both symbol and colour: the check in green when granted, the warning in
        // the accent colour otherwise. The Allow button is hidden once the permission is granted.
        m_symbol->setSymbol(m_granted ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("exclamationmark.circle"),
                            m_granted ? theme::green() : theme::accent());
        m_allow->setVisible(!m_granted);
        break;
    case Style::card:
        // Card keeps the permission's own symbol and only recolours it. The check and "Allowed"
        // show when granted, and the Request menu button shows when not.
        m_symbol->setSymbol(m_content.symbol, m_granted ? theme::green() : theme::accent());
        m_titleCheck->setVisible(m_granted);
        m_allowed->setVisible(m_granted);
        m_request->setVisible(!m_granted);
        // The border is green at 0.35 opacity when granted and a faint white otherwise, with width
        // 1 in both cases.
        m_card->setStroke(m_granted ? [] { QColor c = theme::green(); c.setAlphaF(0.35f); return c; }()
                                    : theme::white(0.1),
                          1);
        break;
    case Style::form:
        m_dot->setColor(m_granted ? theme::green() : theme::orange());
        m_status->setText(m_granted ? text::Allowed : text::NotAllowed);
        m_status->setAccessibleName(m_status->text());
        break;
    }
    // Set for every style, so assistive tools hear the state even in shapes whose visible text
    // does not spell it out.
    setAccessibleDescription(m_granted ? text::Allowed : text::NotAllowed);
}

} // namespace vono::ui
