/*
 * Assembles the Settings window and the scaffolding its tabs share. SettingsView moves its
 * Environment into m_env in the initialiser list, before the body builds the five tabs, and each
 * tab keeps a reference into that member. FormTab gives every tab a top-aligned form, a stretch,
 * and a centred footer of link buttons whose clicks go to the environment's UrlOpener. ElidedLabel
 * keeps the full text aside and recomputes the visible, middle-elided text whenever its text or
 * width changes.
 */
#include "Vono_Host/UI/SettingsView.h"

#include "Platform/Desktop/UrlOpener.h"
#include "Vono_Host/UI/SettingsTabs.h"
#include "Vono_Host/UI/Symbols.h"
#include "Vono_Host/UI/Theme.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace vono::ui {

namespace {
namespace text {
const QString Title = QStringLiteral("Settings");
const QString Account = QStringLiteral("Account");
const QString Permissions = QStringLiteral("Permissions");
const QString Device = QStringLiteral("Device");
const QString Display = QStringLiteral("Display");
const QString Updates = QStringLiteral("Updates");
const QString Privacy = QStringLiteral("Privacy");
const QString Terms = QStringLiteral("Terms");
const QString Support = QStringLiteral("Support");
} // namespace text

// The maker's pages and support address.
const QUrl PrivacyUrl(QStringLiteral("https://vevezidu.app/privacy"));
const QUrl TermsUrl(QStringLiteral("https://vevezidu.app/terms"));
const QUrl SupportUrl(QStringLiteral("mailto:support@vevezidu.app?subject=Vono%20Linux%20Host%20Support"));
} // namespace

SettingsView::SettingsView(Environment environment, QWidget *parent)
    : QWidget(parent), m_env(std::move(environment))
{
    setObjectName(QStringLiteral("settingsView"));
    setAccessibleName(text::Title);
    setWindowTitle(text::Title);
    theme::applyDark(this);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(Padding, Padding, Padding, Padding);
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("settingsTabs"));
    // The tab widget has a fixed size, and the window is fixed to it below, so the layout never
    // has to reflow.
    m_tabs->setFixedSize(TabViewSize);
    m_tabs->setDocumentMode(false);
    const QColor iconColor = theme::primaryText();
    // Each tab gets m_env, not the constructor argument, which has already been moved from; the
    // tabs keep the reference.
    m_tabs->addTab(new settings::AccountTab(m_env, m_tabs), symbols::icon(QStringLiteral("person.crop.circle"), iconColor),
                   text::Account);
    m_tabs->addTab(new settings::PermissionsTab(m_env, m_tabs), symbols::icon(QStringLiteral("lock.shield"), iconColor),
                   text::Permissions);
    m_tabs->addTab(new settings::DeviceTab(m_env, m_tabs), symbols::icon(QStringLiteral("desktopcomputer"), iconColor),
                   text::Device);
    m_tabs->addTab(new settings::DisplayTab(m_env, m_tabs), symbols::icon(QStringLiteral("display"), iconColor),
                   text::Display);
    m_tabs->addTab(new settings::UpdatesTab(m_env, m_tabs), symbols::icon(QStringLiteral("arrow.down.circle"), iconColor),
                   text::Updates);
    layout->addWidget(m_tabs);
    // Padding on both sides of both axes: with TabViewSize 520×420 and Padding 20 the window is
    // fixed at 560×460.
    setFixedSize(TabViewSize + QSize(2 * Padding, 2 * Padding));
}

SettingsView::~SettingsView() = default;

namespace settings {

FormTab::FormTab(const QString &objectName, platform::UrlOpener &urlOpener, QWidget *parent) : QWidget(parent)
{
    setObjectName(objectName);
    auto *layout = new QVBoxLayout(this);
    // No bottom margin here; the footer row supplies its own 6-pixel gap at the bottom.
    layout->setContentsMargins(16, 16, 16, 0);
    m_form = new QFormLayout;
    m_form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_form->setFormAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    m_form->setHorizontalSpacing(12);
    m_form->setVerticalSpacing(10);
    layout->addLayout(m_form);
    // The stretch between form and footer pushes the links to the bottom, however tall the form
    // is.
    layout->addStretch();

    auto *footer = new QHBoxLayout;
    footer->setObjectName(QStringLiteral("footer"));
    footer->setContentsMargins(0, 0, 0, 6);
    footer->setSpacing(14);
    footer->addStretch();
    // Each entry pairs a visible label with its target; the label also builds the button's object
    // and accessible names.
    const std::pair<QString, QUrl> links[] = {{text::Privacy, PrivacyUrl}, {text::Terms, TermsUrl}, {text::Support, SupportUrl}};
    for (const auto &entry : links) {
        const QString &label = entry.first;
        // The object name is the lower-cased label plus "Link": "Privacy" becomes "privacyLink".
        auto *link = theme::named(new QPushButton(label, this), label.toLower() + QStringLiteral("Link"), label);
        theme::makeLink(link);
        // The opener is captured by reference, so it must outlive every tab; the URL is copied, so
        // the loop's entry can go.
        connect(link, &QPushButton::clicked, this, [&urlOpener, url = entry.second] { urlOpener.open(url); });
        footer->addWidget(link);
    }
    footer->addStretch();
    layout->addLayout(footer);
}

void FormTab::addSection(const QString &title)
{
    QLabel *label = theme::label(title, theme::TextStyle::body, this, theme::Weight::bold);
    label->setObjectName(QStringLiteral("section"));
    m_form->addRow(label);
}

void FormTab::addFull(QWidget *widget)
{
    m_form->addRow(widget);
}

ElidedLabel::ElidedLabel(QWidget *parent) : QLabel(parent)
{
    setWordWrap(false);
    setTextFormat(Qt::PlainText);
    // The Ignored horizontal policy lets the layout give the label less than its text's width;
    // elide() then fits the text to that width.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString &text)
{
    m_full = text;
    setAccessibleName(text);
    setToolTip(text);
    elide();
}

QSize ElidedLabel::minimumSizeHint() const
{
    // Zero minimum width with the normal height, so a long text never forces the form wider.
    return {0, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    // The base handler runs first, so the new size is in place when elide() reads contentsRect().
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide()
{
    // The text is always cut from m_full, never from the shown text, so repeated resizes do not
    // compound the elision; qMax keeps the width from going negative.
    setText(fontMetrics().elidedText(m_full, Qt::ElideMiddle, qMax(0, contentsRect().width())));
}

} // namespace settings

} // namespace vono::ui
