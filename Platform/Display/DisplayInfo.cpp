/*
 * Helpers over display records: a 32-bit id hashed from a monitor name, a fallback name built from
 * a size, picking the main display or one by id from a list, and the centred aspect-keeping fit.
 * They keep no state, so they can be called in any order.
 */
#include "Platform/Display/DisplayInfo.h"

#include <algorithm>
#include <cmath>

namespace platform {

quint32 displayIdForName(const QByteArray &name)
{
    quint32 hash = 2166136261u;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    // A hash of 0 becomes 1, so no name yields 0, the id a default DisplayInfo has.
    return hash == 0 ? 1 : hash;
}

QString fallbackDisplayName(double width, double height)
{
    const auto whole = [](double v) {
        // NaN or infinity gives 0, and trunc cuts toward zero, so 1919.9 shows as 1919.
        return std::isfinite(v) ? static_cast<qint64>(std::trunc(v)) : qint64(0);
    };
    return QStringLiteral("Display %1\u00D7%2").arg(whole(width)).arg(whole(height));
}

std::optional<DisplayInfo> mainDisplay(const std::vector<DisplayInfo> &displays)
{
    const auto primary = std::find_if(displays.begin(), displays.end(),
                                      [](const DisplayInfo &d) { return d.primary; });
    if (primary != displays.end())
        return *primary;
    if (displays.empty())
        return std::nullopt;
    return displays.front();
}

std::optional<DisplayInfo> findDisplay(const std::vector<DisplayInfo> &displays, quint32 id)
{
    const auto it = std::find_if(displays.begin(), displays.end(),
                                 [id](const DisplayInfo &d) { return d.id == id; });
    if (it == displays.end())
        return std::nullopt;
    return *it;
}

QRect fitKeepingAspect(QSize source, QSize target)
{
    if (source.isEmpty() || target.isEmpty())
        return {};
    // The smaller ratio makes the picture fit both sides: 1920x1080 into 1280x1024 gives 1280x720
    // at (0, 152).
    const double factor = std::min(double(target.width()) / source.width(),
                                   double(target.height()) / source.height());
    const int w = std::clamp(int(std::lround(source.width() * factor)), 1, target.width());
    const int h = std::clamp(int(std::lround(source.height() * factor)), 1, target.height());
    return QRect((target.width() - w) / 2, (target.height() - h) / 2, w, h);
}

} // namespace platform
