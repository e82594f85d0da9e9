#include "Vono_Host/UI/MenuBarLabel.h"

#include "Vono_Host/UI/Symbols.h"
#include "Vono_Host/UI/Theme.h"

namespace vono::ui {

namespace {
namespace text {
const QString AppName = QStringLiteral("Vono Host");
} // namespace text
} // namespace

using Kind = HostStatusService::ConnectionState::Kind;

QString MenuBarLabel::symbolFor(Kind kind)
{
    switch (kind) {
    case Kind::offline:
        return QStringLiteral("display.trianglebadge.exclamationmark");
    case Kind::connecting:
        return QStringLiteral("dot.radiowaves.left.and.right");
    case Kind::online:
        return QStringLiteral("display");
    case Kind::error:
        return QStringLiteral("exclamationmark.triangle.fill");
    }
    return {};
}

MenuBarLabel::MenuBarLabel(HostStatusService &status, QObject *parent) : QObject(parent), m_status(status)
{
    m_icon.setToolTip(text::AppName);
    connect(&m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            Q_EMIT clicked();
    });
    connect(&m_status, &HostStatusService::stateChanged, this, &MenuBarLabel::update);
    update();
}

void MenuBarLabel::update()
{
    const QString symbol = symbolFor(m_status.state().kind);
    if (symbol == m_symbol)
        return;
    m_symbol = symbol;
    // Drawn light: tray panels are dark more often than not, and the popover is dark too.
    m_icon.setIcon(symbols::icon(symbol, theme::primaryText()));
}

} // namespace vono::ui
