#include "Platform/WebRTC/RTCVideoFrame.h"

namespace platform {

bool RTCVideoFrame::isValid() const
{
    if (width <= 0 || height <= 0 || rotation != 0 || !planes[0]) {
        return false;
    }
    switch (format) {
    case RTCPixelFormat::BGRA:
        return strides[0] >= width * 4;
    case RTCPixelFormat::NV12:
        // Odd sizes round the chroma plane up, as the capture converter writes it.
        return planes[1] && strides[0] >= width && strides[1] >= (width + 1) / 2 * 2;
    }
    return false;
}

} // namespace platform
