/*
 * Checks the conversion of BGRX captures into NV12 full-range and BGRA pixel buffers, along with
 * the buffer and capture-configuration rules around it. The colour tests build a one-colour or
 * scrambled picture, run FrameConverter::convert or the raw bgraToNv12Bt709Full routine, and read
 * pixels back through nv12At or the BGRA base address. Expected NV12 values come from the
 * full-range BT.709 matrix. The scaling cases check that a picture keeps its shape and that the
 * rest of the output is black. The last tests cover inputs that convert or PixelBuffer::create
 * must refuse, and the limits validateCaptureConfiguration enforces.
 */
#include "Platform/Display/CaptureConfiguration.h"
#include "Platform/Display/FrameConverter.h"
#include "Platform/Display/PixelBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

using namespace platform;

namespace {

// A BGRX picture of one colour.
struct Picture {
    QSize size;
    std::vector<uint8_t> pixels;
    Picture(QSize s, std::array<uint8_t, 3> rgb) : size(s)
    {
        // Four bytes per pixel with no row padding, so the stride passed to convert is simply
        // width times four.
        pixels.resize(std::size_t(s.width()) * s.height() * 4);
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            // Bytes are written blue, green, red, so rgb {255, 0, 0} lands in memory as 00 00 FF
            // followed by the pad byte.
            pixels[i] = rgb[2];
            pixels[i + 1] = rgb[1];
            pixels[i + 2] = rgb[0];
            pixels[i + 3] = 0; // X servers leave the pad byte as it is
        }
    }
};

// Reads the Y sample at (x, y) and the Cb, Cr pair its 2x2 block shares. Chroma rows and columns
// are halved and each pair takes two bytes, so (63, 35) reads chroma row 17 at byte 62.
std::array<int, 3> nv12At(const PixelBuffer &b, int x, int y)
{
    const uint8_t *uv = b.planeBaseAddress(1) + (y / 2) * b.planeBytesPerRow(1) + (x / 2) * 2;
    return {b.planeBaseAddress(0)[y * b.planeBytesPerRow(0) + x], uv[0], uv[1]};
}

TEST(FrameConverter, Nv12UsesTheFullRangeBt709Matrix)
{
    struct Case {
        std::array<uint8_t, 3> rgb;
        std::array<int, 3> yuv;
    };
    // Expected values are the full-range BT.709 matrix, rounded. For pure red, Y = 0.2126 x 255 =
    // 54.2 gives 54, Cb = 128 - 54.2 / 1.8556 = 98.8 gives 99, and Cr = 128 + 200.8 / 1.5748 =
    // 255.5 clamps to 255.
    const Case cases[] = {
        {{255, 255, 255}, {255, 128, 128}},
        {{0, 0, 0}, {0, 128, 128}},
        {{128, 128, 128}, {128, 128, 128}},
        {{255, 0, 0}, {54, 99, 255}},
        {{0, 255, 0}, {182, 30, 12}},
        {{0, 0, 255}, {18, 255, 116}},
    };
    FrameConverter converter;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.rgb[0]) << "," << int(c.rgb[1]) << ","
                                        << int(c.rgb[2]));
        // Source and output are both 64x36, so no scaling is involved; the test checks one inner
        // pixel and the very last one.
        const Picture picture({64, 36}, c.rgb);
        auto out = PixelBuffer::create(pixel_format::NV12FullRange, 64, 36);
        ASSERT_TRUE(converter.convert(picture.pixels.data(), 64 * 4, picture.size, *out));
        EXPECT_EQ(nv12At(*out, 10, 10), c.yuv);
        EXPECT_EQ(nv12At(*out, 63, 35), c.yuv);
    }
}

// Every pixel of a busy picture against the matrix in floating point: a vectorised build that
// mixed up lanes, pixels or the odd last column would be off by far more than rounding. Widths
// cover a vector body with and without a scalar tail, and odd sizes.
TEST(FrameConverter, Nv12MatchesTheMatrixOnEveryPixelOfABusyPicture)
{
    const QSize sizes[] = {{70, 6}, {64, 4}, {37, 9}, {1, 1}};
    for (const QSize size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        // Eight spare bytes end each source row, so a converter that took width times four as the
        // stride would read shifted pixels.
        const int w = size.width(), h = size.height(), stride = w * 4 + 8;
        std::vector<uint8_t> bgra(std::size_t(stride) * h);
        // Every byte, padding included, gets a scrambled value derived from its index, so
        // neighbouring pixels and channels differ.
        for (std::size_t i = 0; i < bgra.size(); ++i)
            bgra[i] = uint8_t((i * 2654435761u) >> 11);
        // Each chroma row holds one Cb, Cr byte pair per two pixels, rounded up: width 37 gives 38
        // bytes, and height 9 gives 5 chroma rows.
        const int uvWidth = (w + 1) / 2 * 2;
        std::vector<uint8_t> y(std::size_t(w) * h), uv(std::size_t(uvWidth) * ((h + 1) / 2));
        FrameConverter::bgraToNv12Bt709Full(bgra.data(), stride, w, h, y.data(), w, uv.data(),
                                            uvWidth);
        // Reads one source channel and clamps a position past the last row or column to that edge.
        // This makes the reference repeat edge pixels when an odd size leaves a 2x2 block partly
        // outside the picture.
        const auto at = [&](int px, int row, int channel) {
            return double(bgra[std::size_t(std::min(row, h - 1)) * stride +
                               std::size_t(std::min(px, w - 1)) * 4 + channel]);
        };
        for (int row = 0; row < h; ++row) {
            for (int px = 0; px < w; ++px) {
                const double luma =
                    0.2126 * at(px, row, 2) + 0.7152 * at(px, row, 1) + 0.0722 * at(px, row, 0);
                // A tolerance of one step allows for rounding in the converter's arithmetic but
                // not for a wrong pixel or channel.
                ASSERT_NEAR(y[std::size_t(row) * w + px], luma, 1.0) << px << "," << row;
            }
        }
        // Offsets of the four pixels whose average gives one chroma sample.
        constexpr std::array<std::pair<int, int>, 4> kBlock{{{0, 0}, {1, 0}, {0, 1}, {1, 1}}};
        for (int row = 0; row < h; row += 2) {
            for (int px = 0; px < w; px += 2) {
                double r = 0, g = 0, b = 0;
                for (const auto &[dx, dy] : kBlock) {
                    r += at(px + dx, row + dy, 2) / 4;
                    g += at(px + dx, row + dy, 1) / 4;
                    b += at(px + dx, row + dy, 0) / 4;
                }
                // 1.8556 and 1.5748 are 2 x (1 - 0.0722) and 2 x (1 - 0.2126). They scale B - Y
                // and R - Y into about plus or minus 127.5 around 128.
                const double cb = 128 + (b - (0.2126 * r + 0.7152 * g + 0.0722 * b)) / 1.8556;
                const double cr = 128 + (r - (0.2126 * r + 0.7152 * g + 0.0722 * b)) / 1.5748;
                // px is always even here, so px bytes into the chroma row is exactly where the
                // pair for this block starts.
                const uint8_t *pair = uv.data() + std::size_t(row / 2) * uvWidth + px;
                // The reference is clamped because values such as 255.5 for saturated red exceed
                // the byte range.
                ASSERT_NEAR(pair[0], std::clamp(cb, 0.0, 255.0), 1.0) << px << "," << row;
                ASSERT_NEAR(pair[1], std::clamp(cr, 0.0, 255.0), 1.0) << px << "," << row;
            }
        }
    }
}

TEST(FrameConverter, ScalesKeepingTheAspectRatioWithBlackBars)
{
    struct Case {
        const char *what;
        quint32 format;
        QSize source, output;
        QPoint inside, outside; // a pixel of the picture, one of a bar (or the picture again)
        bool bars;
    };
    // In the square case, 192x108 shrinks by 100/192 to about 100x56, leaving roughly 22 rows of
    // bar above and below, so row 5 is bar. In the NV12 case, 100x100 fits the 90-row height as
    // 90x90, leaving 35 columns each side, so column 10 is bar.
    const Case cases[] = {
        {"same shape, down", pixel_format::BGRA, {192, 108}, {144, 81}, {143, 80}, {0, 0}, false},
        {"square output, bars above and below", pixel_format::BGRA, {192, 108}, {100, 100},
         {50, 50}, {50, 5}, true},
        {"NV12, bars left and right", pixel_format::NV12FullRange, {100, 100}, {160, 90},
         {80, 45}, {10, 45}, true},
        {"odd NV12 size", pixel_format::NV12FullRange, {64, 36}, {33, 19}, {16, 9}, {32, 18},
         false},
    };
    FrameConverter converter;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Picture picture(c.source, {255, 0, 0});
        auto out = PixelBuffer::create(c.format, c.output.width(), c.output.height());
        ASSERT_TRUE(out);
        ASSERT_TRUE(converter.convert(picture.pixels.data(), c.source.width() * 4, c.source, *out));
        const auto pixel = [&](QPoint p) -> std::array<int, 4> {
            // NV12 reads have no fourth channel, so 0 fills it to match the four-entry red and
            // black arrays.
            if (c.format == pixel_format::NV12FullRange) {
                const auto yuv = nv12At(*out, p.x(), p.y());
                return {yuv[0], yuv[1], yuv[2], 0};
            }
            const uint8_t *q = out->baseAddress() + p.y() * out->bytesPerRow() + p.x() * 4;
            return {q[0], q[1], q[2], q[3]};
        };
        // BGRA red is blue, green, red, alpha with alpha 255 even though the source pad byte is 0,
        // so the output alpha is expected to be opaque.
        const std::array<int, 4> red = c.format == pixel_format::BGRA
                                           ? std::array<int, 4>{0, 0, 255, 255}
                                           : std::array<int, 4>{54, 99, 255, 0};
        const std::array<int, 4> black = c.format == pixel_format::BGRA
                                             ? std::array<int, 4>{0, 0, 0, 255}
                                             : std::array<int, 4>{0, 128, 128, 0};
        // Bilinear scaling in fixed point may lose a step or two even on a flat colour.
        const auto close = [](std::array<int, 4> got, std::array<int, 4> want) {
            for (std::size_t i = 0; i < got.size(); ++i) {
                if (std::abs(got[i] - want[i]) > 2)
                    return false;
            }
            return true;
        };
        EXPECT_TRUE(close(pixel(c.inside), red));
        // Without bars, the outside point is another picture pixel, such as the corner (0, 0) or
        // the last pixel of the odd size, and must read as red.
        EXPECT_TRUE(close(pixel(c.outside), c.bars ? black : red));
        if (c.bars) {
            EXPECT_EQ(pixel(c.outside), black); // bars are filled, never scaled
        }
    }
}

TEST(FrameConverter, RefusesWhatItCannotConvert)
{
    FrameConverter converter;
    const Picture picture({8, 8}, {1, 2, 3});
    auto out = PixelBuffer::create(pixel_format::BGRA, 8, 8);
    // A null source and an empty source size each make convert return false.
    EXPECT_FALSE(converter.convert(nullptr, 32, {8, 8}, *out));
    EXPECT_FALSE(converter.convert(picture.pixels.data(), 32, {0, 8}, *out));
    // create returns null for an unhandled format, a zero dimension and a height of 20000.
    EXPECT_EQ(PixelBuffer::create(0x32767579 /* 2vuy */, 8, 8), nullptr);
    EXPECT_EQ(PixelBuffer::create(pixel_format::BGRA, 0, 8), nullptr);
    EXPECT_EQ(PixelBuffer::create(pixel_format::NV12FullRange, 8, 20000), nullptr);
}

TEST(PixelBuffer, PlanesFollowTheFormat)
{
    const auto bgra = PixelBuffer::create(pixel_format::BGRA, 1441, 3);
    // A packed format reports no planes, and its rows may be padded, so only a lower bound on
    // bytesPerRow is checked.
    EXPECT_EQ(bgra->planeCount(), 0);
    EXPECT_GE(bgra->bytesPerRow(), 1441 * 4);
    const auto nv12 = PixelBuffer::create(pixel_format::NV12FullRange, 1441, 935);
    ASSERT_EQ(nv12->planeCount(), 2);
    // Chroma plane sizes round up: (1441 + 1) / 2 = 721 and (935 + 1) / 2 = 468.
    EXPECT_EQ(nv12->planeWidth(1), 721);
    EXPECT_EQ(nv12->planeHeight(1), 468);
    EXPECT_GE(nv12->planeBytesPerRow(1), 721 * 2);
    // The luma plane starts at the buffer's base address.
    EXPECT_EQ(nv12->baseAddress(), nv12->planeBaseAddress(0));
}

TEST(CaptureConfiguration, ValidationRejectsWhatAStreamCannotHonour)
{
    struct Case {
        const char *what;
        std::function<void(CaptureConfiguration &)> change;
        bool valid;
    };
    // Each case changes one field of a configuration that is otherwise valid. The base sets width,
    // height and queue depth and leaves the rest at CaptureConfiguration's defaults, which the
    // first case shows to be valid.
    const std::vector<Case> cases{
        {"the service's usual settings", [](CaptureConfiguration &) {}, true},
        {"420f with the 709 matrix",
         [](CaptureConfiguration &c) {
             c.pixelFormat = pixel_format::NV12FullRange;
             c.colorMatrix = ColorMatrix::Rec709;
         },
         true},
        {"zero width", [](CaptureConfiguration &c) { c.width = 0; }, false},
        {"huge height", [](CaptureConfiguration &c) { c.height = 100000; }, false},
        {"other format", [](CaptureConfiguration &c) { c.pixelFormat = 0x79343230; }, false},
        {"zero interval", [](CaptureConfiguration &c) { c.minimumFrameInterval = {}; }, false},
        {"no queue", [](CaptureConfiguration &c) { c.queueDepth = 0; }, false},
        {"deep queue", [](CaptureConfiguration &c) { c.queueDepth = 17; }, false},
        {"cursor", [](CaptureConfiguration &c) { c.showsCursor = true; }, false},
        {"empty source", [](CaptureConfiguration &c) { c.sourceRect = QRect(10, 10, 0, 5); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CaptureConfiguration config;
        config.width = 1440;
        config.height = 934;
        config.queueDepth = 6;
        c.change(config);
        EXPECT_EQ(validateCaptureConfiguration(config).hasValue(), c.valid);
    }
}

} // namespace
