/*
 * Tests XcbCaptureStream on an X screen with the monitors L and R side by side. The fixture covers
 * each monitor with a solid-colour window the window manager leaves alone. A Collector records
 * samples as they arrive on the stream's sample thread, under its own mutex, and waitForPicture
 * polls the last complete buffer until the average colour over an area matches what is expected.
 * The cases cover output size and format, aspect-preserving black bars, idle and complete
 * statuses, the bound on buffers held by the handler, errors when the monitor or the X server goes
 * away, and refused configurations and calls.
 */
#include "DisplayTestSupport.h"

#include "Platform/Display/DisplayLayout.h"
#include "Platform/Display/XcbCaptureStream.h"

#include <QProcess>
#include <QThread>
#include <QTimer>

#include <tests/support/Await.h>

#include <gtest/gtest.h>

#include <mutex>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Ids come from the monitor names, so they match the xrandr monitors L and R.
const quint32 kLeft = displayIdForName("L");
const quint32 kRight = displayIdForName("R");

struct Average {
    double a = 0, b = 0, c = 0; // B, G, R for BGRA; Y, Cb, Cr for NV12
};

// Mean of the components over `area` (buffer pixels).
Average average(const PixelBuffer &buffer, QRect area)
{
    Average sum;
    long n = 0;
    // Every second pixel in each direction; over 1440x810 that is 720x405 = 291,600 samples.
    for (int y = area.top(); y <= area.bottom(); y += 2) {
        for (int x = area.left(); x <= area.right(); x += 2) {
            if (buffer.pixelFormat() == pixel_format::BGRA) {
                // BGRA is packed at 4 bytes per pixel, so p[0], p[1] and p[2] are B, G and R.
                const uint8_t *p = buffer.baseAddress() + y * buffer.bytesPerRow() + x * 4;
                sum.a += p[0];
                sum.b += p[1];
                sum.c += p[2];
            } else {
                // NV12: plane 0 holds one luma byte per pixel, plane 1 interleaved Cb,Cr pairs at
                // half resolution both ways; pixel (5,3) reads chroma row 1, bytes 4 and 5.
                const uint8_t *uv = buffer.planeBaseAddress(1) + (y / 2) * buffer.planeBytesPerRow(1) +
                                    (x / 2) * 2;
                sum.a += buffer.planeBaseAddress(0)[y * buffer.planeBytesPerRow(0) + x];
                sum.b += uv[0];
                sum.c += uv[1];
            }
            ++n;
        }
    }
    return {sum.a / n, sum.b / n, sum.c / n};
}

// A tolerance of 3 out of 255 per component absorbs rounding from scaling and colour conversion.
bool near(const Average &got, const Average &want, double tolerance = 3)
{
    return std::abs(got.a - want.a) <= tolerance && std::abs(got.b - want.b) <= tolerance &&
           std::abs(got.c - want.c) <= tolerance;
}

std::string describe(const Average &v)
{
    return QStringLiteral("(%1, %2, %3)").arg(v.a).arg(v.b).arg(v.c).toStdString();
}

// What the sample handler saw, filled on the sample thread.
struct Collector {
    // Guards every field below; tests reading a field directly take it too.
    std::mutex mutex;
    std::shared_ptr<const PixelBuffer> last;
    int complete = 0;
    int idle = 0;
    QString threadName;

    // The handler captures this, so the Collector must outlive the stream; the tests declare it
    // before the stream, so it is destroyed after it.
    CaptureStream::SampleHandler handler()
    {
        return [this](CaptureSample sample) {
            const std::lock_guard lock(mutex);
            // Recorded so the test can check that samples arrive on the thread named
            // screen-capture.samples.
            threadName = QThread::currentThread()->objectName();
            // Only complete samples replace the kept buffer; idle ones are counted, any other
            // status is ignored.
            if (sample.status == FrameStatus::Idle) {
                ++idle;
            } else if (sample.status == FrameStatus::Complete) {
                ++complete;
                last = std::move(sample.pixelBuffer);
            }
        };
    }
    std::shared_ptr<const PixelBuffer> lastBuffer()
    {
        const std::lock_guard lock(mutex);
        return last;
    }
    int idleCount()
    {
        const std::lock_guard lock(mutex);
        return idle;
    }
};

CaptureConfiguration configuration(quint32 format, int width, int height)
{
    CaptureConfiguration c;
    c.width = width;
    c.height = height;
    c.pixelFormat = format;
    if (format == pixel_format::NV12FullRange)
        c.colorMatrix = ColorMatrix::Rec709;
    // 1 s / 30 = 33,333,333 ns between frames at most 30 times a second; NV12 gets the Rec. 709
    // matrix, which the expected values assume.
    c.minimumFrameInterval = std::chrono::nanoseconds(1s) / 30;
    c.queueDepth = 5;
    return c;
}

// Waits for a complete frame whose `area` has `want` on average; returns the last average seen.
Average waitForPicture(Collector &collector, QRect area, const Average &want, bool *matched)
{
    Average seen;
    *matched = display_test::waitUntil([&] {
        const auto buffer = collector.lastBuffer();
        if (!buffer)
            return false;
        seen = average(*buffer, area);
        return near(seen, want);
    });
    return seen;
}

class XcbCaptureStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Red on L; a blue-green on R, so that both channel order and matrix show.
        m_left = display_test::colourWindow({10, 10}, QColor(255, 0, 0));
        // x 1930 lies on R, which starts at x 1920.
        m_right = display_test::colourWindow({1930, 10}, QColor(40, 160, 220));
    }

    std::unique_ptr<QWidget> m_left;
    std::unique_ptr<QWidget> m_right;
};

TEST_F(XcbCaptureStreamTest, CapturesEachMonitorAtTheConfiguredSizeInBothFormats)
{
    struct Case {
        const char *what;
        quint32 display;
        quint32 format;
        QSize size;
        Average centre;
    };
    // BGRA averages come out in B, G, R order, so red is {0, 0, 255} and (40,160,220) is {220,
    // 160, 40}.
    const Case cases[] = {
        {"L as BGRA 1440", kLeft, pixel_format::BGRA, {1440, 810}, {0, 0, 255}},
        {"R as BGRA 1920", kRight, pixel_format::BGRA, {1920, 1080}, {220, 160, 40}},
        // BT.709 full range: red gives Y 54, Cb 99, Cr 255; (40,160,220) gives 139, 172, 65.
        {"L as 420f 1440", kLeft, pixel_format::NV12FullRange, {1440, 810}, {54, 99, 255}},
        {"R as 420f 1920", kRight, pixel_format::NV12FullRange, {1920, 1080}, {139, 172, 65}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Collector collector;
        bool stoppedWithError = false;
        XcbCaptureStream stream(c.display, configuration(c.format, c.size.width(), c.size.height()),
                                [&](const Error &) { stoppedWithError = true; });
        ASSERT_TRUE(stream.addSampleHandler(collector.handler()));
        const auto started = vono_test::await(stream.startCapture());
        ASSERT_TRUE(started) << started.error().description.toStdString();

        bool matched = false;
        // Both output sizes are 16:9 like the monitors, so no bars appear and the whole buffer
        // must carry the window's colour.
        const Average seen = waitForPicture(collector, QRect(QPoint(), c.size), c.centre, &matched);
        EXPECT_TRUE(matched) << "last average " << describe(seen);
        const auto buffer = collector.lastBuffer();
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->width(), c.size.width());
        EXPECT_EQ(buffer->height(), c.size.height());
        EXPECT_EQ(buffer->pixelFormat(), c.format);
        // Packed BGRA reports no planes, NV12 two.
        EXPECT_EQ(buffer->planeCount(), c.format == pixel_format::BGRA ? 0 : 2);
        EXPECT_GT(buffer->timestampNs(), 0);
        {
            // threadName is written on the sample thread, so it is read under the collector's
            // lock.
            const std::lock_guard lock(collector.mutex);
            EXPECT_EQ(collector.threadName, QStringLiteral("screen-capture.samples"));
        }
        EXPECT_TRUE(vono_test::await(stream.stopCapture()));
        EXPECT_FALSE(stoppedWithError);
    }
}

TEST_F(XcbCaptureStreamTest, KeepsTheAspectRatioWithBlackBars)
{
    Collector collector;
    XcbCaptureStream stream(kLeft, configuration(pixel_format::BGRA, 1000, 1000), {});
    ASSERT_TRUE(stream.addSampleHandler(collector.handler()));
    ASSERT_TRUE(vono_test::await(stream.startCapture()));
    // 1920x1080 in 1000x1000: a 1000x563 picture from y 218, bars above and below.
    bool matched = false;
    // 1920x1080 scaled into 1000 wide gives 1000x562.5, so rows 218 to 780; rows 222 to 776 stay
    // clear of the blended edges, as do the bar areas 0–215 and 783–999.
    const Average picture =
        waitForPicture(collector, QRect(0, 222, 1000, 555), {0, 0, 255}, &matched);
    EXPECT_TRUE(matched) << describe(picture);
    const auto buffer = collector.lastBuffer();
    ASSERT_TRUE(buffer);
    EXPECT_TRUE(near(average(*buffer, QRect(0, 0, 1000, 216)), {0, 0, 0}));
    EXPECT_TRUE(near(average(*buffer, QRect(0, 783, 1000, 217)), {0, 0, 0}));
    // The alpha byte (offset 3) of pixel (500,500), inside the picture, must be opaque.
    EXPECT_EQ(buffer->baseAddress()[500 * buffer->bytesPerRow() + 500 * 4 + 3], 0xff);
    EXPECT_TRUE(vono_test::await(stream.stopCapture()));
}

TEST_F(XcbCaptureStreamTest, ReportsIdleWhileNothingChangesAndCompleteAfterADrawing)
{
    Collector collector;
    XcbCaptureStream stream(kRight, configuration(pixel_format::BGRA, 960, 540), {});
    ASSERT_TRUE(stream.addSampleHandler(collector.handler()));
    ASSERT_TRUE(vono_test::await(stream.startCapture()));
    bool matched = false;
    waitForPicture(collector, QRect(0, 0, 960, 540), {220, 160, 40}, &matched);
    ASSERT_TRUE(matched);
    const int idleBefore = collector.idleCount();
    // More than two further idle samples while the screen stays unchanged.
    EXPECT_TRUE(display_test::waitUntil([&] { return collector.idleCount() > idleBefore + 2; }));

    // Drawing on the other monitor leaves this one idle; drawing here brings a new picture.
    QPalette palette = m_right->palette();
    // White is 255 in every channel whatever the channel order.
    palette.setColor(QPalette::Window, QColor(255, 255, 255));
    m_right->setPalette(palette);
    m_right->update();
    waitForPicture(collector, QRect(0, 0, 960, 540), {255, 255, 255}, &matched);
    EXPECT_TRUE(matched);
    EXPECT_TRUE(vono_test::await(stream.stopCapture()));
}

TEST_F(XcbCaptureStreamTest, BoundsTheBuffersInFlightAndDropsTheRest)
{
    // A picture that changes on every frame, and a handler that never lets go of a buffer.
    QTimer repaint;
    int shade = 0;
    QObject::connect(&repaint, &QTimer::timeout, m_left.get(), [&] {
        QPalette palette = m_left->palette();
        palette.setColor(QPalette::Window, QColor(shade, 0, 0));
        shade = (shade + 1) % 256;
        m_left->setPalette(palette);
        m_left->update();
    });
    // A 5 ms timer steps the red shade through 0–255, so nearly every captured frame differs from
    // the one before.
    repaint.start(5);

    std::mutex mutex;
    std::vector<std::shared_ptr<const PixelBuffer>> held;
    auto config = configuration(pixel_format::NV12FullRange, 640, 360);
    // Three buffers at most and up to 120 frames a second; as the handler keeps every buffer,
    // later frames can only be dropped and counted.
    config.queueDepth = 3;
    config.minimumFrameInterval = std::chrono::nanoseconds(1s) / 120;
    XcbCaptureStream stream(kLeft, config, {});
    ASSERT_TRUE(stream.addSampleHandler([&](CaptureSample sample) {
        if (sample.pixelBuffer) {
            const std::lock_guard lock(mutex);
            held.push_back(std::move(sample.pixelBuffer));
        }
    }));
    ASSERT_TRUE(vono_test::await(stream.startCapture()));
    EXPECT_TRUE(display_test::waitUntil([&] { return stream.droppedFrames() > 10; }));
    {
        const std::lock_guard lock(mutex);
        // The kept buffers never exceed the queue depth of 3, yet at least one frame got through.
        EXPECT_LE(held.size(), 3u);
        EXPECT_GE(held.size(), 1u);
    }
    EXPECT_TRUE(vono_test::await(stream.stopCapture()));
}

TEST_F(XcbCaptureStreamTest, AMonitorRemovedWhileCapturedStopsWithAnError)
{
    Collector collector;
    std::optional<Error> stopped;
    XcbCaptureStream stream(kRight, configuration(pixel_format::BGRA, 640, 360),
                            [&](const Error &error) { stopped = error; });
    ASSERT_TRUE(stream.addSampleHandler(collector.handler()));
    ASSERT_TRUE(vono_test::await(stream.startCapture()));
    // Deleting R under the running capture must reach the error handler as DisplayNotFound;
    // stopCapture still succeeds afterwards.
    ASSERT_EQ(display_test::run(QStringLiteral("xrandr"),
                                {QStringLiteral("--delmonitor"), QStringLiteral("R")}),
              0);
    ASSERT_TRUE(display_test::waitUntil([&] { return stopped.has_value(); }));
    EXPECT_EQ(stopped->code, display_error::DisplayNotFound);
    EXPECT_TRUE(vono_test::await(stream.stopCapture()));

    // Starting on a display that is gone fails instead of starting.
    XcbCaptureStream again(kRight, configuration(pixel_format::BGRA, 640, 360), {});
    const auto result = vono_test::await(again.startCapture());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, display_error::DisplayNotFound);
}

TEST(XcbCaptureStreamServer, LosingTheServerStopsWithAnError)
{
    // An X server of this test's own, so that it can be ended under the running capture.
    QProcess server;
    // -displayfd 1 makes Xvfb print its chosen display number on stdout, read as one line below.
    server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                          QStringLiteral("-screen"), QStringLiteral("0"),
                                          QStringLiteral("640x480x24"), QStringLiteral("-nolisten"),
                                          QStringLiteral("tcp")});
    ASSERT_TRUE(server.waitForStarted());
    ASSERT_TRUE(display_test::waitUntil([&] { return server.canReadLine(); }));
    const QByteArray number = server.readLine().trimmed();
    const QByteArray previous = qgetenv("DISPLAY");
    qputenv("DISPLAY", ":" + number); // read once, by the capture thread as it connects

    std::optional<Error> stopped;
    XcbCaptureStream stream(displayIdForName("screen"), configuration(pixel_format::BGRA, 320, 240),
                            [&](const Error &error) { stopped = error; });
    const auto started = vono_test::await(stream.startCapture());
    // Restored at once, so everything else in the process keeps the main server.
    qputenv("DISPLAY", previous);
    ASSERT_TRUE(started) << started.error().description.toStdString();

    server.terminate(); // TERM, so that it removes its lock and socket files itself
    ASSERT_TRUE(server.waitForFinished());
    ASSERT_TRUE(display_test::waitUntil([&] { return stopped.has_value(); }));
    // Losing the server is reported as ConnectionFailed, not DisplayNotFound.
    EXPECT_EQ(stopped->code, display_error::ConnectionFailed);
    EXPECT_TRUE(vono_test::await(stream.stopCapture()));
}

TEST_F(XcbCaptureStreamTest, RejectsBadConfigurationsAndDestroysWhileRunning)
{
    // A width of 0 is refused at start, and stopping a stream that never started fails too.
    auto bad = configuration(pixel_format::BGRA, 0, 360);
    XcbCaptureStream invalid(kLeft, bad, {});
    EXPECT_FALSE(vono_test::await(invalid.startCapture()));
    EXPECT_FALSE(vono_test::await(invalid.stopCapture()));

    Collector collector;
    auto running = std::make_unique<XcbCaptureStream>(
        kLeft, configuration(pixel_format::BGRA, 640, 360), [](const Error &) {});
    ASSERT_TRUE(running->addSampleHandler(collector.handler()));
    ASSERT_TRUE(vono_test::await(running->startCapture()));
    // While running, a second handler and a second start are both refused.
    EXPECT_FALSE(running->addSampleHandler(collector.handler()));
    EXPECT_FALSE(vono_test::await(running->startCapture()));
    running.reset(); // joins its threads; nothing reaches the collector afterwards
    const int complete = [&] {
        const std::lock_guard lock(collector.mutex);
        return collector.complete;
    }();
    // Lets any queued deliveries run; the complete count must not move.
    QCoreApplication::processEvents();
    const std::lock_guard lock(collector.mutex);
    EXPECT_EQ(collector.complete, complete);
}

} // namespace
