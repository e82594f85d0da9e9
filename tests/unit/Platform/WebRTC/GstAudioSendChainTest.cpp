// A disabled microphone track sends silence and an enabled one sound again, while playing.
// The chain runs in a real pipeline with a generated tone; what reaches the encoder is watched.
#include "Platform/WebRTC/GstAudioSendChain.h"
#include "Platform/WebRTC/GstRTCMedia.h"
#include "support/RealParts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

using namespace platform;
using namespace platform::gst_rtc;

namespace {

// Whether each buffer that entered the encoder was all zero, in order. Written on the
// streaming thread, read by the test.
struct EncoderInput {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<bool> silent;
};

GstPadProbeReturn recordInput(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *input = static_cast<EncoderInput *>(data);
    GstMapInfo map;
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        return GST_PAD_PROBE_OK;
    }
    const bool silent = std::all_of(map.data, map.data + map.size, [](guint8 byte) { return byte == 0; });
    gst_buffer_unmap(buffer, &map);
    {
        std::lock_guard lock(input->mutex);
        input->silent.push_back(silent);
    }
    input->arrived.notify_all();
    return GST_PAD_PROBE_OK;
}

class GstAudioSendChainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
        webrtcbin = makeElement("webrtcbin");
        VONO_REQUIRE_REAL_PART(webrtcbin && makeElement("opusenc") && makeElement("audiotestsrc"),
                               "webrtcbin, opusenc or audiotestsrc");
        pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
        gst_bin_add(GST_BIN(pipeline.get()), webrtcbin.get()); // the bin takes its own reference
        chain = GstAudioSendChain::create(pipeline.get(), webrtcbin.get(), "audiotestsrc", track);
        ASSERT_TRUE(chain);

        ElementPtr encoder;
        GstIterator *elements = gst_bin_iterate_recurse(GST_BIN(pipeline.get()));
        GValue item = G_VALUE_INIT;
        while (!encoder && gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
            auto *element = GST_ELEMENT(g_value_get_object(&item));
            if (g_strcmp0(GST_OBJECT_NAME(gst_element_get_factory(element)), "opusenc") == 0) {
                encoder = retained(element);
            }
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(elements);
        ASSERT_TRUE(encoder);
        PadPtr sink(gst_element_get_static_pad(encoder.get(), "sink"));
        gst_pad_add_probe(sink.get(), GST_PAD_PROBE_TYPE_BUFFER, recordInput, &input, nullptr);
        ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    }

    void TearDown() override
    {
        if (pipeline) {
            gst_element_set_state(pipeline.get(), GST_STATE_NULL); // no probe runs after this
        }
    }

    // Waits until, after the buffers seen so far, one arrives with `silent` and `following` more
    // after it; true when all of those agree. A generous deadline a passing run never meets.
    bool nextBuffersAre(bool silent, std::size_t following = 10)
    {
        std::unique_lock lock(input.mutex);
        const std::size_t from = input.silent.size();
        std::size_t first = 0;
        const auto found = [&] {
            const auto at = std::find(input.silent.begin() + std::ptrdiff_t(from), input.silent.end(), silent);
            first = std::size_t(at - input.silent.begin());
            return at != input.silent.end() && input.silent.size() > first + following;
        };
        if (!input.arrived.wait_for(lock, std::chrono::seconds(20), found)) {
            return false;
        }
        return std::all_of(input.silent.begin() + std::ptrdiff_t(first),
                           input.silent.begin() + std::ptrdiff_t(first + following + 1),
                           [&](bool s) { return s == silent; });
    }

    std::shared_ptr<GstRTCAudioTrack> track =
        std::make_shared<GstRTCAudioTrack>(std::make_shared<GstRTCAudioSource>(), QStringLiteral("microphone"));
    EncoderInput input; // outlives the pipeline's probe: declared before it
    ElementPtr pipeline;
    ElementPtr webrtcbin;
    std::unique_ptr<GstAudioSendChain> chain;
};

} // namespace

TEST_F(GstAudioSendChainTest, ADisabledTrackSendsSilenceUntilEnabledAgain)
{
    EXPECT_TRUE(nextBuffersAre(false));
    track->setEnabled(false);
    EXPECT_TRUE(nextBuffersAre(true));
    track->setEnabled(true);
    EXPECT_TRUE(nextBuffersAre(false));
}
