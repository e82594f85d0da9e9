/*
 * Paints synthetic screen frames into one reused buffer. A text page is rendered once at
 * construction, and each frame shows it scrolled by index × scroll rows, with a bar moving 16 px
 * per frame over it and a desktop-coloured band on top carrying the clock stamp. Random starts
 * from a fixed seed and is drawn in a fixed order, so glyphs and page are identical in every run.
 * Any extra or reordered draw changes the whole page. paint returns a frame that points into
 * m_pixels.
 */
#include "ScreenPainter.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr std::uint32_t Desktop = 0xff3a3f4a;
constexpr std::uint32_t Paper = 0xfffdfdfd;
constexpr std::uint32_t Black = 0xff000000;
constexpr std::uint32_t White = 0xffffffff;
constexpr std::uint32_t Bar = 0xffe07020;
constexpr std::array<std::uint32_t, 4> Ink{0xff202020, 0xff1f4fbf, 0xff2f7f2f, 0xffaf2f2f};

constexpr int GlyphWidth = 7;
constexpr int GlyphHeight = 11;
constexpr int Advance = 9;
constexpr int LineHeight = 18;
constexpr int BarWidth = 48;
constexpr int BarStep = 16;

// A small deterministic generator: every run paints the same page.
class Random {
public:
    std::uint32_t next()
    {
        // Returns the state's top 31 bits, since the low bits of a power-of-two-modulus generator
        // repeat in short cycles.
        m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
        return std::uint32_t(m_state >> 33);
    }
    // `bound` must be positive.
    int below(int bound) { return int(next() % std::uint32_t(bound)); }

private:
    std::uint64_t m_state = 0x5eed;
};

using Glyph = std::array<std::array<bool, GlyphWidth>, GlyphHeight>;

// Letter-like shapes: a few strokes out of the verticals, horizontals and one diagonal of a cell.
std::vector<Glyph> makeGlyphs(Random &random)
{
    std::vector<Glyph> glyphs(64);
    for (Glyph &glyph : glyphs) {
        glyph = {};
        // Each glyph is 2 to 4 strokes of 7 kinds, OR'd together, so a repeated kind only overlaps
        // itself.
        const int strokes = 2 + random.below(3);
        for (int s = 0; s < strokes; ++s) {
            const int kind = random.below(7);
            for (int y = 0; y < GlyphHeight; ++y) {
                for (int x = 0; x < GlyphWidth; ++x) {
                    // Kind 6 is the diagonal x = y·6/10: y = 0 gives x = 0, y = 5 gives x = 3 and
                    // y = 10 gives x = 6.
                    const bool on = (kind == 0 && x == 0) || (kind == 1 && x == GlyphWidth - 1) ||
                                    (kind == 2 && x == GlyphWidth / 2) || (kind == 3 && y == 2) ||
                                    (kind == 4 && y == GlyphHeight / 2) || (kind == 5 && y == GlyphHeight - 1) ||
                                    (kind == 6 && x == y * (GlyphWidth - 1) / (GlyphHeight - 1));
                    glyph[std::size_t(y)][std::size_t(x)] = glyph[std::size_t(y)][std::size_t(x)] || on;
                }
            }
        }
    }
    return glyphs;
}

} // namespace

ScreenPainter::ScreenPainter(int width, int height, int scrollRowsPerFrame)
    : m_width(width), m_height(height), m_scroll(scrollRowsPerFrame),
      m_block(std::max(2, std::min(40, width / StampBits))), m_textTop(std::min(height, 2 * m_block + 8)),
      m_pixels(std::size_t(width) * std::size_t(height), Desktop)
{
    renderTextPage();
}

void ScreenPainter::renderTextPage()
{
    // The page holds 113 lines of 18 rows, and rows 2034–2047 stay blank paper.
    m_textRows = 2048;
    m_textPage.assign(std::size_t(m_width) * std::size_t(m_textRows), Paper);
    Random random;
    const std::vector<Glyph> glyphs = makeGlyphs(random);
    // Leaves one Advance of margin on each side: 1920 wide gives (1920 − 18)/9 = 211 columns.
    const int columns = std::max(1, (m_width - 2 * Advance) / Advance);
    for (int line = 0; line + LineHeight <= m_textRows; line += LineHeight) {
        // One line in 8 gets a coloured ink, and the rest get the dark one.
        const std::uint32_t ink = Ink[std::size_t(random.below(8) == 0 ? 1 + random.below(3) : 0)];
        const int indent = random.below(4) * 4;
        // One line in 6 is empty. Otherwise the length stays below columns − indent, so every
        // glyph ends inside the width.
        const int length = random.below(6) == 0 ? 0 : random.below(std::max(1, columns - indent));
        for (int column = indent; column < indent + length; ++column) {
            if (random.below(6) == 0) {
                continue; // a space between words
            }
            const Glyph &glyph = glyphs[std::size_t(random.below(int(glyphs.size())))];
            const int left = Advance + column * Advance;
            for (int y = 0; y < GlyphHeight; ++y) {
                for (int x = 0; x < GlyphWidth; ++x) {
                    if (glyph[std::size_t(y)][std::size_t(x)]) {
                        m_textPage[std::size_t(line + 4 + y) * std::size_t(m_width) + std::size_t(left + x)] = ink;
                    }
                }
            }
        }
    }
}

void ScreenPainter::paintStamp(std::uint32_t clockMs, std::uint32_t *pixels, int stride) const
{
    for (int bit = 0; bit < StampBits; ++bit) {
        // Most significant bit first. A 1 paints white over black and a 0 paints black over white.
        const bool one = (clockMs >> (StampBits - 1 - bit)) & 1u;
        const int left = bit * m_block;
        // Bits that do not fit are dropped. At 40 px wide the block is 2, so only 20 of the 32
        // bits are painted.
        if (left + m_block > m_width) {
            break;
        }
        for (int y = 0; y < 2 * m_block && y < m_height; ++y) {
            const bool top = y < m_block;
            std::uint32_t *row = pixels + std::ptrdiff_t(y) * stride + left;
            std::fill_n(row, m_block, one == top ? White : Black);
        }
    }
}

void ScreenPainter::paintInto(std::int64_t index, std::uint32_t *pixels, int stride) const
{
    const auto rowBytes = std::size_t(m_width) * sizeof(std::uint32_t);
    // The page wraps every 2048 rows. With scroll 3, frame 1000 has offset 3000, so the first text
    // row shows page row 952.
    const std::int64_t offset = index * m_scroll;
    for (int y = 0; y < m_textTop; ++y) {
        std::fill_n(pixels + std::ptrdiff_t(y) * stride, m_width, Desktop);
    }
    for (int y = m_textTop; y < m_height; ++y) {
        const auto source = std::size_t((offset + (y - m_textTop)) % m_textRows);
        std::memcpy(pixels + std::ptrdiff_t(y) * stride, &m_textPage[source * std::size_t(m_width)], rowBytes);
    }
    // The bar's left edge wraps over width − 48: at 1920 wide the sweep is 1872, and frame 117 is
    // back at 0.
    const int sweep = std::max(1, m_width - BarWidth);
    const auto barLeft = std::ptrdiff_t((index * BarStep) % sweep);
    for (int y = m_textTop; y < m_height; ++y) {
        std::fill_n(pixels + std::ptrdiff_t(y) * stride + barLeft, std::min(BarWidth, m_width), Bar);
    }
}

platform::RTCVideoFrame ScreenPainter::paint(std::int64_t index, std::uint32_t clockMs)
{
    // The stamp goes on last, over the desktop band paintInto just filled.
    paintInto(index, m_pixels.data(), m_width);
    paintStamp(clockMs, m_pixels.data(), m_width);

    platform::RTCVideoFrame frame;
    frame.format = platform::RTCPixelFormat::BGRA;
    frame.width = m_width;
    frame.height = m_height;
    // The frame only borrows m_pixels. There is one packed plane of 4 bytes per pixel, and the
    // second plane is unused.
    frame.planes = {reinterpret_cast<const std::uint8_t *>(m_pixels.data()), nullptr};
    frame.strides = {m_width * 4, 0};
    return frame;
}
