#include "Platform/Display/X11PermissionProbe.h"

#include "Platform/Desktop/InstallLocation.h"
#include "Platform/Display/XcbInputPoster.h"
#include "Platform/Display/XcbScreenGrabber.h"

#include <QCoreApplication>

namespace platform {

X11PermissionProbe::X11PermissionProbe(std::chrono::milliseconds soundServerRetry)
    : m_audio(soundServerRetry)
{
    connect(&m_audio, &PulseSourceWatcher::hasCaptureSourceChanged, this, [this] { notifyChanged(); });
}

const XcbSession *X11PermissionProbe::session()
{
    if (m_session && !xcb_connection_has_error(m_session->get())) {
        // Nothing is selected on this connection, but errors of requests whose replies were
        // not wanted land in the event queue: it must not grow for the life of the process.
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_session->get()))
            std::free(event);
        return &*m_session;
    }
    m_session.reset();
    auto fresh = connectXcb();
    if (!fresh)
        return nullptr;
    m_session = std::move(fresh.value());
    // The pixel format is fixed for the connection's life: checked once, with a grabber that
    // goes at once (its damage tracking would fill the queue otherwise).
    m_rootGrabbable = XcbScreenGrabber::create(*m_session).hasValue();
    return &*m_session;
}

bool X11PermissionProbe::canPostInput()
{
    const XcbSession *x = session();
    return x && XcbInputPoster::offersXTest(x->get());
}

bool X11PermissionProbe::canCaptureScreen()
{
    const XcbSession *x = session();
    if (!x || !m_rootGrabbable)
        return false;
    xcb_connection_t *c = x->get();
    const XcbReply<xcb_get_image_reply_t> pixel(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x->root(), 0, 0, 1, 1, ~0u), nullptr));
    return pixel != nullptr;
}

bool X11PermissionProbe::hasAudioSource()
{
    m_audio.start();
    return m_audio.hasCaptureSource();
}

QCoro::Task<bool> X11PermissionProbe::checkAudioSource()
{
    // The events keep the answer current; a server that was missing is looked for now.
    m_audio.start();
    m_audio.connectNow();
    co_return m_audio.hasCaptureSource();
}

bool X11PermissionProbe::isOutsidePermanentInstall()
{
    return installLocationOf(QCoreApplication::applicationFilePath()) != InstallLocation::permanent;
}

} // namespace platform
