// What the video chain hands its encoder, in a real pipeline: the capture's NV12 straight into
// x264 and made I420 once for VP8, at the constant rate the source declares, and frames stamped
// so that a still screen's repeats stay after the frame they repeat.
#include "Platform/WebRTC/GstRTCMedia.h"
#include "Platform/WebRTC/GstVideoSendChain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

using namespace platform;
using namespace platform::gst_rtc;

namespace {

constexpr int Width = 320;
constexpr int Height = 240;

// Written on streaming threads, read by the test.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<GstClockTime> sourceTimes; // PTS of each buffer leaving the source
    CapsPtr encoderCaps;
    int encoderU = -1; // the first chroma sample of the first frame the encoder got
};

GstPadProbeReturn onSourceBuffer(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *seen = static_cast<Seen *>(data);
    {
        std::lock_guard lock(seen->mutex);
        seen->sourceTimes.push_back(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
    }
    seen->changed.notify_all();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onEncoderBuffer(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    auto *seen = static_cast<Seen *>(data);
    CapsPtr caps(gst_pad_get_current_caps(pad));
    GstVideoInfo videoInfo;
    GstVideoFrame frame;
    std::lock_guard lock(seen->mutex);
    if (seen->encoderCaps || !caps || !gst_video_info_from_caps(&videoInfo, caps.get()) ||
        !gst_video_frame_map(&frame, &videoInfo, GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ)) {
        return GST_PAD_PROBE_OK;
    }
    seen->encoderU = static_cast<const guint8 *>(GST_VIDEO_FRAME_COMP_DATA(&frame, 1))[0];
    gst_video_frame_unmap(&frame);
    seen->encoderCaps = std::move(caps);
    seen->changed.notify_all();
    return GST_PAD_PROBE_OK;
}

GstElement *elementMadeBy(GstElement *bin, const char *factory)
{
    GstElement *found = nullptr;
    GstIterator *elements = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    while (!found && gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        auto *element = GST_ELEMENT(g_value_get_object(&item));
        if (g_strcmp0(GST_OBJECT_NAME(gst_element_get_factory(element)), factory) == 0) {
            found = element; // the bin keeps it
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    return found;
}

class GstVideoSendChainTest : public ::testing::TestWithParam<std::pair<const char *, const char *>> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
        webrtcbin = makeElement("webrtcbin");
        ASSERT_TRUE(webrtcbin) << "webrtcbin is not installed";
        pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
        gst_bin_add(GST_BIN(pipeline.get()), webrtcbin.get());
        source->adaptOutputFormat(Width, Height, 25);
        chain = GstVideoSendChain::create(pipeline.get(), webrtcbin.get(), track);
        ASSERT_TRUE(chain);
        ASSERT_TRUE(chain->startEncoder(RTCRtpCodecParameters{QString::fromLatin1(GetParam().first), 96}));
        GstElement *encoder = elementMadeBy(pipeline.get(), std::strcmp(GetParam().first, "VP8") ? "x264enc" : "vp8enc");
        GstElement *appsrc = elementMadeBy(pipeline.get(), "appsrc");
        ASSERT_TRUE(encoder && appsrc);
        PadPtr encoderSink(gst_element_get_static_pad(encoder, "sink"));
        gst_pad_add_probe(encoderSink.get(), GST_PAD_PROBE_TYPE_BUFFER, onEncoderBuffer, &seen, nullptr);
        // webrtcbin holds its input until a session is negotiated, and an encoder thread stuck
        // pushing into it stalls the queries of the frames behind it. Nothing here needs the
        // packets: they end at the payloader.
        GstElement *payloader = elementMadeBy(pipeline.get(), std::strcmp(GetParam().first, "VP8") ? "rtph264pay" : "rtpvp8pay");
        ASSERT_TRUE(payloader);
        PadPtr payloaderOut(gst_element_get_static_pad(payloader, "src"));
        gst_pad_add_probe(payloaderOut.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          [](GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
        PadPtr sourceOut(gst_element_get_static_pad(appsrc, "src"));
        gst_pad_add_probe(sourceOut.get(), GST_PAD_PROBE_TYPE_BUFFER, onSourceBuffer, &seen, nullptr);
        ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        ASSERT_NE(gst_element_get_state(pipeline.get(), nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_FAILURE);
    }

    void TearDown() override
    {
        if (pipeline) {
            gst_element_set_state(pipeline.get(), GST_STATE_NULL); // no probe runs after this
        }
    }

    // A grey picture with blue-ish chroma (U 200, V 60), stamped now on the monotonic clock.
    void capture()
    {
        frame.format = RTCPixelFormat::NV12;
        frame.width = Width;
        frame.height = Height;
        frame.planes = {luma.data(), chroma.data()};
        frame.strides = {Width, Width};
        frame.timestampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        source->capture(frame);
    }

    template <typename Predicate> bool waitFor(Predicate done)
    {
        std::unique_lock lock(seen.mutex);
        return seen.changed.wait_for(lock, std::chrono::seconds(20), done);
    }

    std::shared_ptr<GstRTCVideoSource> source = std::make_shared<GstRTCVideoSource>(true);
    std::shared_ptr<GstRTCVideoTrack> track = std::make_shared<GstRTCVideoTrack>(source, QStringLiteral("screen"));
    std::vector<std::uint8_t> luma = std::vector<std::uint8_t>(std::size_t(Width * Height), 128);
    std::vector<std::uint8_t> chroma = [] {
        std::vector<std::uint8_t> uv(std::size_t(Width * Height / 2));
        for (std::size_t i = 0; i < uv.size(); i += 2) {
            uv[i] = 200;
            uv[i + 1] = 60;
        }
        return uv;
    }();
    RTCVideoFrame frame;
    Seen seen; // outlives the pipeline's probes: declared before it
    ElementPtr pipeline;
    ElementPtr webrtcbin;
    std::unique_ptr<GstVideoSendChain> chain;
};

} // namespace

TEST_P(GstVideoSendChainTest, TheEncoderGetsItsOwnFormatAtTheDeclaredRateFromTheCapturedPixels)
{
    capture();
    ASSERT_TRUE(waitFor([&] { return seen.encoderCaps != nullptr; }));
    std::lock_guard lock(seen.mutex);
    GstVideoInfo info;
    ASSERT_TRUE(gst_video_info_from_caps(&info, seen.encoderCaps.get()));
    EXPECT_STREQ(gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info)), GetParam().second);
    // A variable rate (0/1) makes x264 hold every frame until the next one comes.
    EXPECT_EQ(GST_VIDEO_INFO_FPS_N(&info), 25);
    EXPECT_EQ(GST_VIDEO_INFO_FPS_D(&info), 1);
    if (std::strcmp(GetParam().first, "VP8") == 0) {
        // VP8 cannot carry its colorimetry and decoders take limited-range BT.601: converted.
        EXPECT_EQ(GST_VIDEO_INFO_COLORIMETRY(&info).range, GST_VIDEO_COLOR_RANGE_16_235);
        EXPECT_EQ(GST_VIDEO_INFO_COLORIMETRY(&info).matrix, GST_VIDEO_COLOR_MATRIX_BT601);
        EXPECT_NE(seen.encoderU, 200);
    } else {
        // H.264 says its colorimetry in the stream: capture's pixels go in as they are.
        EXPECT_EQ(GST_VIDEO_INFO_COLORIMETRY(&info).range, GST_VIDEO_COLOR_RANGE_0_255);
        EXPECT_EQ(GST_VIDEO_INFO_COLORIMETRY(&info).matrix, GST_VIDEO_COLOR_MATRIX_BT709);
        EXPECT_EQ(seen.encoderU, 200);
    }
}

TEST_P(GstVideoSendChainTest, RepeatsOfAStillScreenComeAfterTheFrameTheyRepeat)
{
    // One at a time: the source keeps only the newest buffers it has not sent yet.
    const auto step = [&](const std::function<void()> &action) {
        std::size_t before = 0;
        {
            std::lock_guard lock(seen.mutex);
            before = seen.sourceTimes.size();
        }
        action();
        return waitFor([&] { return seen.sourceTimes.size() > before; });
    };
    ASSERT_TRUE(step([&] { capture(); }));
    ASSERT_TRUE(step([&] { capture(); }));
    // A key frame request sends the last picture again, as does a still screen every second.
    ASSERT_TRUE(step([&] { chain->requestKeyFrame(); }));
    ASSERT_TRUE(step([&] { chain->requestKeyFrame(); }));
    ASSERT_TRUE(step([&] { capture(); }));
    std::lock_guard lock(seen.mutex);
    for (std::size_t i = 1; i < seen.sourceTimes.size(); ++i) {
        ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(seen.sourceTimes[i]));
        EXPECT_GT(seen.sourceTimes[i], seen.sourceTimes[i - 1]) << "buffer " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, GstVideoSendChainTest,
                         ::testing::Values(std::pair{"H264", "NV12"}, std::pair{"VP8", "I420"}),
                         [](const auto &param) { return std::string(param.param.first); });
