#pragma once

#include "Platform/WebRTC/RTCVideoFrame.h"

#include <cstdint>
#include <vector>

// Screen-like pictures for the encoder: a page of small dark glyphs on white that scrolls up by
// a few rows every frame, a coloured bar sweeping across it, and in the top left corner the
// sender's wall clock as black/white blocks that the viewer reads back after decoding.
class ScreenPainter {
public:
    // Bits of the clock painted (its low bits, in ms), most significant first, each a block
    // with its complement below it.
    static constexpr int StampBits = 32;

    ScreenPainter(int width, int height, int scrollRowsPerFrame);

    int width() const { return m_width; }
    int height() const { return m_height; }
    // Side of one stamp block in pixels (40 at 1920 wide, smaller for narrow frames).
    int stampBlock() const { return m_block; }

    // Paints frame `index` stamped with `clockMs`. The frame borrows the painter's pixels, which
    // stay valid until the next call.
    platform::RTCVideoFrame paint(std::int64_t index, std::uint32_t clockMs);
    // The same picture into `pixels` (BGRA, `stride` pixels per row, as large as the painter's),
    // without the stamp: saves a full-screen copy where the frame goes straight to the X server.
    void paintInto(std::int64_t index, std::uint32_t *pixels, int stride) const;
    // Only the stamp, into a copy of the picture (BGRA, `stride` pixels per row): lets the clock
    // be read after the rest of the frame is made.
    void paintStamp(std::uint32_t clockMs, std::uint32_t *pixels, int stride) const;

private:
    void renderTextPage();

    int m_width;
    int m_height;
    int m_scroll;
    int m_block;
    int m_textTop;
    std::vector<std::uint32_t> m_pixels;   // BGRA, one word per pixel
    std::vector<std::uint32_t> m_textPage; // periodic: row r of the page repeats at r + rows
    int m_textRows = 0;
};
