/*
 * Shows a host connection state as a coloured dot beside one word. textFor and colorFor map each
 * of the four kinds to its word and theme colour, and setState applies both, also making the word
 * the pill's accessible name. The constructor starts in the offline state, so the pill is never
 * blank before its first state arrives.
 */
#include "Vono_Host/UI/StatusPill.h"

#include "Vono_Host/UI/Theme.h"
#include "Vono_Host/UI/Widgets.h"

#include <QHBoxLayout>

namespace vono::ui {

using Kind = HostStatusService::ConnectionState::Kind;

QString StatusPill::textFor(Kind kind)
{
    switch (kind) {
    case Kind::offline:
        return QStringLiteral("Offline");
    case Kind::connecting:
        return QStringLiteral("Connecting");
    case Kind::online:
        return QStringLiteral("Online");
    case Kind::error:
        return QStringLiteral("Error");
    }
    // Reached only for a value outside the four enumerators, which gives an empty word.
    return {};
}

QColor StatusPill::colorFor(Kind kind)
{
    switch (kind) {
    case Kind::offline:
        return theme::gray();
    case Kind::connecting:
        return theme::yellow();
    case Kind::online:
        return theme::green();
    case Kind::error:
        return theme::red();
    }
    // An out-of-range kind gives an invalid, default-constructed QColor.
    return {};
}

StatusPill::StatusPill(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("statusPill"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // The dot starts gray; the setState call below sets its colour again.
    m_dot = new Dot(8, theme::gray(), this);
    m_text = theme::secondaryLabel(QString(), theme::TextStyle::caption, this);
    m_text->setWordWrap(false);
    m_text->setObjectName(QStringLiteral("statusText"));
    row->addWidget(m_dot);
    row->addWidget(m_text);
    setState(HostStatusService::ConnectionState::offline());
}

void StatusPill::setState(const HostStatusService::ConnectionState &state)
{
    m_dot->setColor(colorFor(state.kind));
    m_text->setText(textFor(state.kind));
    // Screen readers get the same word as the visible text.
    setAccessibleName(textFor(state.kind));
}

QString StatusPill::text() const
{
    return m_text->text();
}

QColor StatusPill::dotColor() const
{
    return m_dot->color();
}

} // namespace vono::ui
