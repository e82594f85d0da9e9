/*
 * Allocates one zeroed block per picture and points the planes into it, padding every row to a
 * 64-byte multiple.
 */
#include "Platform/Display/PixelBuffer.h"

#include <algorithm>

namespace platform {

namespace {
// Rows start on 64-byte boundaries relative to the storage, which suits SIMD row functions.
int aligned(int bytes)
{
    // Rounds up to a multiple of 64: 100 becomes 128, and 64 stays 64.
    return (bytes + 63) & ~63;
}
} // namespace

std::shared_ptr<PixelBuffer> PixelBuffer::create(quint32 format, int width, int height)
{
    // Out-of-range sizes give null, which keeps width * 4 far inside int.
    if (width < 1 || height < 1 || width > 16384 || height > 16384)
        return nullptr;
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->m_format = format;
    buffer->m_width = width;
    buffer->m_height = height;
    if (format == pixel_format::BGRA) {
        const int stride = aligned(width * 4);
        buffer->m_storage.assign(std::size_t(stride) * std::size_t(height), 0);
        buffer->m_planes[0] = {buffer->m_storage.data(), stride, width, height};
        // Packed, so the count stays 0 and readers use baseAddress and bytesPerRow.
        buffer->m_planeCount = 0;
    } else if (format == pixel_format::NV12FullRange) {
        const int yStride = aligned(width);
        // Chroma rounds up: a 5x3 picture gets a 3x2 CbCr plane of two-byte samples.
        const int chromaWidth = (width + 1) / 2;
        const int chromaHeight = (height + 1) / 2;
        const int uvStride = aligned(chromaWidth * 2);
        const std::size_t ySize = std::size_t(yStride) * std::size_t(height);
        buffer->m_storage.assign(ySize + std::size_t(uvStride) * std::size_t(chromaHeight), 0);
        buffer->m_planes[0] = {buffer->m_storage.data(), yStride, width, height};
        buffer->m_planes[1] = {buffer->m_storage.data() + ySize, uvStride, chromaWidth,
                               chromaHeight};
        buffer->m_planeCount = 2;
    } else {
        return nullptr;
    }
    return buffer;
}

} // namespace platform
