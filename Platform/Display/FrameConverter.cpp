#include "Platform/Display/FrameConverter.h"

#include "Platform/Display/DisplayInfo.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// BT.709 at full range in 15-bit fixed point; each row of coefficients sums to 32768 (Y) or 0
// (Cb, Cr), so white and grey map exactly.
constexpr int kYr = 6966, kYg = 23436, kYb = 2366;
constexpr int kUr = -3755, kUg = -12629, kUb = 16384;
constexpr int kVr = 16384, kVg = -14883, kVb = -1501;
constexpr int kChromaRound = (1 << 16) - 1;

inline uint8_t clampByte(int v)
{
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

inline uint8_t luma(const uint8_t *p)
{
    return clampByte((kYr * p[2] + kYg * p[1] + kYb * p[0] + (1 << 14)) >> 15);
}

void setOpaque(uint8_t *bgra, int stride, int width, int height)
{
    for (int row = 0; row < height; ++row) {
        uint8_t *p = bgra + std::ptrdiff_t(row) * stride;
        for (int x = 0; x < width; ++x)
            p[x * 4 + 3] = 0xff;
    }
}

} // namespace

// The loop below vectorises; built a second time for AVX2, picked at load time where the CPU
// has it, it runs in about 60 % of the SSE2 build's time with the same integer results.
// GCC only: clang 14 does not emit the plain symbol that callers in other files link against.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
[[gnu::target_clones("avx2", "default")]]
#endif
void FrameConverter::bgraToNv12Bt709Full(const uint8_t *bgra, int bgraStride, int width,
                                         int height, uint8_t *y, int yStride, uint8_t *uv,
                                         int uvStride)
{
    // No clamping: with these coefficients and roundings Y stays in 0..255 and Cb, Cr in
    // 1..255, and a loop without branches is one the compiler vectorises.
    const int pairs = width / 2;
    for (int row = 0; row < height; row += 2) {
        const uint8_t *top = bgra + std::ptrdiff_t(row) * bgraStride;
        const uint8_t *bottom = row + 1 < height ? top + bgraStride : top;
        uint8_t *yTop = y + std::ptrdiff_t(row) * yStride;
        // An odd last row writes its luma twice into the same row.
        uint8_t *yBottom = row + 1 < height ? yTop + yStride : yTop;
        uint8_t *uvRow = uv + std::ptrdiff_t(row / 2) * uvStride;
        for (int i = 0; i < pairs; ++i) {
            const uint8_t *a = top + i * 8;
            const uint8_t *c = bottom + i * 8;
            const int b0 = a[0], g0 = a[1], r0 = a[2], b1 = a[4], g1 = a[5], r1 = a[6];
            const int b2 = c[0], g2 = c[1], r2 = c[2], b3 = c[4], g3 = c[5], r3 = c[6];
            yTop[2 * i] = uint8_t((kYr * r0 + kYg * g0 + kYb * b0 + (1 << 14)) >> 15);
            yTop[2 * i + 1] = uint8_t((kYr * r1 + kYg * g1 + kYb * b1 + (1 << 14)) >> 15);
            yBottom[2 * i] = uint8_t((kYr * r2 + kYg * g2 + kYb * b2 + (1 << 14)) >> 15);
            yBottom[2 * i + 1] = uint8_t((kYr * r3 + kYg * g3 + kYb * b3 + (1 << 14)) >> 15);
            const int bl = b0 + b1 + b2 + b3, gr = g0 + g1 + g2 + g3, rd = r0 + r1 + r2 + r3;
            // Sums of four: shift by 17 instead of 15. Rounding by a hair under one half keeps
            // a saturated colour at 255 instead of wrapping to 0.
            uvRow[2 * i] = uint8_t(((kUr * rd + kUg * gr + kUb * bl + kChromaRound) >> 17) + 128);
            uvRow[2 * i + 1] =
                uint8_t(((kVr * rd + kVg * gr + kVb * bl + kChromaRound) >> 17) + 128);
        }
        if (width % 2) {
            const int x = width - 1;
            const uint8_t *a = top + x * 4, *c = bottom + x * 4;
            yTop[x] = luma(a);
            yBottom[x] = luma(c);
            const int bl = 2 * (a[0] + c[0]), gr = 2 * (a[1] + c[1]), rd = 2 * (a[2] + c[2]);
            uvRow[x] = clampByte(((kUr * rd + kUg * gr + kUb * bl + kChromaRound) >> 17) + 128);
            uvRow[x + 1] = clampByte(((kVr * rd + kVg * gr + kVb * bl + kChromaRound) >> 17) + 128);
        }
    }
}

bool FrameConverter::convert(const uint8_t *source, int sourceStride, QSize sourceSize,
                             PixelBuffer &out, bool keepAspect)
{
    if (!source || sourceSize.isEmpty())
        return false;
    const QSize outSize(out.width(), out.height());
    QRect fit = keepAspect ? fitKeepingAspect(sourceSize, outSize) : QRect(QPoint(), outSize);
    if (out.pixelFormat() == pixel_format::BGRA) {
        if (fit.size() != outSize)
            libyuv::ARGBRect(out.baseAddress(), out.bytesPerRow(), 0, 0, out.width(),
                             out.height(), 0xff000000u);
        uint8_t *dst = out.baseAddress() + std::ptrdiff_t(fit.y()) * out.bytesPerRow() +
                       fit.x() * 4;
        if (fit.size() == sourceSize) {
            libyuv::ARGBCopy(source, sourceStride, dst, out.bytesPerRow(), fit.width(),
                             fit.height());
        } else {
            libyuv::ARGBScale(source, sourceStride, sourceSize.width(), sourceSize.height(), dst,
                              out.bytesPerRow(), fit.width(), fit.height(),
                              libyuv::kFilterBilinear);
        }
        setOpaque(dst, out.bytesPerRow(), fit.width(), fit.height());
        return true;
    }
    if (out.pixelFormat() != pixel_format::NV12FullRange)
        return false;
    // Chroma is shared by 2x2 blocks: keep the picture's corner on an even pixel.
    fit.moveTo(fit.x() & ~1, fit.y() & ~1);
    if (fit.size() != outSize) {
        libyuv::SetPlane(out.planeBaseAddress(0), out.planeBytesPerRow(0), out.width(),
                         out.height(), 0);
        libyuv::SetPlane(out.planeBaseAddress(1), out.planeBytesPerRow(1), out.planeWidth(1) * 2,
                         out.planeHeight(1), 0x80808080u);
    }
    uint8_t *yOut = out.planeBaseAddress(0) + std::ptrdiff_t(fit.y()) * out.planeBytesPerRow(0) +
                    fit.x();
    uint8_t *uvOut = out.planeBaseAddress(1) +
                     std::ptrdiff_t(fit.y() / 2) * out.planeBytesPerRow(1) + fit.x();
    if (fit.size() == sourceSize) {
        bgraToNv12Bt709Full(source, sourceStride, fit.width(), fit.height(), yOut,
                            out.planeBytesPerRow(0), uvOut, out.planeBytesPerRow(1));
        return true;
    }
    // Scaled a strip of rows at a time and converted while the strip is still in the cache.
    constexpr int kStripRows = 32; // even, so strips start on a chroma row
    const int scaledStride = fit.width() * 4;
    m_scaled.resize(std::size_t(scaledStride) * std::size_t(fit.height()));
    for (int row = 0; row < fit.height(); row += kStripRows) {
        const int rows = std::min(kStripRows, fit.height() - row);
        libyuv::ARGBScaleClip(source, sourceStride, sourceSize.width(), sourceSize.height(),
                              m_scaled.data(), scaledStride, fit.width(), fit.height(), 0, row,
                              fit.width(), rows, libyuv::kFilterBilinear);
        bgraToNv12Bt709Full(m_scaled.data() + std::ptrdiff_t(row) * scaledStride, scaledStride,
                            fit.width(), rows, yOut + std::ptrdiff_t(row) * out.planeBytesPerRow(0),
                            out.planeBytesPerRow(0),
                            uvOut + std::ptrdiff_t(row / 2) * out.planeBytesPerRow(1),
                            out.planeBytesPerRow(1));
    }
    return true;
}

} // namespace platform
