#include "Platform/Display/XcbScreenGrabber.h"

#include "Platform/Display/DisplayLayout.h"

#include <xcb/damage.h>

#include <sys/ipc.h>
#include <sys/shm.h>

namespace platform {

namespace {

Error captureError(const QString &what)
{
    return displayError(display_error::CaptureFailed, what);
}

Error lostError()
{
    return displayError(display_error::ConnectionFailed,
                        QStringLiteral("the X server connection was lost"));
}

bool extensionPresent(xcb_connection_t *c, xcb_extension_t *ext)
{
    const xcb_query_extension_reply_t *reply = xcb_get_extension_data(c, ext);
    return reply && reply->present;
}

} // namespace

XcbScreenGrabber::XcbScreenGrabber(const XcbSession &session)
    : m_c(session.get()), m_root(session.root())
{
}

Expected<std::unique_ptr<XcbScreenGrabber>, Error> XcbScreenGrabber::create(
    const XcbSession &session)
{
    xcb_connection_t *c = session.get();
    const xcb_setup_t *setup = xcb_get_setup(c);
    int bitsPerPixel = 0;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
        if (it.data->depth == session.screen->root_depth)
            bitsPerPixel = it.data->bits_per_pixel;
    }
    if (bitsPerPixel != 32 || session.screen->root_depth < 24 ||
        setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return Unexpected{captureError(QStringLiteral("the screen's pixel layout is not supported"))};

    std::unique_ptr<XcbScreenGrabber> grabber(new XcbScreenGrabber(session));
    if (extensionPresent(c, &xcb_shm_id)) {
        const XcbReply<xcb_shm_query_version_reply_t> version(
            xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        grabber->m_useShm = version != nullptr;
    }
    if (extensionPresent(c, &xcb_damage_id)) {
        const XcbReply<xcb_damage_query_version_reply_t> version(xcb_damage_query_version_reply(
            c, xcb_damage_query_version(c, 1, 1), nullptr));
        if (version) {
            grabber->m_damage = xcb_generate_id(c);
            xcb_damage_create(c, grabber->m_damage, grabber->m_root,
                              XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES);
            grabber->m_damageEvent = static_cast<uint8_t>(
                xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY);
        }
    }
    return grabber;
}

XcbScreenGrabber::~XcbScreenGrabber()
{
    releaseSegment();
    if (m_damage && !xcb_connection_has_error(m_c)) {
        xcb_damage_destroy(m_c, m_damage);
        xcb_flush(m_c);
    }
}

void XcbScreenGrabber::releaseSegment()
{
    if (m_segment && !xcb_connection_has_error(m_c)) {
        xcb_shm_detach(m_c, m_segment);
        xcb_flush(m_c);
    }
    if (m_address)
        shmdt(m_address);
    m_segment = 0;
    m_address = nullptr;
    m_segmentSize = 0;
}

bool XcbScreenGrabber::ensureSegment(std::size_t bytes)
{
    if (m_address && m_segmentSize >= bytes)
        return true;
    releaseSegment();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0)
        return false;
    void *address = shmat(id, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void *>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    const xcb_shm_seg_t segment = xcb_generate_id(m_c);
    const XcbReply<xcb_generic_error_t> error(
        xcb_request_check(m_c, xcb_shm_attach_checked(m_c, segment, uint32_t(id), 0)));
    // Attached (or not) by now: mark it for removal so it goes when both sides detach.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
        shmdt(address);
        return false;
    }
    m_segment = segment;
    m_address = address;
    m_segmentSize = bytes;
    return true;
}

void XcbScreenGrabber::readDamageEvents()
{
    while (const XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(m_c)}) {
        if ((event->response_type & 0x7f) != m_damageEvent)
            continue;
        const auto *notify = reinterpret_cast<const xcb_damage_notify_event_t *>(event.get());
        const QRect area(notify->area.x, notify->area.y, notify->area.width, notify->area.height);
        m_pendingDamage = m_pendingDamage ? m_pendingDamage->united(area) : area;
    }
}

bool XcbScreenGrabber::hasDamage(QRect rootRect)
{
    if (!m_damage)
        return true;
    readDamageEvents();
    return m_pendingDamage && m_pendingDamage->intersects(rootRect);
}

bool XcbScreenGrabber::takeDamage(QRect rootRect)
{
    if (!m_damage)
        return true;
    readDamageEvents();
    const bool damaged = m_pendingDamage && m_pendingDamage->intersects(rootRect);
    if (damaged) {
        m_pendingDamage.reset();
        // Empties the server's region, so the next drawing is reported again.
        xcb_damage_subtract(m_c, m_damage, XCB_NONE, XCB_NONE);
    }
    return damaged;
}

Expected<XcbScreenGrabber::Image, Error> XcbScreenGrabber::grab(QRect rootRect)
{
    if (rootRect.isEmpty())
        return Unexpected{captureError(QStringLiteral("nothing to capture"))};
    if (xcb_connection_has_error(m_c))
        return Unexpected{lostError()};
    const std::size_t bytes = std::size_t(rootRect.width()) * std::size_t(rootRect.height()) * 4;
    if (!m_useShm || !ensureSegment(bytes))
        return grabWithGetImage(rootRect);
    xcb_generic_error_t *rawError = nullptr;
    const XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        m_c,
        xcb_shm_get_image(m_c, m_root, int16_t(rootRect.x()), int16_t(rootRect.y()),
                          uint16_t(rootRect.width()), uint16_t(rootRect.height()), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, m_segment, 0),
        &rawError));
    const XcbReply<xcb_generic_error_t> error(rawError);
    if (!reply) {
        if (xcb_connection_has_error(m_c))
            return Unexpected{lostError()};
        return Unexpected{captureError(
            QStringLiteral("the X server refused the grab (error %1)").arg(error ? error->error_code : 0))};
    }
    return Image{static_cast<const uint8_t *>(m_address), rootRect.width() * 4, rootRect.size()};
}

Expected<XcbScreenGrabber::Image, Error> XcbScreenGrabber::grabWithGetImage(QRect rootRect)
{
    m_imageReply.reset(xcb_get_image_reply(
        m_c,
        xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, int16_t(rootRect.x()),
                      int16_t(rootRect.y()), uint16_t(rootRect.width()),
                      uint16_t(rootRect.height()), ~0u),
        nullptr));
    if (!m_imageReply) {
        if (xcb_connection_has_error(m_c))
            return Unexpected{lostError()};
        return Unexpected{captureError(QStringLiteral("the X server refused the grab"))};
    }
    const int length = xcb_get_image_data_length(m_imageReply.get());
    if (std::size_t(length) < std::size_t(rootRect.width()) * std::size_t(rootRect.height()) * 4)
        return Unexpected{captureError(QStringLiteral("the X server sent a short image"))};
    return Image{xcb_get_image_data(m_imageReply.get()), rootRect.width() * 4, rootRect.size()};
}

} // namespace platform
