#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

#include <vector>

namespace vono::ui {

// The design names its pictures by the other platform's symbol names; here each name maps to an
// icon of the freedesktop theme where one fits, else to a small SVG of ours (":/symbols/").
// Main thread only.
namespace symbols {

struct Entry {
    const char *symbol;    // the design's name, e.g. "checkmark.circle.fill"
    const char *themeName; // freedesktop icon name, or nullptr
};

const std::vector<Entry> &table();

// The icon for a symbol, tinted with `color` when it is valid; a null icon for a name that is
// not in the table.
QIcon icon(const QString &symbol, const QColor &color = QColor());
QPixmap pixmap(const QString &symbol, int size, const QColor &color, qreal devicePixelRatio = 1.0);

// The application's logo ("VonoLogo").
QIcon logo();

} // namespace symbols

} // namespace vono::ui
