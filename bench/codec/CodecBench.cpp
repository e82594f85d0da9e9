// Quality per bit of the H.264 profiles the engine encodes: the webrtc bench's scrolling text,
// painted into memory at 1920x1080 (scaled like capture to the preset's size, NV12 full range as
// capture hands it over), paced at 30 fps through x264 with the engine's settings, then decoded
// and compared with the frames that went in (PSNR and SSIM of the Y plane). Beside it the encoder's
// CPU per frame and its latency (frame pushed -> encoded frame out). No display needed:
//   build/test/bench/codec/codec_bench [--frames 300] [--runs 3] [--fps 30] [--only <name part>,...]
#include "LoadAverage.h"
#include "ProcessCpu.h"

#include "Platform/Display/FrameConverter.h"
#include "Platform/Display/PixelBuffer.h"
#include "../webrtc/ScreenPainter.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

int kFps = 30; // --fps
constexpr int kSourceWidth = 1920;
constexpr int kSourceHeight = 1080;
constexpr int kScroll = 4;      // the webrtc bench's default
constexpr int kWarmupFrames = 30; // CPU and latency counted after these (key frame, set-up)

struct Setting {
    std::string name;    // as reported
    std::string profile; // caps profile downstream of x264enc, as the engine's capsfilter sets it
    std::string preset;
    std::string options;
};

// The engine's three (GstVideoSendChain::startEncoder) and the candidates tried beside them.
const std::vector<Setting> kSettings = {
    {"baseline ultrafast (engine)", "constrained-baseline", "ultrafast", ""},
    {"main ultrafast cabac i4x4 (engine)", "main", "ultrafast", "cabac=1:partitions=i4x4"},
    {"main ultrafast cabac", "main", "ultrafast", "cabac=1"},
    {"high ultrafast cabac 8x8dct (engine)", "high", "ultrafast", "cabac=1:8x8dct=1"},
    {"high ultrafast cabac 8x8dct deblock", "high", "ultrafast", "cabac=1:8x8dct=1:deblock=1"},
    // ultrafast codes intra blocks as 16x16 only: the key frame of a page of text suffers most.
    // The engine's four slice threads against x264's own count (1.5 a core) and two: each frame
    // waits for all of its slices.
    {"main ultrafast cabac x264's threads", "main", "ultrafast", "cabac=1:threads=auto"},
    {"main ultrafast cabac 2 threads", "main", "ultrafast", "cabac=1:threads=2"},
    {"baseline ultrafast i4x4", "constrained-baseline", "ultrafast", "partitions=i4x4"},
    {"high ultrafast cabac 8x8dct i8x8 i4x4", "high", "ultrafast", "cabac=1:8x8dct=1:partitions=i8x8,i4x4"},
    {"main superfast", "main", "superfast", ""},
    {"high superfast", "high", "superfast", ""},
};

struct Target {
    int width;
    int height;
    int kbps;
    const char *name;
};

const std::vector<Target> kTargets = {
    {1440, 810, 8000, "Balanced 1440x810 8 Mbit/s"},
    {1920, 1080, 20000, "Sharp 1920x1080 20 Mbit/s"},
    {1920, 1080, 4000, "constrained 1920x1080 4 Mbit/s"},
};

using Clock = std::chrono::steady_clock;

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The frames the encoder is given: painted, scaled as capture scales, NV12 full range.
class SourceFrames {
public:
    SourceFrames(int width, int height)
        : m_painter(kSourceWidth, kSourceHeight, kScroll),
          m_buffer(PixelBuffer::create(pixel_format::NV12FullRange, width, height))
    {
    }
    const PixelBuffer &frame(int index)
    {
        // A clock that follows the frame index, so the same index paints the same picture.
        const RTCVideoFrame painted = m_painter.paint(index, std::uint32_t(index) * 1000u / kFps);
        m_converter.convert(painted.planes[0], painted.strides[0], QSize(kSourceWidth, kSourceHeight), *m_buffer);
        return *m_buffer;
    }

private:
    ScreenPainter m_painter;
    FrameConverter m_converter;
    std::shared_ptr<PixelBuffer> m_buffer;
};

// Summed over the frames of one window: the first 30 frames (the key frame and the rate control
// settling) or the steady frames after it.
struct Quality {
    double mse = 0;
    double ssim = 0;
    int frames = 0;
};

// SSIM of the Y plane over 8x8 windows stepping by 8 (cheap; enough to rank settings).
double ssimY(const std::uint8_t *a, int aStride, const std::uint8_t *b, int bStride, int width, int height)
{
    constexpr double C1 = (0.01 * 255) * (0.01 * 255);
    constexpr double C2 = (0.03 * 255) * (0.03 * 255);
    double sum = 0;
    int windows = 0;
    for (int y = 0; y + 8 <= height; y += 8) {
        for (int x = 0; x + 8 <= width; x += 8) {
            double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
            for (int j = 0; j < 8; ++j) {
                const std::uint8_t *ra = a + std::ptrdiff_t(y + j) * aStride + x;
                const std::uint8_t *rb = b + std::ptrdiff_t(y + j) * bStride + x;
                for (int i = 0; i < 8; ++i) {
                    sa += ra[i];
                    sb += rb[i];
                    saa += ra[i] * ra[i];
                    sbb += rb[i] * rb[i];
                    sab += ra[i] * rb[i];
                }
            }
            const double ma = sa / 64, mb = sb / 64;
            const double va = saa / 64 - ma * ma, vb = sbb / 64 - mb * mb, cov = sab / 64 - ma * mb;
            sum += ((2 * ma * mb + C1) * (2 * cov + C2)) / ((ma * ma + mb * mb + C1) * (va + vb + C2));
            ++windows;
        }
    }
    return windows ? sum / windows : 0;
}

struct RunResult {
    double psnr = 0;      // steady frames: from their mean squared error
    double firstPsnr = 0; // the first 30 frames (a second at 30 fps)
    double ssim = 0;      // steady frames, mean
    double mbps = 0;
    double cpuMsPerFrame = 0; // encoder threads, after warm-up
    double latencyP50 = 0, latencyP95 = 0; // ms, pushed -> out of x264enc
    int encoded = 0;
    int decoded = 0;
};

double psnrOf(const Quality &q)
{
    if (!q.frames)
        return 0;
    const double mse = q.mse / q.frames;
    return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5))];
}

GstElement *element(GstElement *pipeline, const char *name)
{
    return gst_bin_get_by_name(GST_BIN(pipeline), name); // caller unrefs
}

// Ends the stream, waits until every frame came out (or the pipeline failed, said on stderr),
// and frees the pipeline.
void finish(GstElement *pipeline, GstElement *src, GstElement *sink, const char *what)
{
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *message = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError *err = nullptr;
        gst_message_parse_error(message, &err, nullptr);
        std::fprintf(stderr, "%s error: %s\n", what, err ? err->message : "?");
        g_clear_error(&err);
    }
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// Encode phase: appsrc -> x264enc -> capsfilter(profile) -> appsink, frames pushed on time.
RunResult encode(const Setting &setting, const Target &target, int frames, std::vector<std::vector<std::uint8_t>> &out)
{
    const std::string description =
        "appsrc name=src is-live=true format=time do-timestamp=false ! "
        "x264enc name=enc tune=zerolatency speed-preset=" + setting.preset + " bitrate=" + std::to_string(target.kbps) +
        " key-int-max=3000 vbv-buf-capacity=100 threads=4 option-string=\"" + setting.options + "\" ! "
        "video/x-h264,stream-format=byte-stream,alignment=au,profile=" + setting.profile + " ! "
        "appsink name=sink sync=false";
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline) {
        std::fprintf(stderr, "pipeline: %s\n", error ? error->message : "?");
        std::exit(1);
    }
    GstElement *src = element(pipeline, "src");
    GstElement *sink = element(pipeline, "sink");
    GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12", "width", G_TYPE_INT,
                                        target.width, "height", G_TYPE_INT, target.height, "framerate",
                                        GST_TYPE_FRACTION, kFps, 1, "colorimetry", G_TYPE_STRING, "1:3:5:1", nullptr);
    g_object_set(src, "caps", caps, nullptr);
    gst_caps_unref(caps);

    struct Shared {
        std::mutex mutex;
        std::map<GstClockTime, Clock::time_point> pushed;
        std::vector<double> latencies;
        std::vector<std::vector<std::uint8_t>> *out;
        std::optional<GstClockTime> outOffset;
    } shared;
    shared.out = &out;
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink *appsink, gpointer data) -> GstFlowReturn {
        const auto now = Clock::now();
        auto *s = static_cast<Shared *>(data);
        GstSample *sample = gst_app_sink_pull_sample(appsink);
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        {
            std::lock_guard lock(s->mutex);
            s->out->emplace_back(map.data, map.data + map.size);
            // x264enc moves every time by a fixed offset (1000 hours, to keep DTS positive): the
            // first frame out is the first frame in.
            if (!s->outOffset)
                s->outOffset = GST_BUFFER_PTS(buffer);
            const GstClockTime pts = GST_BUFFER_PTS(buffer) - *s->outOffset;
            const auto found = s->pushed.find(pts);
            if (found != s->pushed.end() && pts >= GstClockTime(kWarmupFrames) * GST_SECOND / kFps)
                s->latencies.push_back(std::chrono::duration<double, std::milli>(now - found->second).count());
        }
        gst_buffer_unmap(buffer, &map);
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &shared, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    SourceFrames source(target.width, target.height);
    const std::size_t frameBytes = std::size_t(target.width) * std::size_t(target.height) * 3 / 2;
    const auto start = Clock::now();
    ProcessCpu::Sample cpuFrom;
    double mainFrom = 0;
    for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(std::int64_t(i) * 1000000 / kFps));
        if (i == kWarmupFrames) {
            cpuFrom = ProcessCpu::take();
            mainFrom = threadCpuSeconds();
        }
        const PixelBuffer &picture = source.frame(i);
        GstBuffer *buffer = gst_buffer_new_allocate(nullptr, frameBytes, nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        const std::size_t ySize = std::size_t(target.width) * std::size_t(target.height);
        for (int row = 0; row < target.height; ++row)
            std::memcpy(map.data + std::size_t(row) * std::size_t(target.width),
                        picture.planeBaseAddress(0) + std::ptrdiff_t(row) * picture.planeBytesPerRow(0), std::size_t(target.width));
        for (int row = 0; row < target.height / 2; ++row)
            std::memcpy(map.data + ySize + std::size_t(row) * std::size_t(target.width),
                        picture.planeBaseAddress(1) + std::ptrdiff_t(row) * picture.planeBytesPerRow(1), std::size_t(target.width));
        gst_buffer_unmap(buffer, &map);
        GST_BUFFER_PTS(buffer) = GstClockTime(i) * GST_SECOND / kFps;
        GST_BUFFER_DURATION(buffer) = GST_SECOND / kFps;
        {
            std::lock_guard lock(shared.mutex);
            shared.pushed[GST_BUFFER_PTS(buffer)] = Clock::now();
        }
        gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    }
    // Let the last frame come out before the window closes: one frame interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kFps));
    const ProcessCpu::Sample cpuTo = ProcessCpu::take();
    const double mainTo = threadCpuSeconds();
    finish(pipeline, src, sink, "encoder");

    RunResult result;
    // Everything but the main thread (painting, scaling, conversion, copy) is the encoder's:
    // x264's threads and the source's streaming thread that drives it.
    result.cpuMsPerFrame = ((cpuTo.processSeconds - cpuFrom.processSeconds) - (mainTo - mainFrom)) * 1000.0 /
                           double(frames - kWarmupFrames);
    result.latencyP50 = percentile(shared.latencies, 0.5);
    result.latencyP95 = percentile(shared.latencies, 0.95);
    result.encoded = int(out.size());
    std::size_t bytes = 0;
    for (const auto &au : out)
        bytes += au.size();
    result.mbps = double(bytes) * 8.0 / (double(frames) / kFps) / 1e6;
    return result;
}

// Decode phase: the access units through openh264dec, each decoded Y plane against the frame
// that went in (painted again: the painting is deterministic per frame index).
void decode(const Target &target, const std::vector<std::vector<std::uint8_t>> &units, RunResult &result)
{
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(
        "appsrc name=src format=time ! h264parse ! openh264dec ! video/x-raw,format=I420 ! appsink name=sink sync=false",
        &error);
    if (!pipeline) {
        std::fprintf(stderr, "decoder: %s\n", error ? error->message : "?");
        std::exit(1);
    }
    GstElement *src = element(pipeline, "src");
    GstElement *sink = element(pipeline, "sink");
    GstCaps *caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                        G_TYPE_STRING, "au", nullptr);
    g_object_set(src, "caps", caps, "max-bytes", guint64(64) << 20, "block", TRUE, nullptr);
    gst_caps_unref(caps);

    struct Shared {
        SourceFrames reference;
        Target target;
        Quality first;
        Quality steady;
    } shared{SourceFrames(target.width, target.height), target, {}, {}};
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink *appsink, gpointer data) -> GstFlowReturn {
        auto *s = static_cast<Shared *>(data);
        GstSample *sample = gst_app_sink_pull_sample(appsink);
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        GstVideoInfo info;
        gst_video_info_from_caps(&info, gst_sample_get_caps(sample));
        GstVideoFrame frame;
        if (gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
            const int index = int((GST_BUFFER_PTS(buffer) * kFps + GST_SECOND / 2) / GST_SECOND);
            const PixelBuffer &ref = s->reference.frame(index);
            const auto *y = static_cast<const std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
            const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
            double sq = 0;
            for (int row = 0; row < s->target.height; ++row) {
                const std::uint8_t *a = ref.planeBaseAddress(0) + std::ptrdiff_t(row) * ref.planeBytesPerRow(0);
                const std::uint8_t *b = y + std::ptrdiff_t(row) * stride;
                for (int x = 0; x < s->target.width; ++x) {
                    const int d = int(a[x]) - int(b[x]);
                    sq += d * d;
                }
            }
            Quality &q = index < kWarmupFrames ? s->first : s->steady;
            q.mse += sq / (double(s->target.width) * s->target.height);
            q.ssim += ssimY(ref.planeBaseAddress(0), ref.planeBytesPerRow(0), y, stride, s->target.width,
                                     s->target.height);
            ++q.frames;
            gst_video_frame_unmap(&frame);
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &shared, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    for (std::size_t i = 0; i < units.size(); ++i) {
        GstBuffer *buffer = gst_buffer_new_memdup(units[i].data(), units[i].size());
        GST_BUFFER_PTS(buffer) = GstClockTime(i) * GST_SECOND / kFps;
        gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    }
    finish(pipeline, src, sink, "decoder");

    result.decoded = shared.first.frames + shared.steady.frames;
    result.psnr = psnrOf(shared.steady);
    result.firstPsnr = psnrOf(shared.first);
    result.ssim = shared.steady.frames ? shared.steady.ssim / shared.steady.frames : 0;
}

// "median (min-max)" of one figure over the runs.
std::string spread(std::vector<double> values, int decimals)
{
    std::sort(values.begin(), values.end());
    const double median = values.size() % 2 ? values[values.size() / 2]
                                            : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    char text[96];
    std::snprintf(text, sizeof text, "%.*f (%.*f-%.*f)", decimals, median, decimals, values.front(), decimals,
                  values.back());
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    gst_init(&argc, &argv);
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption framesOption(QStringLiteral("frames"), QStringLiteral("Frames per run."), QStringLiteral("n"), QStringLiteral("300"));
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Runs of every setting."), QStringLiteral("n"), QStringLiteral("3"));
    const QCommandLineOption fpsOption(QStringLiteral("fps"), QStringLiteral("Frames a second."), QStringLiteral("n"), QStringLiteral("30"));
    const QCommandLineOption onlyOption(QStringLiteral("only"), QStringLiteral("Only settings or targets whose name contains one of these (a list: engine,i4x4)."), QStringLiteral("text"));
    parser.addOptions({framesOption, runsOption, fpsOption, onlyOption});
    parser.process(app);
    const int frames = std::max(kWarmupFrames + 30, parser.value(framesOption).toInt());
    const int runs = std::max(1, parser.value(runsOption).toInt());
    kFps = std::clamp(parser.value(fpsOption).toInt(), 1, 120);
    const QStringList only = parser.value(onlyOption).split(QLatin1Char(','), Qt::SkipEmptyParts);
    const auto chosen = [&only](const std::string &name) {
        return only.isEmpty() || std::any_of(only.begin(), only.end(), [&name](const QString &part) {
                   return name.find(part.toStdString()) != std::string::npos;
               });
    };

    struct Cell {
        const Target *target;
        const Setting *setting;
        std::vector<RunResult> results;
        std::vector<std::string> loads;
    };
    std::vector<Cell> cells;
    for (const Target &target : kTargets)
        for (const Setting &setting : kSettings)
            if (chosen(setting.name) || chosen(target.name))
                cells.push_back({&target, &setting, {}, {}});

    // Runs alternate over the settings, so a change in the machine's load falls on all of them.
    for (int run = 0; run < runs; ++run) {
        for (Cell &cell : cells) {
            const std::string load = loadAverage().toStdString();
            std::vector<std::vector<std::uint8_t>> units;
            RunResult result = encode(*cell.setting, *cell.target, frames, units);
            decode(*cell.target, units, result);
            cell.results.push_back(result);
            cell.loads.push_back(load.substr(0, load.find(' ')));
            std::printf("run %d | %s | %s | PSNR-Y %.2f dB (first 30 frames %.2f) | SSIM-Y %.4f | %.2f Mbit/s | "
                        "encoder CPU %.2f ms/frame | latency p50 %.2f p95 %.2f ms | %d encoded, %d decoded | load %s\n",
                        run + 1, cell.target->name, cell.setting->name.c_str(), result.psnr, result.firstPsnr, result.ssim, result.mbps, result.cpuMsPerFrame, result.latencyP50,
                        result.latencyP95, result.encoded, result.decoded, load.c_str());
            std::fflush(stdout);
        }
    }

    std::printf("\n%d frames of 1920x1080 scrolling text at %d fps per run, %d runs; medians (min-max). PSNR and SSIM "
                "of the Y plane after the first 30 frames; PSNR of those 30 apart\n\n", frames, kFps, runs);
    std::printf("| target | x264 settings | PSNR-Y dB | PSNR-Y first 30 frames | SSIM-Y | Mbit/s | encoder CPU ms/frame | encode latency p50 / p95 ms | load (1 min) |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const Cell &cell : cells) {
        std::vector<double> psnr, first, ssim, mbps, cpu, p50, p95;
        for (const RunResult &r : cell.results) {
            psnr.push_back(r.psnr);
            first.push_back(r.firstPsnr);
            ssim.push_back(r.ssim);
            mbps.push_back(r.mbps);
            cpu.push_back(r.cpuMsPerFrame);
            p50.push_back(r.latencyP50);
            p95.push_back(r.latencyP95);
        }
        std::string loads;
        for (const std::string &load : cell.loads)
            loads += (loads.empty() ? "" : ", ") + load;
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s / %s | %s |\n", cell.target->name, cell.setting->name.c_str(),
                    spread(psnr, 2).c_str(), spread(first, 2).c_str(), spread(ssim, 4).c_str(), spread(mbps, 2).c_str(), spread(cpu, 2).c_str(),
                    spread(p50, 1).c_str(), spread(p95, 1).c_str(), loads.c_str());
    }
    return 0;
}
