#pragma once

#include <QtGlobal>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

// Four-character pixel format codes, most significant byte first ('B','G','R','A').
namespace pixel_format {
inline constexpr quint32 BGRA = 0x42475241;          // 8-bit B, G, R, A in memory order
inline constexpr quint32 NV12FullRange = 0x34323066; // "420f": Y plane + interleaved CbCr, 0-255
} // namespace pixel_format

// One captured picture. Shaped like the pixel buffers a video source wraps: a packed format
// has no planes and is read through baseAddress/bytesPerRow; a planar one has a plane per
// component group. The capture stream recycles buffers once every holder has let go, so a
// holder must not keep one longer than it needs it.
class PixelBuffer {
public:
    // Zeroed storage for `format` at width x height (each at least 1); null for unknown formats.
    static std::shared_ptr<PixelBuffer> create(quint32 format, int width, int height);

    quint32 pixelFormat() const { return m_format; }
    int width() const { return m_width; }
    int height() const { return m_height; }

    int planeCount() const { return m_planeCount; }
    uint8_t *baseAddress() { return m_planes[0].data; }
    const uint8_t *baseAddress() const { return m_planes[0].data; }
    int bytesPerRow() const { return m_planes[0].bytesPerRow; }
    uint8_t *planeBaseAddress(int plane) { return m_planes.at(std::size_t(plane)).data; }
    const uint8_t *planeBaseAddress(int plane) const { return m_planes.at(std::size_t(plane)).data; }
    int planeBytesPerRow(int plane) const { return m_planes.at(std::size_t(plane)).bytesPerRow; }
    int planeWidth(int plane) const { return m_planes.at(std::size_t(plane)).width; }
    int planeHeight(int plane) const { return m_planes.at(std::size_t(plane)).height; }

    // Monotonic time of the grab (CLOCK_MONOTONIC, the system's uptime), in nanoseconds.
    qint64 timestampNs() const { return m_timestampNs; }
    void setTimestampNs(qint64 ns) { m_timestampNs = ns; }

private:
    struct Plane {
        uint8_t *data = nullptr;
        int bytesPerRow = 0;
        int width = 0;
        int height = 0;
    };
    quint32 m_format = 0;
    int m_width = 0;
    int m_height = 0;
    int m_planeCount = 0;
    std::array<Plane, 2> m_planes{};
    qint64 m_timestampNs = 0;
    std::vector<uint8_t> m_storage;
};

} // namespace platform
