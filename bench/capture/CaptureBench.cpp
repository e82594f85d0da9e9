// Capture, scale and convert throughput on the X server in $DISPLAY.
//
// BM_GrabScaleConvert: one MIT-SHM grab of the first display (1920x1080, or 3840x2160 with
// desktop-env --display uhd), scaled and converted, as fast as it goes: frames per second and
// our CPU time per frame. That time unpaced is not what a paced stream costs (caches, the
// threads' hand-overs and wake-ups): never multiply it by a frame rate to get a share.
// BM_PacedStream: the real capture stream at 30 or 60 fps, 4 s after a 1 s warm-up, while the screen
// changes every frame: frames delivered per second and the share of one core our process
// used, measured from /proc over those seconds (capture thread, sample thread and the drawing
// that keeps the picture changing; the X server's own work is its process's, not counted).
#include "ChangingRoot.h"
#include "MainThreadTiming.h"
#include "ProcessCpu.h"

#include "Platform/Display/CaptureStream.h"
#include "Platform/Display/FrameConverter.h"
#include "Platform/Display/XcbCaptureStream.h"
#include "Platform/Display/XcbDisplayLayout.h"
#include "Platform/Display/XcbScreenGrabber.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

using namespace platform;

namespace {

constexpr int kWarmupSeconds = 1;
constexpr int kSteadySeconds = 4;

QSize outputSize(int width)
{
    return {width, width * 1080 / 1920};
}

void BM_GrabScaleConvert(benchmark::State &state)
{
    const quint32 format = quint32(state.range(0));
    const QSize out = outputSize(int(state.range(1)));
    auto displays = XcbDisplayLayout().displays();
    auto session = connectXcb();
    if (!displays || displays->empty() || !session) {
        state.SkipWithError("no X server");
        return;
    }
    auto grabber = XcbScreenGrabber::create(*session);
    if (!grabber) {
        state.SkipWithError("cannot grab");
        return;
    }
    FrameConverter converter;
    auto buffer = PixelBuffer::create(format, out.width(), out.height());
    const QRect area(0, 0, int(displays->front().width), int(displays->front().height));
    for (auto _ : state) {
        const auto image = (*grabber)->grab(area);
        if (!image) {
            state.SkipWithError("grab failed");
            return;
        }
        converter.convert(image->pixels, image->stride, image->size, *buffer);
        benchmark::DoNotOptimize(buffer->baseAddress());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel((format == pixel_format::BGRA ? "BGRA " : "420f ") +
                   std::to_string(area.width()) + "x" + std::to_string(area.height()) + "->" +
                   std::to_string(out.width()) + "x" + std::to_string(out.height()) +
                   ((*grabber)->usesSharedMemory() ? " shm" : " getimage"));
}

// Scale and convert alone, from a still picture in memory: no X server, repeatable counts.
void BM_Convert(benchmark::State &state)
{
    const quint32 format = quint32(state.range(0));
    const QSize out = outputSize(int(state.range(1)));
    const QSize in(int(state.range(2)) * 16 / 9, int(state.range(2)));
    std::vector<uint8_t> picture(std::size_t(in.width()) * std::size_t(in.height()) * 4);
    for (std::size_t i = 0; i < picture.size(); ++i)
        picture[i] = uint8_t((i * 2654435761u) >> 13); // busy enough that nothing is flat
    FrameConverter converter;
    auto buffer = PixelBuffer::create(format, out.width(), out.height());
    for (auto _ : state) {
        converter.convert(picture.data(), in.width() * 4, in, *buffer);
        benchmark::DoNotOptimize(buffer->baseAddress());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel((format == pixel_format::BGRA ? "BGRA " : "420f ") +
                   std::to_string(in.width()) + "x" + std::to_string(in.height()) + "->" +
                   std::to_string(out.width()) + "x" + std::to_string(out.height()));
}

void BM_PacedStream(benchmark::State &state)
{
    const quint32 format = quint32(state.range(0));
    const QSize out = outputSize(int(state.range(1)));
    const int fps = int(state.range(2));
    auto displays = XcbDisplayLayout().displays();
    auto session = connectXcb();
    if (!displays || displays->empty() || !session) {
        state.SkipWithError("no X server");
        return;
    }
    ChangingRoot draw(*session);
    for (auto _ : state) {
        CaptureConfiguration config;
        config.width = out.width();
        config.height = out.height();
        config.pixelFormat = format;
        config.minimumFrameInterval = std::chrono::nanoseconds(1'000'000'000 / fps);
        config.queueDepth = fps > 30 ? 6 : 5;
        std::atomic<int> frames{0};
        XcbCaptureStream stream(displays->front().id, config, {});
        (void)stream.addSampleHandler([&](CaptureSample sample) {
            if (sample.status == FrameStatus::Complete)
                ++frames;
        });
        bool started = false;
        stream.startCapture().then([&](const Expected<void, Error> &r) { started = r.hasValue(); });
        draw.timer.start(5);
        const auto runFor = [](std::chrono::seconds length) {
            const QDeadlineTimer deadline(length);
            while (!deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); // the draw timer wakes it
        };
        // The stream's start (segments, first grabs) stays out of the steady window.
        runFor(std::chrono::seconds(kWarmupSeconds));
        const int frames0 = frames.load();
        const double cpu0 = ProcessCpu::take().processSeconds;
        QElapsedTimer window;
        window.start();
        runFor(std::chrono::seconds(kSteadySeconds));
        const double cpu = ProcessCpu::take().processSeconds - cpu0;
        const double seconds = double(window.nsecsElapsed()) / 1e9;
        draw.timer.stop();
        if (!started) {
            state.SkipWithError("capture did not start");
            return;
        }
        state.counters["fps"] = (frames.load() - frames0) / seconds;
        state.counters["cpu_share"] = cpu / seconds;
        state.counters["dropped"] = double(stream.droppedFrames());
    }
    state.SetLabel((format == pixel_format::BGRA ? "BGRA " : "420f ") +
                   std::to_string(out.width()) + " @" + std::to_string(fps));
}

void formats(benchmark::internal::Benchmark *b, bool paced)
{
    for (const auto format : {pixel_format::BGRA, pixel_format::NV12FullRange}) {
        for (const int width : {1440, 1920}) {
            if (paced) {
                for (const int fps : {30, 60})
                    b->Args({format, width, fps});
            } else {
                b->Args({format, width});
            }
        }
    }
}

BENCHMARK(BM_GrabScaleConvert)->Apply([](auto *b) { formats(b, false); })->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert)
    ->ArgsProduct({{pixel_format::BGRA, pixel_format::NV12FullRange}, {1440, 1920}, {1080, 2160}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacedStream)->Apply([](auto *b) { formats(b, true); })->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    MainThreadTimingApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
