/*
 * Tests the screen-capture frame path on fakes. The first tests cover FrameOutput's static
 * helpers: FourCC text, average luma over a sampling grid, and wrapping a pixel buffer's planes as
 * a video frame without copying. The rest cover ScreenCaptureService: samples from a fake stream
 * are moved to the main thread, complete frames are forwarded to an RTC video source, drops are
 * counted by kind, and rate-limited diagnostic lines are written. The `Capturing` fixture starts
 * the service on one display and clears the log. `deliver` pushes a sample and flushes, which is
 * when main-thread handling happens. `line` builds the exact diagnostic text expected.
 */
#include "Vono_Host/Capture/FrameOutput.h"
#include "Vono_Host/Capture/ScreenCaptureService.h"
#include "Vono_Host/App/Constants.h"

#include "Platform/Clock/FakeClock.h"
#include "Platform/Defaults/FakeDefaults.h"
#include "Platform/Display/FakeDisplayLayout.h"
#include "Platform/Display/FakeScreenCapture.h"
#include "Platform/Log/CapturingLog.h"
#include "Platform/WebRTC/FakeRTCMedia.h"
#include "tests/support/Await.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace vono;
using namespace std::chrono_literals;
using platform::CaptureSample;
using platform::CapturingLog;
using platform::FrameStatus;
using platform::PixelBuffer;
namespace pixel_format = platform::pixel_format;

namespace {

std::shared_ptr<PixelBuffer> bgra(int width, int height, uint8_t b, uint8_t g, uint8_t r)
{
    auto buffer = PixelBuffer::create(pixel_format::BGRA, width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Rows are addressed through `bytesPerRow`, since a row may be padded past `width *
            // 4`. Bytes are written in B, G, R, A order, with alpha always opaque.
            uint8_t *p = buffer->baseAddress() + y * buffer->bytesPerRow() + x * 4;
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = 255;
        }
    }
    return buffer;
}

CaptureSample complete(std::shared_ptr<const PixelBuffer> buffer)
{
    return {FrameStatus::Complete, std::move(buffer)};
}

// A service streaming one 1512 x 982 display; samples go in through the fake stream.
struct Capturing {
    platform::FakeDisplayLayout layout;
    platform::FakeScreenCapture capture;
    platform::FakeDefaults defaults;
    platform::FakeClock clock;
    CapturingLog log;
    std::shared_ptr<platform::FakeRTCVideoSource> source =
        std::make_shared<platform::FakeRTCVideoSource>();
    // The service is declared after the fakes it is given, so in-class initialisation builds them
    // first.
    ScreenCaptureService service{layout, capture, defaults, clock, log, vono::Constants::appIdentifier()};

    Capturing()
    {
        layout.setDisplays({{7, QStringLiteral("eDP-1"), 1512, 982, 1.0, {0, 0, 1512, 982}, true}});
        EXPECT_TRUE(vono_test::await(service.start(source)));
        // Clearing the log means tests see only the lines written after start.
        log.clear();
    }
    void deliver(CaptureSample sample)
    {
        capture.lastStream()->deliver(std::move(sample));
        // Handling happens on the main thread through queued work, so nothing is counted until the
        // flush.
        platform::FakeClock::flush();
    }
    QStringList lines() const { return log.messages(CapturingLog::Kind::Unified, QStringLiteral("screen-capture")); }
    const CaptureCounters &counters() const { return service.counters(); }
};

// Statuses appear as "status:count" pairs joined by commas, and as an empty string when none were
// dropped. "none" and "n/a" stand in when the sample carried no buffer.
QString line(int received, int forwarded, int attachments, int pixelBuffers, const char *statuses,
             const char *size, const char *format, const char *luma)
{
    return QStringLiteral("Capture frames received=%1 forwarded=%2 droppedAttachments=%3 "
                          "droppedPixelBuffers=%4 droppedStatuses=%5 pixelBuffer=%6 "
                          "pixelFormat=%7 avgLuma=%8")
        .arg(received).arg(forwarded).arg(attachments).arg(pixelBuffers)
        .arg(QLatin1String(statuses), QLatin1String(size), QLatin1String(format), QLatin1String(luma));
}

} // namespace

// Bytes are printed from the most significant down. Bytes that are not printable show as a dot.
TEST(FrameOutput, FourCCPrintsPrintableBytesMostSignificantFirst)
{
    const std::pair<quint32, const char *> cases[] = {
        {pixel_format::BGRA, "BGRA"},
        {pixel_format::NV12FullRange, "420f"},
        {0x01021F00, "...."},
        {0x7F412080, ".A ."},
        {0x7E202020, "~   "},
    };
    for (const auto &[code, text] : cases)
        EXPECT_EQ(FrameOutput::fourCC(code), QLatin1String(text)) << code;
}

TEST(FrameOutput, AverageLumaOfBgraUsesRec709WeightsOnAGrid)
{
    // The Rec. 709 weights sum to 1, so a grey of 128 in every channel averages to exactly 128.
    EXPECT_DOUBLE_EQ(*FrameOutput::averageLuma(*bgra(1440, 934, 128, 128, 128)), 128.0);

    // 4 wide: every column counts, and only the last is green.
    auto narrow = bgra(4, 1, 0, 0, 0);
    // Byte `3 * 4 + 1` is the green of column 3. Its luma is 0.7152 × 255, averaged over the 4
    // columns.
    narrow->baseAddress()[3 * 4 + 1] = 255;
    EXPECT_DOUBLE_EQ(*FrameOutput::averageLuma(*narrow), 0.7152 * 255 / 4);

    // 16 x 16 samples columns and rows 0, 2, ..., 14: the odd ones are never read.
    auto grid = bgra(16, 16, 0, 0, 0);
    for (int y = 1; y < 16; y += 2)
        for (int x = 0; x < 16; ++x)
            grid->baseAddress()[y * grid->bytesPerRow() + x * 4 + 2] = 255;
    // Only the odd rows are red, and the grid reads even rows only, so the result is 0.
    EXPECT_DOUBLE_EQ(*FrameOutput::averageLuma(*grid), 0.0);
}

TEST(FrameOutput, AverageLumaOfNv12ReadsTheLumaPlane)
{
    auto buffer = PixelBuffer::create(pixel_format::NV12FullRange, 18, 9);
    // Steps 2 across (18 / 8) and 1 down (9 / 8): columns 0, 2, ..., 16 of every row.
    for (int y = 0; y < 9; ++y) {
        uint8_t *row = buffer->planeBaseAddress(0) + y * buffer->planeBytesPerRow(0);
        for (int x = 0; x < 18; ++x)
            row[x] = x % 2 == 0 ? uint8_t(y * 10) : 255;
    }
    // The chroma plane is filled with 200 (5 rows, half of 9 rounded up) to show it never affects
    // the result.
    std::memset(buffer->planeBaseAddress(1), 200, std::size_t(buffer->planeBytesPerRow(1)) * 5);
    // The sampled even columns hold y × 10, so rows 0 to 8 give (0 + 10 + … + 80) / 9 = 360 / 9 =
    // 40.
    EXPECT_DOUBLE_EQ(*FrameOutput::averageLuma(*buffer), 40.0);
}

TEST(FrameOutput, VideoFrameBorrowsThePlanesOfBothFormats)
{
    auto packed = bgra(6, 4, 1, 2, 3);
    const auto a = FrameOutput::videoFrame(*packed, 42);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->format, platform::RTCPixelFormat::BGRA);
    // Pointer equality shows the frame borrows the buffer's memory, so the buffer must outlive the
    // frame.
    EXPECT_EQ(a->planes[0], packed->baseAddress());
    EXPECT_EQ(a->strides[0], packed->bytesPerRow());
    EXPECT_EQ(a->timestampNs, 42);
    EXPECT_TRUE(a->isValid());

    auto planar = PixelBuffer::create(pixel_format::NV12FullRange, 7, 5);
    const auto b = FrameOutput::videoFrame(*planar, 1);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->format, platform::RTCPixelFormat::NV12);
    EXPECT_EQ(b->planes[1], planar->planeBaseAddress(1));
    EXPECT_EQ(b->strides[1], planar->planeBytesPerRow(1));
    EXPECT_EQ(b->width, 7);
    EXPECT_TRUE(b->isValid());
}

TEST(FrameOutput, ReceiveHandsEverySampleToTheHandler)
{
    std::vector<FrameStatus> seen;
    // `receive` passes on every sample, idle ones with a null buffer included. Filtering belongs
    // to the service.
    const FrameOutput output([&](CaptureSample s) { seen.push_back(s.status); });
    output.receive({FrameStatus::Idle, nullptr});
    output.receive(complete(bgra(2, 2, 0, 0, 0)));
    EXPECT_EQ(seen, (std::vector<FrameStatus>{FrameStatus::Idle, FrameStatus::Complete}));
}

TEST(FrameForwarding, CompleteFramesReachTheSourceAndAreCounted)
{
    Capturing c;
    c.deliver(complete(bgra(1440, 934, 128, 128, 128)));
    EXPECT_EQ(c.source->frameCount(), 1);
    const auto frame = c.source->lastFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 1440);
    EXPECT_EQ(frame->format, platform::RTCPixelFormat::BGRA);
    EXPECT_GT(frame->timestampNs, 0);
    EXPECT_EQ(c.counters().receivedSampleCount, 1);
    EXPECT_EQ(c.counters().forwardedFrameCount, 1);
    // The first forwarded frame writes its line immediately.
    EXPECT_EQ(c.lines(), QStringList{line(1, 1, 0, 0, "", "1440x934", "BGRA", "128.0")});
}

TEST(FrameForwarding, DropsAreCountedByKindAndLoggedWithoutABuffer)
{
    Capturing c;
    c.deliver({FrameStatus::Idle, nullptr});
    c.deliver({FrameStatus::Idle, nullptr});
    c.deliver({FrameStatus::Blank, nullptr});
    c.deliver({FrameStatus::Started, nullptr});
    c.deliver({static_cast<FrameStatus>(42), nullptr});  // no status we know
    c.deliver({FrameStatus::Complete, nullptr});          // complete without a picture
    EXPECT_EQ(c.source->frameCount(), 0);
    // The unknown status is absent from the map. It shows up as a dropped attachment on the fifth
    // line, and the bufferless complete sample shows up as a dropped pixel buffer on the sixth.
    EXPECT_EQ(c.counters().droppedStatusCounts, (std::map<qint64, qint64>{{1, 2}, {2, 1}, {4, 1}}));
    EXPECT_EQ(c.counters().droppedAttachmentCount, 1);
    EXPECT_EQ(c.counters().droppedPixelBufferCount, 1);
    EXPECT_EQ(c.counters().receivedSampleCount, 6);
    EXPECT_EQ(c.lines(), (QStringList{
                             line(1, 0, 0, 0, "1:1", "none", "none", "n/a"),
                             line(2, 0, 0, 0, "1:2", "none", "none", "n/a"),
                             line(3, 0, 0, 0, "1:2,2:1", "none", "none", "n/a"),
                             line(4, 0, 0, 0, "1:2,2:1,4:1", "none", "none", "n/a"),
                             line(5, 0, 1, 0, "1:2,2:1,4:1", "none", "none", "n/a"),
                             line(6, 0, 1, 1, "1:2,2:1,4:1", "none", "none", "n/a"),
                         }));
}

TEST(FrameForwarding, DiagnosticsAreRateLimitedOnceFourFramesWentThrough)
{
    Capturing c;
    const auto frame = bgra(64, 32, 0, 0, 0);
    for (int i = 0; i < 3; ++i)
        c.deliver(complete(frame));
    EXPECT_EQ(c.lines().size(), 3);
    c.clock.advance(1s);
    // The fourth frame falls under the rate limit: less than 2 s has passed since the third line,
    // and the idle sample after it is also silent.
    c.deliver(complete(frame)); // 4th, within 2 s of the 3rd
    c.deliver({FrameStatus::Idle, nullptr});
    EXPECT_EQ(c.lines().size(), 3);
    c.clock.advance(1s); // 2 s since the last line
    c.deliver(complete(frame));
    EXPECT_EQ(c.lines().size(), 4);
    // Received 6 and forwarded 5 include the silent fourth frame and idle sample; "1:1" is that
    // one idle drop.
    EXPECT_EQ(c.lines().last(), line(6, 5, 0, 0, "1:1", "64x32", "BGRA", "0.0"));
    // 1999 ms is just short of the 2 s gap, so no line is written.
    c.clock.advance(1999ms);
    c.deliver(complete(frame));
    EXPECT_EQ(c.lines().size(), 4);

    // A wall clock set back does not silence the line.
    c.clock.setNow(c.clock.now() - 1h);
    c.deliver(complete(frame));
    EXPECT_EQ(c.lines().size(), 5);
}

TEST(FrameForwarding, AStillScreenDoesNotWriteALinePerIdleSample)
{
    // One frame, then nothing but idle samples at the capture rate: the journal gets the start
    // and then one line every 2 s, not 30 a second for as long as the screen stays still.
    Capturing c;
    c.deliver(complete(bgra(8, 8, 0, 0, 0)));
    for (int i = 0; i < 300; ++i) {
        c.deliver({FrameStatus::Idle, nullptr});
        c.clock.advance(33ms);
    }
    EXPECT_EQ(c.counters().forwardedFrameCount, 1);
    // With integer maths, 300 × 33 / 2000 is 4, so 11 to 13 lines pass.
    EXPECT_LE(c.lines().size(), 8 + 300 * 33 / 2000 + 1);
    EXPECT_GE(c.lines().size(), 8 + 300 * 33 / 2000 - 1);
}

TEST(FrameForwarding, ARestartResetsTheCountersAndTheRateLimit)
{
    Capturing c;
    const auto frame = bgra(8, 8, 0, 0, 0);
    for (int i = 0; i < 5; ++i)
        c.deliver(complete(frame));
    c.deliver({FrameStatus::Idle, nullptr});
    ASSERT_TRUE(vono_test::await(c.service.start(c.source)));
    EXPECT_EQ(c.counters().receivedSampleCount, 0);
    EXPECT_TRUE(c.counters().droppedStatusCounts.empty());
    c.log.clear();
    c.deliver(complete(frame));
    EXPECT_EQ(c.lines(), QStringList{line(1, 1, 0, 0, "", "8x8", "BGRA", "0.0")});
}

TEST(FrameForwarding, ASampleAfterStopIsOnlyCounted)
{
    Capturing c;
    const auto frame = bgra(8, 8, 0, 0, 0);
    // This delivers without flushing, so the sample is still queued when stop runs. Once flushed
    // it is only counted: it is not forwarded and writes no line.
    c.capture.lastStream()->deliver(complete(frame)); // queued when capture stops
    vono_test::await(c.service.stop());
    platform::FakeClock::flush();
    EXPECT_EQ(c.counters().receivedSampleCount, 1);
    EXPECT_EQ(c.counters().forwardedFrameCount, 0);
    EXPECT_EQ(c.source->frameCount(), 0);
    EXPECT_TRUE(c.lines().isEmpty());
}

TEST(FrameForwarding, SamplesFromTheCaptureThreadAreHandledOnTheMainThread)
{
    Capturing c;
    auto *stream = c.capture.lastStream();
    std::thread sampleQueue([stream] {
        for (int i = 0; i < 20; ++i)
            stream->deliver(complete(bgra(16, 16, 10, 10, 10)));
    });
    sampleQueue.join();
    // Samples from another thread are queued for the main thread, so nothing is counted until the
    // flush below handles all 20.
    EXPECT_EQ(c.counters().receivedSampleCount, 0); // nothing touched off the main thread
    platform::FakeClock::flush();
    EXPECT_EQ(c.counters().forwardedFrameCount, 20);
    EXPECT_EQ(c.source->frameCount(), 20);
}
