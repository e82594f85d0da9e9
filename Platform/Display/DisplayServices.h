#pragma once

#include "Platform/Display/CaptureStream.h"
#include "Platform/Display/DisplayLayout.h"
#include "Platform/Display/FocusedWindow.h"
#include "Platform/Display/InputPoster.h"
#include "Platform/Display/PermissionProbe.h"
#include "Platform/Desktop/UrlOpener.h"

#include <memory>

namespace platform {

// Everything the display, input and permission services need from the desktop.
struct DisplayServices {
    std::unique_ptr<DisplayLayout> layout;
    std::unique_ptr<ScreenCapture> capture;
    std::unique_ptr<InputPoster> input;
    std::unique_ptr<FocusedWindow> focusedWindow;
    std::unique_ptr<PermissionProbe> permissions;
    std::unique_ptr<UrlOpener> urlOpener;
};

// The desktop's implementations: X11 over XCB. The one place that picks the backend.
DisplayServices createDisplayServices();

} // namespace platform
