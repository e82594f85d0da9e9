/*
 * Builds the pairing-code widget in one of three styles and keeps its text in step with the host's
 * status. The constructor chooses where the parts go (this widget itself for the plain style, a
 * rounded panel for the others) and lays out per style an icon, a caption, the selectable code
 * label and the copy button. A click on that button is only re-emitted as copyClicked, so the
 * owner decides what copying does. follow() subscribes to the service's device id and state
 * signals and to the relay device id preference, and shows the current code at once.
 */
#include "Vono_Host/UI/PairingCodeCard.h"

#include "Platform/Defaults/Defaults.h"
#include "Vono_Host/Status/HostStatusService.h"
#include "Vono_Host/UI/Symbols.h"
#include "Vono_Host/UI/Theme.h"
#include "Vono_Host/UI/Widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace vono::ui {

namespace {
namespace text {
const QString PairingCode = QStringLiteral("Pairing code");
const QString CopyPairingCode = QStringLiteral("Copy pairing code");
const QString Copy = QStringLiteral("Copy");
} // namespace text
} // namespace

using theme::TextStyle;
using theme::Weight;

PairingCodeCard::PairingCodeCard(Style style, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("pairingCode"));
    setAccessibleName(text::PairingCode);
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    // For the plain style the label and button sit straight in this widget's margin-free row; the
    // other styles replace host and row with a panel and that panel's own layout.
    QWidget *host = this;
    QHBoxLayout *row = outer;
    if (style != Style::plain) {
        // Compact gets a fainter background (0.05 white, radius 6) than card (0.06 white, radius
        // 10).
        auto *panel = new RoundedPanel(theme::white(style == Style::compact ? 0.05 : 0.06),
                                       style == Style::compact ? 6 : 10, this);
        outer->addWidget(panel);
        host = panel;
        row = new QHBoxLayout(panel);
        if (style == Style::compact) {
            row->setContentsMargins(8, 6, 8, 6);
            row->setSpacing(8);
        } else {
            row->setContentsMargins(12, 12, 12, 12);
            row->setSpacing(14);
        }
    }

    m_code = new QLabel(host);
    m_code->setObjectName(QStringLiteral("pairingCodeText"));
    // Plain text keeps whatever the code contains from being read as rich-text markup.
    m_code->setTextFormat(Qt::PlainText);
    m_code->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

    switch (style) {
    case Style::compact: {
        row->addWidget(new SymbolLabel(QStringLiteral("key.horizontal.fill"), 16, theme::accent(), host));
        auto *texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(theme::secondaryLabel(text::PairingCode, TextStyle::caption2, host));
        m_code->setFont(theme::font(TextStyle::callout, Weight::regular, true));
        texts->addWidget(m_code);
        row->addLayout(texts);
        row->addStretch();
        m_copy = new QPushButton(host);
        m_copy->setIcon(symbols::icon(QStringLiteral("doc.on.doc"), theme::primaryText()));
        m_copy->setIconSize(QSize(15, 15));
        m_copy->setToolTip(text::CopyPairingCode);
        m_copy->setAccessibleName(text::CopyPairingCode);
        theme::makeBorderless(m_copy);
        break;
    }
    case Style::card: {
        row->addWidget(new SymbolLabel(QStringLiteral("key.horizontal.fill"), 26, theme::accent(), host));
        auto *texts = new QVBoxLayout;
        texts->setSpacing(4);
        texts->addWidget(theme::secondaryLabel(text::PairingCode, TextStyle::caption, host));
        m_code->setFont(theme::font(TextStyle::title2, Weight::bold, true));
        texts->addWidget(m_code);
        row->addLayout(texts);
        row->addStretch();
        m_copy = new QPushButton(symbols::icon(QStringLiteral("doc.on.doc"), theme::primaryText()), text::Copy, host);
        m_copy->setAccessibleName(text::Copy);
        m_copy->setFont(theme::font(TextStyle::caption));
        break;
    }
    case Style::plain:
        m_code->setFont(theme::font(TextStyle::body, Weight::regular, true));
        row->addWidget(m_code);
        row->addStretch();
        m_copy = new QPushButton(text::Copy, host);
        m_copy->setAccessibleName(text::Copy);
        break;
    }
    // Every case of the switch creates m_copy, so this name, its place at the row's end and the
    // click hookup apply to all three styles.
    m_copy->setObjectName(QStringLiteral("copyButton"));
    row->addWidget(m_copy);
    connect(m_copy, &QPushButton::clicked, this, &PairingCodeCard::copyClicked);
}

void PairingCodeCard::setCode(const QString &code)
{
    m_code->setText(code);
    // The accessible name follows the code so assistive tools announce the value itself.
    m_code->setAccessibleName(code);
}

void PairingCodeCard::follow(HostStatusService &host, platform::Defaults &defaults)
{
    // The update may also run from the defaults observation; the guarded pointer turns a call
    // after the service is gone into a no-op.
    const QPointer<HostStatusService> service(&host);
    const auto update = [this, service] {
        if (service)
            setCode(service->pairingCode());
    };
    connect(&host, &HostStatusService::deviceIDChanged, this, update);
    connect(&host, &HostStatusService::stateChanged, this, update);
    // The observation handle is kept in a member for the card's lifetime; only a change to the
    // relay device id key refreshes the code, since the code derives from it.
    m_defaultsObservation = defaults.observe([update](const QString &key) {
        if (key == QLatin1String(RelayClient::RelayDeviceIDKey))
            update();
    });
    // Shows the current code right away instead of waiting for the first signal or preference
    // change.
    update();
}

QString PairingCodeCard::code() const
{
    // The label's text, so the last value set by setCode, directly or through follow().
    return m_code->text();
}

} // namespace vono::ui
