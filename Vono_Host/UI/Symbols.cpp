/*
 * Resolves the design's symbol names to icons and pixmaps. Each lookup scans table() for the name
 * and builds a base icon from the bundled SVG or, for entries with a theme name, from the desktop
 * icon theme with the SVG as fallback. When given a valid colour, it tints every visible pixel
 * with it. A name absent from the table gives a null icon or pixmap.
 */
#include "Vono_Host/UI/Symbols.h"

#include <QFile>
#include <QPainter>

namespace vono::ui::symbols {

const std::vector<Entry> &table()
{
    // Theme icons are taken only where the name means the same thing; tinting turns them into
    // one-colour symbols like ours.
    static const std::vector<Entry> entries{
        {"display", "video-display"},
        {"display.trianglebadge.exclamationmark", nullptr},
        {"dot.radiowaves.left.and.right", nullptr},
        {"exclamationmark.triangle.fill", "dialog-warning"},
        {"person.crop.circle.badge.checkmark", nullptr},
        {"checkmark.circle.fill", nullptr},
        {"exclamationmark.circle", nullptr},
        {"key.horizontal.fill", nullptr},
        {"doc.on.doc", "edit-copy"},
        {"ellipsis.circle", nullptr},
        {"externaldrive.badge.exclamationmark", nullptr},
        {"checkmark.seal.fill", nullptr},
        {"rectangle.inset.filled.on.rectangle", nullptr},
        {"hand.tap.fill", nullptr},
        {"person.crop.circle", "avatar-default"},
        {"lock.shield", "security-high"},
        {"desktopcomputer", "computer"},
        {"arrow.down.circle", "software-update-available"},
        {"largecircle.fill.circle", nullptr},
        {"circle", nullptr},
    };
    return entries;
}

namespace {

const Entry *find(const QString &symbol)
{
    for (const Entry &entry : table()) {
        // Exact, case-sensitive comparison; the first matching entry wins.
        if (symbol == QLatin1String(entry.symbol))
            return &entry;
    }
    return nullptr;
}

QIcon baseIcon(const Entry &entry)
{
    // The resource path comes from the symbol name: "circle" becomes ":/symbols/circle.svg".
    const QIcon ours(QStringLiteral(":/symbols/%1.svg").arg(QLatin1String(entry.symbol)));
    if (!entry.themeName)
        return ours;
    // fromTheme returns the bundled icon when the current theme has no icon of that name.
    return QIcon::fromTheme(QLatin1String(entry.themeName), ours);
}

QPixmap tinted(const QIcon &icon, int size, const QColor &color, qreal dpr)
{
    QPixmap pm = icon.pixmap(QSize(size, size), dpr);
    // An invalid colour means no tint; a null pixmap has nothing to paint on.
    if (!color.isValid() || pm.isNull())
        return pm;
    QPainter painter(&pm);
    // SourceIn keeps the pixmap's alpha and replaces its colour, so antialiased edges stay soft
    // while every visible pixel takes the tint.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRect(QPoint(0, 0), pm.size()), color);
    return pm;
}

} // namespace

QPixmap pixmap(const QString &symbol, int size, const QColor &color, qreal devicePixelRatio)
{
    const Entry *entry = find(symbol);
    if (!entry)
        return {};
    return tinted(baseIcon(*entry), size, color, devicePixelRatio);
}

QIcon icon(const QString &symbol, const QColor &color)
{
    const Entry *entry = find(symbol);
    if (!entry)
        return {};
    const QIcon base = baseIcon(*entry);
    if (!color.isValid())
        return base;
    QIcon result;
    // Tinting works on pixmaps, so the icon is prerendered at these sizes at ratio 1.0, and QIcon
    // picks among them for each request.
    for (const int size : {16, 18, 20, 22, 24, 26, 28, 32, 48, 64})
        result.addPixmap(tinted(base, size, color, 1.0));
    return result;
}

QIcon logo()
{
    return QIcon(QStringLiteral(":/VonoLogo.svg"));
}

} // namespace vono::ui::symbols
