#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"
#include "Platform/Display/DisplayInfo.h"

#include <functional>
#include <vector>

namespace platform {

inline constexpr const char *DisplayErrorDomain = "DisplayError";
namespace display_error {
inline constexpr int ConnectionFailed = 1;   // no X server, or the connection broke
inline constexpr int ExtensionMissing = 2;   // RandR 1.5, XTest, ... not offered
inline constexpr int DisplayNotFound = 3;
inline constexpr int CaptureFailed = 4;
inline constexpr int InvalidInput = 5;       // what a caller passed cannot be posted
inline constexpr int AlreadyRunning = 6;
inline constexpr int NotRunning = 7;
} // namespace display_error

inline Error displayError(int code, QString description)
{
    return Error{QString::fromLatin1(DisplayErrorDomain), code, std::move(description)};
}

// A display that capture or input was using is not among the usable ones any more: unplugged,
// or left outside a screen that shrank. One text wherever it is noticed first.
inline Error displayGoneError()
{
    return displayError(display_error::DisplayNotFound, QStringLiteral("the display is no longer connected"));
}

// The displays of the session, in the server's order: those wholly on the screen, the only ones
// that can be captured. Main thread.
class DisplayLayout {
public:
    virtual ~DisplayLayout() = default;

    // Asks the display server each time: monitors come and go while the host runs.
    virtual Expected<std::vector<DisplayInfo>, Error> displays() = 0;

    // Called on the main thread after the server reported that monitors or the screen changed;
    // a burst of changes may come as one call, and a call may find nothing changed. One
    // handler; an empty one stops the reports.
    using ChangeHandler = std::function<void()>;
    virtual void setOnChanged(ChangeHandler handler) = 0;
};

} // namespace platform
