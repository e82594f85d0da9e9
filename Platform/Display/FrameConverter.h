#pragma once

#include "Platform/Display/PixelBuffer.h"

#include <QSize>

#include <cstdint>
#include <vector>

namespace platform {

// Scales a grabbed BGRX picture into a BGRA or NV12 (full range, BT.709) buffer, keeping the
// aspect ratio: the picture is centred and the bars around it are black. Holds scratch memory
// between frames; one per capture thread.
class FrameConverter {
public:
    // `source`: 32-bit pixels in B, G, R, X order, `sourceStride` bytes per row. False when the
    // destination's format is not one of the two or the source is empty.
    bool convert(const uint8_t *source, int sourceStride, QSize sourceSize, PixelBuffer &out,
                 bool keepAspect = true);

    // BGRX to NV12 with the BT.709 matrix at full range: Y from each pixel, Cb and Cr from the
    // average of each 2x2 block. Odd widths and heights repeat the last column or row.
    static void bgraToNv12Bt709Full(const uint8_t *bgra, int bgraStride, int width, int height,
                                    uint8_t *y, int yStride, uint8_t *uv, int uvStride);

private:
    std::vector<uint8_t> m_scaled;
};

} // namespace platform
