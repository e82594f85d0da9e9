// The whole host-side frame path on the X server in $DISPLAY: the capture service streams the
// first display through its frame output into a video source that only counts, paced at 30 or
// 60 fps for three seconds after a second's warm-up while the screen changes every few milliseconds.
//
// BM_ServicePaced: frames per second the source received, the share of one core our process
// used (from /proc over those seconds: every thread, including the drawing that keeps the picture changing), and
// the main thread's time per forwarded frame (the queued call's dispatch and the service's
// handler, video source included).
#include "ChangingRoot.h"
#include "MainThreadTiming.h"
#include "ProcessCpu.h"

#include "Platform/Clock/SystemClock.h"
#include "Platform/Defaults/FakeDefaults.h"
#include "Platform/Display/XcbCaptureStream.h"
#include "Platform/Display/XcbConnection.h"
#include "Platform/Display/XcbDisplayLayout.h"
#include "Platform/Log/CapturingLog.h"
#include "Platform/WebRTC/FakeRTCMedia.h"
#include "Vono_Host/App/Constants.h"
#include "Vono_Host/Capture/ScreenCaptureService.h"

#include <QDeadlineTimer>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <string>

using namespace platform;
using vono::ScreenCaptureService;
using vono::StreamQualitySettings;

namespace {

constexpr int kSeconds = 3;

void BM_ServicePaced(benchmark::State &state)
{
    const bool nv12 = state.range(0) != 0;
    const qint64 width = state.range(1);
    const qint64 fps = state.range(2);
    auto session = connectXcb();
    if (!session) {
        state.SkipWithError("no X server");
        return;
    }
    ChangingRoot draw(*session);
    auto *app = MainThreadTimingApplication::instance();
    for (auto _ : state) {
        XcbDisplayLayout layout;
        XcbScreenCapture capture;
        FakeDefaults defaults;
        SystemClock clock;
        CapturingLog log;
        ScreenCaptureService service(layout, capture, defaults, clock, log, vono::Constants::appIdentifier());
        StreamQualitySettings settings;
        settings.maxDimension = width;
        settings.fps = fps;
        settings.colorMode = nv12 ? StreamQualitySettings::ColorMode::accurate
                                  : StreamQualitySettings::ColorMode::standard420;
        QCoro::waitFor(service.applyQualitySettings(settings, false));
        auto source = std::make_shared<FakeRTCVideoSource>();
        if (!QCoro::waitFor(service.start(source))) {
            const std::string why =
                "capture did not start: " + service.state().message.toStdString();
            state.SkipWithError(why.c_str());
            return;
        }
        draw.timer.start(5);
        const auto runFor = [](std::chrono::seconds length) {
            const QDeadlineTimer deadline(length);
            while (!deadline.hasExpired())
                // The draw timer wakes it.
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        };
        // The stream's start stays out of the steady window.
        runFor(std::chrono::seconds(1));
        const int frames0 = source->frameCount();
        const qint64 forwarded0 = service.counters().forwardedFrameCount;
        app->startTiming();
        const double cpu0 = ProcessCpu::take().processSeconds;
        runFor(std::chrono::seconds(kSeconds));
        const double cpu = ProcessCpu::take().processSeconds - cpu0;
        app->stopTiming();
        draw.timer.stop();
        const int frames = source->frameCount() - frames0;
        const qint64 forwarded = service.counters().forwardedFrameCount - forwarded0;
        QCoro::waitFor(service.stop());
        const auto format = source->outputFormat();
        state.counters["fps"] = frames / double(kSeconds);
        state.counters["cpu_share"] = cpu / kSeconds;
        state.counters["main_us_per_frame"] =
            forwarded > 0 ? double(app->nanoseconds()) / 1e3 / double(forwarded) : 0.0;
        state.counters["queued_calls"] = double(app->calls());
        const std::string size = format ? std::to_string(format->width) + "x" +
                                              std::to_string(format->height)
                                        : std::string("?");
        state.SetLabel(std::string(nv12 ? "420f " : "BGRA ") + size + " @" + std::to_string(fps));
    }
}

BENCHMARK(BM_ServicePaced)
    ->ArgsProduct({{0, 1}, {1440, 1920}, {30, 60}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
