#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"
#include "Platform/Display/PixelBuffer.h"

#include <QRect>

#include <chrono>
#include <optional>

namespace platform {

enum class ColorMatrix { Rec709 };
enum class ColorSpace { Srgb };

// How a capture stream delivers pictures of its display.
struct CaptureConfiguration {
    int width = 0;  // output pixels
    int height = 0;
    quint32 pixelFormat = pixel_format::BGRA; // or pixel_format::NV12FullRange
    std::optional<ColorMatrix> colorMatrix;   // for NV12; BT.709 is what we convert with
    ColorSpace colorSpace = ColorSpace::Srgb;
    bool scalesToFit = true;            // the display is scaled to the output size...
    bool preservesAspectRatio = true;   // ...keeping its shape, black bars filling the rest
    std::chrono::nanoseconds minimumFrameInterval{16'666'667};
    bool showsCursor = false;           // drawing the pointer is not offered on X11
    int queueDepth = 5;                 // buffers in flight at most; frames beyond are dropped
    std::optional<QRect> sourceRect;    // display-local pixels; the whole display when absent

    bool operator==(const CaptureConfiguration &) const = default;
};

// Rejects what a stream cannot honour: sizes below 1 or above 16384, other pixel formats, a
// frame interval not above 0, a queue depth outside 1..16, a shown cursor.
Expected<void, Error> validateCaptureConfiguration(const CaptureConfiguration &configuration);

} // namespace platform
