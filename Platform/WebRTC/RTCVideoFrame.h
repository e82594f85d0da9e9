#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace platform {

enum class RTCPixelFormat {
    BGRA, // one plane, 4 bytes per pixel (B, G, R, A in memory)
    NV12, // a Y plane and an interleaved half-size UV plane
};

// One captured picture as the video source receives it. It borrows the planes: they need to
// stay valid only for the duration of RTCVideoSource::capture(), which copies what it keeps,
// unless `storage` is set: then the source may keep the planes instead, holding `storage` (what
// owns them) for as long as it reads them, and the owner must not write to them meanwhile.
struct RTCVideoFrame {
    RTCPixelFormat format = RTCPixelFormat::BGRA;
    int width = 0;
    int height = 0;
    std::array<const std::uint8_t *, 2> planes{}; // NV12 uses both, BGRA only the first
    std::array<int, 2> strides{};                 // bytes per row of each plane
    std::int64_t timestampNs = 0;
    int rotation = 0; // degrees; the capture path only ever produces 0
    std::shared_ptr<const void> storage;

    // A frame with positive size, the planes its format needs and strides wide enough for them.
    bool isValid() const;
};

} // namespace platform
