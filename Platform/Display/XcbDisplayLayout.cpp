#include "Platform/Display/XcbDisplayLayout.h"

#include <algorithm>

namespace platform {

Expected<std::vector<DisplayInfo>, Error> XcbDisplayLayout::displays()
{
    if (m_session && xcb_connection_has_error(m_session->get()))
        m_session.reset();
    if (!m_session) {
        auto session = connectXcb();
        if (!session)
            return Unexpected{session.error()};
        m_session = std::move(session.value());
    }
    auto monitors = queryMonitors(m_session->get(), m_session->root());
    if (!monitors) {
        m_session.reset();
        return Unexpected{monitors.error()};
    }
    return toDisplays(*monitors);
}

std::vector<DisplayInfo> XcbDisplayLayout::toDisplays(const std::vector<XcbMonitor> &monitors)
{
    const QPoint origin = mainOrigin(monitors);
    std::vector<DisplayInfo> out;
    out.reserve(monitors.size());
    for (const XcbMonitor &m : monitors) {
        DisplayInfo d;
        d.id = displayIdForName(m.name);
        while (std::any_of(out.begin(), out.end(), [&](const DisplayInfo &o) { return o.id == d.id; }))
            d.id = d.id == 0xFFFFFFFFu ? 1 : d.id + 1;
        d.width = m.rect.width();
        d.height = m.rect.height();
        d.name = m.name.isEmpty() ? fallbackDisplayName(d.width, d.height)
                                  : QString::fromUtf8(m.name);
        d.bounds = QRectF(m.rect.translated(-origin));
        d.primary = m.primary;
        out.push_back(std::move(d));
    }
    return out;
}

} // namespace platform
