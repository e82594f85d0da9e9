#include "Platform/Display/XcbDisplayLayout.h"

#include <QSocketNotifier>

#include <xcb/randr.h>

#include <algorithm>

namespace platform {

XcbDisplayLayout::XcbDisplayLayout() = default;

// The notifier goes before the connection whose descriptor it watches.
XcbDisplayLayout::~XcbDisplayLayout()
{
    m_watchNotifier.reset();
}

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
    // A watch lost with a server that went away comes back with the next server.
    if (m_onChanged && !m_watchSession)
        watch();
    auto monitors = queryMonitors(m_session->get(), m_session->root());
    if (!monitors) {
        m_session.reset();
        return Unexpected{monitors.error()};
    }
    const QSize screen = rootSize(m_session->get(), m_session->root());
    if (xcb_connection_has_error(m_session->get())) {
        m_session.reset();
        return Unexpected{displayError(display_error::ConnectionFailed,
                                       QStringLiteral("the X server connection was lost"))};
    }
    return onScreen(toDisplays(*monitors), screen);
}

void XcbDisplayLayout::setOnChanged(ChangeHandler handler)
{
    m_onChanged = std::move(handler);
    m_watchNotifier.reset();
    m_watchSession.reset();
    if (m_onChanged)
        watch();
}

void XcbDisplayLayout::watch()
{
    auto session = connectXcb();
    if (!session)
        return;
    xcb_connection_t *c = session->get();
    const xcb_query_extension_reply_t *randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (randr && randr->present) {
        const XcbReply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        if (version) {
            xcb_randr_select_input(c, session->root(),
                                   XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE
                                       | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        }
    }
    // Other clients' masks on the root are their own: this one sees only what it asked for.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, session->root(), XCB_CW_EVENT_MASK, &mask);
    if (xcb_flush(c) <= 0 || xcb_connection_has_error(c))
        return;
    m_watchSession = std::move(session.value());
    m_watchNotifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
    QObject::connect(m_watchNotifier.get(), &QSocketNotifier::activated, m_watchNotifier.get(),
                     [this] { drainChanges(); });
}

void XcbDisplayLayout::drainChanges()
{
    xcb_connection_t *c = m_watchSession->get();
    bool changed = false;
    // Every event this connection can get is a change report: one call for all that arrived.
    while (const XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(c)})
        changed = changed || event->response_type != 0;
    if (xcb_connection_has_error(c)) {
        // The server went away: displays() watches again once it can reach one. The notifier
        // cannot be destroyed inside its own signal.
        m_watchNotifier->setEnabled(false);
        m_watchNotifier.release()->deleteLater();
        m_watchSession.reset();
        changed = true;
    }
    if (changed && m_onChanged) {
        const ChangeHandler handler = m_onChanged; // it may replace itself
        handler();
    }
}

std::vector<DisplayInfo> XcbDisplayLayout::toDisplays(const std::vector<XcbMonitor> &monitors)
{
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
        d.bounds = QRectF(m.rect);
        d.primary = m.primary;
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<DisplayInfo> XcbDisplayLayout::onScreen(std::vector<DisplayInfo> displays, QSize screen)
{
    const QRectF area(QPointF(0, 0), QSizeF(screen));
    std::erase_if(displays, [&](const DisplayInfo &d) { return !area.contains(d.bounds); });
    return displays;
}

} // namespace platform
