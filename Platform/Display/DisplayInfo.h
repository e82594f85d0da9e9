#pragma once

#include <QRectF>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace platform {

// One display as capture, input and the window mover see it. Rectangles and sizes are in the
// global display space, which on X11 is the root window's: a point is a root-window pixel
// (there is no per-monitor point scale, so the scale stays 1), origin at the screen's top-left
// corner, y down. It does not move when monitors come, go or change which one is primary.
struct DisplayInfo {
    quint32 id = 0;          // stable for a monitor name, across server restarts
    QString name;            // monitor or output name; "Display W×H" when it has none
    qint64 width = 0;        // points
    qint64 height = 0;       // points
    double pointPixelScale = 1.0;
    QRectF bounds;           // global display space
    bool primary = false;

    bool operator==(const DisplayInfo &) const = default;
};

// The 32-bit id of a monitor named `name`: FNV-1a of the name, never 0, so a stored selection
// still names the same monitor after the X server restarts.
quint32 displayIdForName(const QByteArray &name);

// "Display " + width + U+00D7 + height, both cut to whole numbers.
QString fallbackDisplayName(double width, double height);

// The primary display, else the first; none for an empty list.
std::optional<DisplayInfo> mainDisplay(const std::vector<DisplayInfo> &displays);
std::optional<DisplayInfo> findDisplay(const std::vector<DisplayInfo> &displays, quint32 id);

// Where a picture of `source` lands inside `target` when scaled to fit it with its aspect ratio
// kept: centred, each side at least 1 and never past the target. Empty for an empty source or
// target.
QRect fitKeepingAspect(QSize source, QSize target);

} // namespace platform
