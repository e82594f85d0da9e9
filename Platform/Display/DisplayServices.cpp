/*
 * Builds the X11 desktop services in one place; each member is newly made and owned by the
 * returned struct.
 */
#include "Platform/Display/DisplayServices.h"

#include "Platform/Display/X11PermissionProbe.h"
#include "Platform/Display/XcbCaptureStream.h"
#include "Platform/Display/XcbDisplayLayout.h"
#include "Platform/Display/XcbFocusedWindow.h"
#include "Platform/Display/XcbInputPoster.h"
#include "Platform/Desktop/XdgUrlOpener.h"

namespace platform {

DisplayServices createDisplayServices()
{
    // The unique_ptr members make the struct move-only, so it is returned by value.
    DisplayServices services;
    services.layout = std::make_unique<XcbDisplayLayout>();
    services.capture = std::make_unique<XcbScreenCapture>();
    services.input = std::make_unique<XcbInputPoster>();
    services.focusedWindow = std::make_unique<XcbFocusedWindow>();
    services.permissions = std::make_unique<X11PermissionProbe>();
    services.urlOpener = std::make_unique<XdgUrlOpener>();
    return services;
}

} // namespace platform
