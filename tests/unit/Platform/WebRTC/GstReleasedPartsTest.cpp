// What a transceiver and a data channel keep once their connection has let them go: a caller
// may hold them longer than the connection, and then they must hold nothing of its pipeline.
// Real webrtcbin, never started: no network.
#include "Platform/WebRTC/GstRTCDataChannel.h"
#include "Platform/WebRTC/GstRTCMapping.h"
#include "Platform/WebRTC/GstRTCMedia.h"
#include "Platform/WebRTC/GstRTCRtpTransceiver.h"
#include "Platform/WebRTC/GstVideoSendChain.h"
#include "support/RealParts.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <vector>

using namespace platform;
using namespace platform::gst_rtc;

namespace {

class GstReleasedParts : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
        webrtcbin = makeElement("webrtcbin");
        VONO_REQUIRE_REAL_PART(webrtcbin && makeElement("nicesrc"), "webrtcbin or gstreamer1.0-nice");
        pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
        gst_bin_add(GST_BIN(pipeline.get()), webrtcbin.get()); // the bin takes its own reference
    }

    void TearDown() override
    {
        if (pipeline) {
            gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        }
    }

    ElementPtr pipeline;
    ElementPtr webrtcbin;
};

} // namespace

TEST_F(GstReleasedParts, AReleasedTransceiverGivesWebrtcbinItsPadBackAndKeepsOnlyItsValues)
{
    auto track = std::make_shared<GstRTCVideoTrack>(std::make_shared<GstRTCVideoSource>(true), QStringLiteral("screen"));
    auto chain = GstVideoSendChain::create(pipeline.get(), webrtcbin.get(), track);
    ASSERT_TRUE(chain);
    ASSERT_EQ(webrtcbin->numsinkpads, 1);
    GstRTCRtpTransceiver transceiver(RTCRtpMediaType::Video, QStringLiteral("sender-0"), track, std::move(chain),
                                     RTCRtpTransceiverInit{RTCRtpTransceiverDirection::SendOnly, {}});
    const std::shared_ptr<RTCRtpSender> sender = transceiver.sender();

    transceiver.release();
    // The pad held webrtcbin's transceiver, and through it the ICE transport and its sockets.
    EXPECT_EQ(webrtcbin->numsinkpads, 0);
    EXPECT_TRUE(transceiver.isStopped());
    const auto preferences = transceiver.setCodecPreferences(sendableVideoCodecs());
    ASSERT_FALSE(preferences.hasValue());
    EXPECT_EQ(preferences.error().code, int(RTCErrorCode::InvalidState));
    EXPECT_TRUE(transceiver.answerApplied(QString())); // nothing left to start
    transceiver.requestKeyFrame();

    // The sender outlives the chain: parameters are kept, and applied to nothing.
    RTCRtpParameters parameters = sender->parameters();
    ASSERT_EQ(parameters.encodings.size(), 1);
    parameters.encodings[0].maxBitrateBps = 300'000;
    ASSERT_TRUE(sender->setParameters(parameters).hasValue());
    EXPECT_EQ(sender->parameters().encodings[0].maxBitrateBps, 300'000);

    transceiver.release(); // again: nothing to do
    EXPECT_EQ(webrtcbin->numsinkpads, 0);
}

TEST_F(GstReleasedParts, AReleasedDataChannelStaysClosedWhateverWasOnItsWay)
{
    // create-data-channel needs READY.
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
    GstWebRTCDataChannel *raw = nullptr;
    g_signal_emit_by_name(webrtcbin.get(), "create-data-channel", "input", nullptr, &raw);
    DataChannelPtr engineChannel(raw);
    ASSERT_TRUE(engineChannel);

    GstRTCDataChannel channel(engineChannel.get());
    std::vector<RTCDataChannelState> states;
    QObject::connect(&channel, &RTCDataChannel::stateChanged, [&](RTCDataChannelState state) { states.push_back(state); });
    int messages = 0;
    QObject::connect(&channel, &RTCDataChannel::messageReceived, [&] { ++messages; });
    const guint heldBefore = G_OBJECT(engineChannel.get())->ref_count;

    // Released while its first state report (posted by the constructor) and engine events that
    // came in just before are still queued for the main thread.
    g_object_notify(G_OBJECT(engineChannel.get()), "ready-state");
    g_signal_emit_by_name(engineChannel.get(), "on-message-string", "in flight");
    channel.release();
    EXPECT_EQ(G_OBJECT(engineChannel.get())->ref_count, heldBefore - 1);
    EXPECT_EQ(channel.readyState(), RTCDataChannelState::Closed);
    EXPECT_TRUE(states.empty()); // never from inside a call
    QCoreApplication::sendPostedEvents();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states.front(), RTCDataChannelState::Closed);
    EXPECT_EQ(channel.readyState(), RTCDataChannelState::Closed);
    EXPECT_EQ(messages, 0);

    EXPECT_FALSE(channel.sendData({QByteArrayLiteral("late"), false}));
    EXPECT_FALSE(channel.sendData({QByteArrayLiteral("late"), true}));
    channel.close();
    channel.release();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(states.size(), 1u);
}
