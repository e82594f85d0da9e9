/*
 * Keeps the tray icon's image in step with the host status service's connection state and reports
 * plain clicks on it. Each state kind maps to one symbol name, and each symbol is drawn in white
 * on a disc of the kind's colour. update rebuilds the icon only when the symbol name changes, so
 * repeated stateChanged signals with the same kind cost nothing.
 */
#include "Vono_Host/UI/MenuBarLabel.h"

#include "Vono_Host/UI/Symbols.h"

#include <QPainter>

namespace vono::ui {

namespace {
namespace text {
const QString AppName = QStringLiteral("Vono Host");
} // namespace text
} // namespace

using Kind = HostStatusService::ConnectionState::Kind;

QString MenuBarLabel::symbolFor(Kind kind)
{
    // The switch lists each Kind with no default; the empty return after it covers values outside
    // the enum.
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

QIcon MenuBarLabel::iconFor(Kind kind)
{
    QColor disc;
    switch (kind) {
    case Kind::offline:
        disc = QColor(0x6b, 0x6b, 0x73);
        break;
    case Kind::connecting:
        disc = QColor(0xb7, 0x79, 0x1f);
        break;
    case Kind::online:
        disc = QColor(0x2f, 0x9e, 0x44);
        break;
    case Kind::error:
        disc = QColor(0xd6, 0x45, 0x41);
        break;
    }
    QIcon icon;
    // Several sizes go into one QIcon so the tray can take the one nearest its panel size rather
    // than scale a single bitmap.
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(disc);
        painter.drawEllipse(QRectF(0, 0, size, size));
        // The symbol fills 62% of the disc, centred. For example, at 32 px: inner = qRound(19.84)
        // = 20 and offset = (32 − 20) / 2 = 6.
        const int inner = qRound(size * 0.62);
        const int offset = (size - inner) / 2;
        painter.drawPixmap(offset, offset, symbols::pixmap(symbolFor(kind), inner, Qt::white));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

MenuBarLabel::MenuBarLabel(HostStatusService &status, QObject *parent) : QObject(parent), m_status(status)
{
    m_icon.setToolTip(text::AppName);
    connect(&m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only Trigger counts; context, double and middle clicks are not reported.
        if (reason == QSystemTrayIcon::Trigger)
            Q_EMIT clicked();
    });
    connect(&m_status, &HostStatusService::stateChanged, this, &MenuBarLabel::update);
    // Sets the first icon now rather than waiting for a state change.
    update();
}

void MenuBarLabel::update()
{
    const QString symbol = symbolFor(m_status.state().kind);
    // m_symbol starts empty, so the first call always builds the icon; later calls rebuild the six
    // pixmaps only on a new symbol.
    if (symbol == m_symbol)
        return;
    m_symbol = symbol;
    m_icon.setIcon(iconFor(m_status.state().kind));
}

} // namespace vono::ui
