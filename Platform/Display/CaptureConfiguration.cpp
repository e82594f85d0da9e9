/*
 * Checks a capture configuration before capture starts, returning a CaptureFailed error that names
 * the first rule broken.
 */
#include "Platform/Display/CaptureConfiguration.h"

#include "Platform/Display/DisplayLayout.h"

namespace platform {

Expected<void, Error> validateCaptureConfiguration(const CaptureConfiguration &c)
{
    const auto reject = [](const char *why) {
        return Unexpected{displayError(display_error::CaptureFailed, QString::fromLatin1(why))};
    };
    // Each side must be 1 to 16384 pixels, so 1920x1080 passes while 0x1080 and 20000x100 fail.
    if (c.width < 1 || c.height < 1 || c.width > 16384 || c.height > 16384)
        return reject("the output size is out of range");
    if (c.pixelFormat != pixel_format::BGRA && c.pixelFormat != pixel_format::NV12FullRange)
        return reject("the pixel format is not supported");
    if (c.minimumFrameInterval.count() <= 0)
        return reject("the frame interval must be above zero");
    if (c.queueDepth < 1 || c.queueDepth > 16)
        return reject("the queue depth must be 1 to 16");
    // A request to draw the pointer is refused outright rather than ignored.
    if (c.showsCursor)
        return reject("drawing the pointer is not supported");
    // The source rectangle is optional; when given, it must not be empty.
    if (c.sourceRect && c.sourceRect->isEmpty())
        return reject("the source rectangle is empty");
    return {};
}

} // namespace platform
