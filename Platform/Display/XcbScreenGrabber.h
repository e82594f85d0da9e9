#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"
#include "Platform/Display/XcbConnection.h"

#include <QRect>

#include <xcb/shm.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace platform {

// Grabs rectangles of the root window as 32-bit B, G, R, X pixels: through a MIT-SHM segment
// when the server offers it (created 0600 and marked for removal as soon as the server has
// attached it, so no other process can attach it and it vanishes with us), else with GetImage.
// Also tells whether anything was drawn in a rectangle since the last grab, through DAMAGE.
// Uses the session's connection from one thread only.
class XcbScreenGrabber {
public:
    struct Image {
        const uint8_t *pixels = nullptr;
        int stride = 0;
        QSize size;
    };

    // Fails when the root window's pixels are not 32-bit little-endian.
    static Expected<std::unique_ptr<XcbScreenGrabber>, Error> create(const XcbSession &session);
    ~XcbScreenGrabber();
    XcbScreenGrabber(const XcbScreenGrabber &) = delete;
    XcbScreenGrabber &operator=(const XcbScreenGrabber &) = delete;

    // Valid until the next grab.
    Expected<Image, Error> grab(QRect rootRect);

    bool usesSharedMemory() const { return m_useShm; }
    bool tracksDamage() const { return m_damage != 0; }
    // True when something was drawn inside `rootRect` since the last call (always true when
    // the server offers no DAMAGE). Reads pending events; call before grab().
    bool takeDamage(QRect rootRect);
    // Reads pending events and tells whether something drawn inside `rootRect` waits to be
    // taken, without taking it. With no damage pending, nothing further is queued inside the
    // connection: the next report makes its socket readable.
    bool hasDamage(QRect rootRect);

private:
    explicit XcbScreenGrabber(const XcbSession &session);
    bool ensureSegment(std::size_t bytes);
    void releaseSegment();
    Expected<Image, Error> grabWithGetImage(QRect rootRect);
    void readDamageEvents();

    xcb_connection_t *m_c;
    xcb_window_t m_root;
    bool m_useShm = false;
    xcb_shm_seg_t m_segment = 0;
    void *m_address = nullptr;
    std::size_t m_segmentSize = 0;
    XcbReply<xcb_get_image_reply_t> m_imageReply;
    uint32_t m_damage = 0;
    uint8_t m_damageEvent = 0;
    std::optional<QRect> m_pendingDamage; // bounding box of damage not yet taken
};

} // namespace platform
