// What the video chain hands its encoder, in a real pipeline: for x264 the capture buffer itself
// (held until the pipeline is done with it) and its NV12 as it is; for VP8 an I420 copy in VP8's
// colours,
// at the constant rate the source declares, and frames stamped so that a still screen's repeats
// stay after the frame they repeat; and what the payloader writes into every packet.
#include "Platform/WebRTC/GstRTCMedia.h"
#include "Platform/WebRTC/GstVideoSendChain.h"

#include <gst/rtp/rtp.h>

#include <gtest/gtest.h>

#include <algorithm>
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
constexpr int Stride = Width + 64; // capture pads its rows
constexpr int PlayoutDelayId = 7;

// Written on streaming threads, read by the test.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<GstClockTime> sourceTimes; // PTS of each buffer leaving the source
    CapsPtr encoderCaps;
    int encoderY = -1;     // the first frame the encoder got: its first luma sample,
    int encoderU = -1;     // its first chroma samples
    int encoderV = -1;
    int encoderNextU = -1; // and the first of its second chroma row
    bool encoderBlocked = false;
    int pixelsReleased = 0; // captured pictures whose last holder let go
    int packets = 0;
    std::vector<std::vector<guint8>> playoutDelays; // of each packet, when it carries one
};

// One captured picture, grey with blue-ish chroma (U 200, V 60) and zeros past each row, as the
// storage a capture stream shares: the test learns when its last holder lets go.
struct Pixels {
    explicit Pixels(Seen &observer) : seen(observer) {}
    ~Pixels()
    {
        {
            std::lock_guard lock(seen.mutex);
            ++seen.pixelsReleased;
        }
        seen.changed.notify_all();
    }
    Seen &seen;
    std::vector<std::uint8_t> luma = std::vector<std::uint8_t>(std::size_t(Stride * Height), 128);
    std::vector<std::uint8_t> chroma = [] {
        std::vector<std::uint8_t> uv(std::size_t(Stride * Height / 2), 0);
        for (std::size_t row = 0; row < Height / 2; ++row) {
            for (std::size_t x = 0; x < Width; x += 2) {
                uv[row * Stride + x] = 200;
                uv[row * Stride + x + 1] = 60;
            }
        }
        return uv;
    }();
};

GstPadProbeReturn onEncoderBlocked(GstPad *, GstPadProbeInfo *, gpointer data)
{
    auto *seen = static_cast<Seen *>(data);
    {
        std::lock_guard lock(seen->mutex);
        seen->encoderBlocked = true;
    }
    seen->changed.notify_all();
    return GST_PAD_PROBE_OK; // held here until the test removes the probe
}

void notePacket(Seen &seen, GstBuffer *buffer)
{
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!buffer || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
        return;
    }
    gpointer data = nullptr;
    guint size = 0;
    std::lock_guard lock(seen.mutex);
    ++seen.packets;
    if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, PlayoutDelayId, 0, &data, &size)) {
        const auto *bytes = static_cast<const guint8 *>(data);
        seen.playoutDelays.emplace_back(bytes, bytes + size);
    }
    gst_rtp_buffer_unmap(&rtp);
}

// Nothing here needs the packets past the payloader: they are looked at and dropped.
GstPadProbeReturn onPackets(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *seen = static_cast<Seen *>(data);
    if (GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info); list && (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)) {
        for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
            notePacket(*seen, gst_buffer_list_get(list, i));
        }
    } else {
        notePacket(*seen, GST_PAD_PROBE_INFO_BUFFER(info));
    }
    seen->changed.notify_all();
    return GST_PAD_PROBE_DROP;
}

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
    const auto *chroma = static_cast<const guint8 *>(GST_VIDEO_FRAME_COMP_DATA(&frame, 1));
    seen->encoderY = static_cast<const guint8 *>(GST_VIDEO_FRAME_COMP_DATA(&frame, 0))[0];
    seen->encoderU = chroma[0];
    seen->encoderV = static_cast<const guint8 *>(GST_VIDEO_FRAME_COMP_DATA(&frame, 2))[0];
    seen->encoderNextU = chroma[GST_VIDEO_FRAME_COMP_STRIDE(&frame, 1)];
    gst_video_frame_unmap(&frame);
    seen->encoderCaps = std::move(caps);
    seen->changed.notify_all();
    return GST_PAD_PROBE_OK;
}

// The test picture's colour (Y 128, U 200, V 60 at full range, BT.709) as a VP8 decoder must
// read it: through RGB into limited-range BT.601.
struct Yuv {
    double y, u, v;
};
Yuv inVp8Colours()
{
    const double y = 128, u = 200 - 128.0, v = 60 - 128.0;
    const auto clamp = [](double value) { return std::clamp(value, 0.0, 255.0); };
    const double r = clamp(y + 1.5748 * v), g = clamp(y - 0.1873 * u - 0.4681 * v), b = clamp(y + 1.8556 * u);
    return {16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255, 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255,
            128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255};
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
        chain->setPlayoutDelayExtension(PlayoutDelayId);
        ASSERT_TRUE(chain->startEncoder(RTCRtpCodecParameters{QString::fromLatin1(GetParam().first), 96}));
        GstElement *encoder = elementMadeBy(pipeline.get(), std::strcmp(GetParam().first, "VP8") ? "x264enc" : "vp8enc");
        GstElement *appsrc = elementMadeBy(pipeline.get(), "appsrc");
        ASSERT_TRUE(encoder && appsrc);
        PadPtr encoderSink(gst_element_get_static_pad(encoder, "sink"));
        gst_pad_add_probe(encoderSink.get(), GST_PAD_PROBE_TYPE_BUFFER, onEncoderBuffer, &seen, nullptr);
        // webrtcbin holds its input until a session is negotiated, and an encoder thread stuck
        // pushing into it stalls the queries of the frames behind it: the packets end at the
        // payloader.
        GstElement *payloader = elementMadeBy(pipeline.get(), std::strcmp(GetParam().first, "VP8") ? "rtph264pay" : "rtpvp8pay");
        ASSERT_TRUE(payloader);
        PadPtr payloaderOut(gst_element_get_static_pad(payloader, "src"));
        gst_pad_add_probe(payloaderOut.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          onPackets, &seen, nullptr);
        encoderSinkPad = std::move(encoderSink);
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

    // A new picture, stamped now on the monotonic clock, its storage shared with the chain
    // unless the test says otherwise.
    void capture(bool shareStorage = true)
    {
        const auto pixels = std::make_shared<Pixels>(seen);
        RTCVideoFrame frame;
        frame.format = RTCPixelFormat::NV12;
        frame.width = Width;
        frame.height = Height;
        frame.planes = {pixels->luma.data(), pixels->chroma.data()};
        frame.strides = {Stride, Stride};
        frame.timestampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        if (shareStorage) {
            frame.storage = pixels;
        }
        source->capture(frame);
    }

    template <typename Predicate> bool waitFor(Predicate done)
    {
        std::unique_lock lock(seen.mutex);
        return seen.changed.wait_for(lock, std::chrono::seconds(20), done);
    }

    std::shared_ptr<GstRTCVideoSource> source = std::make_shared<GstRTCVideoSource>(true);
    std::shared_ptr<GstRTCVideoTrack> track = std::make_shared<GstRTCVideoTrack>(source, QStringLiteral("screen"));
    Seen seen; // outlives the pipeline's probes and the pictures: declared before them
    ElementPtr pipeline;
    PadPtr encoderSinkPad;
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
        const Yuv expected = inVp8Colours();
        EXPECT_NEAR(seen.encoderY, expected.y, 2);
        EXPECT_NEAR(seen.encoderU, expected.u, 2);
        EXPECT_NEAR(seen.encoderV, expected.v, 2);
        EXPECT_EQ(seen.encoderNextU, seen.encoderU);
    } else {
        // H.264 says its colorimetry in the stream: capture's pixels go in as they are.
        EXPECT_EQ(GST_VIDEO_INFO_COLORIMETRY(&info).range, GST_VIDEO_COLOR_RANGE_0_255);
        EXPECT_EQ(GST_VIDEO_INFO_COLORIMETRY(&info).matrix, GST_VIDEO_COLOR_MATRIX_BT709);
        EXPECT_EQ(seen.encoderY, 128);
        EXPECT_EQ(seen.encoderU, 200);
        EXPECT_EQ(seen.encoderV, 60);
        EXPECT_EQ(seen.encoderNextU, 200); // rows at capture's stride, not the picture's width
    }
}

TEST_P(GstVideoSendChainTest, ACapturedPictureIsHeldUntilTheEncoderIsDoneWithIt)
{
    const bool converted = std::strcmp(GetParam().first, "VP8") == 0;
    // The encoder is busy until the test says: its input waits where a slow encoder's would.
    const gulong block = gst_pad_add_probe(encoderSinkPad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
                                           onEncoderBlocked, &seen, nullptr);
    capture();
    ASSERT_TRUE(waitFor([&] { return seen.encoderBlocked; }));
    {
        std::lock_guard lock(seen.mutex);
        // x264 reads the capture buffer itself: the stream must not paint the next picture into
        // it yet. VP8's picture is a converted copy, and capture's is free once it is made.
        EXPECT_EQ(seen.pixelsReleased, converted ? 1 : 0);
    }
    gst_pad_remove_probe(encoderSinkPad.get(), block);
    // The chain keeps its last picture for a still screen; a new one takes its place.
    capture();
    EXPECT_TRUE(waitFor([&] { return seen.pixelsReleased >= 1; }));
    if (converted) {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.pixelsReleased, 2); // nothing holds capture's buffers
    }
}

TEST_P(GstVideoSendChainTest, APictureWhoseStorageIsNotSharedIsCopiedInTheEncodersFormat)
{
    capture(false);
    ASSERT_TRUE(waitFor([&] { return seen.encoderCaps != nullptr; }));
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.pixelsReleased, 1); // given back as soon as capture() returned
    GstVideoInfo info;
    ASSERT_TRUE(gst_video_info_from_caps(&info, seen.encoderCaps.get()));
    EXPECT_STREQ(gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info)), GetParam().second);
    EXPECT_EQ(seen.encoderNextU, seen.encoderU); // rows copied at capture's stride
}

TEST_P(GstVideoSendChainTest, EveryPacketAsksTheViewerToRenderAtOnce)
{
    capture();
    ASSERT_TRUE(waitFor([&] { return seen.packets > 0; }));
    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(int(seen.playoutDelays.size()), seen.packets);
    for (const std::vector<guint8> &delay : seen.playoutDelays) {
        EXPECT_EQ(delay, (std::vector<guint8>{0, 0, 0})); // minimum and maximum zero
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
