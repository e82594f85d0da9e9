// The media policy as a session applies it to its transceiver and sender.
#include "SessionTestSupport.h"

#include <gtest/gtest.h>

using namespace session_test;

// The factory offers VP8, H.264 with profile 42e01f, and rtx. By score, H.264 comes first (210),
// then VP8 (40), then rtx (-100). The fast preset then gives the sender the session's frame rate
// and maximum bitrate, with maintain-framerate.
TEST(SessionMediaPolicy, TheTransceiverAndSenderFollowTheSessionSettings)
{
    SessionFixture f;
    f.webrtc.onFactory([](platform::FakeRTCPeerConnectionFactory &factory) {
        using platform::RTCRtpCodecCapability;
        factory.setVideoCapabilities({
            RTCRtpCodecCapability{QStringLiteral("VP8")},
            RTCRtpCodecCapability{QStringLiteral("H264"), platform::RTCRtpMediaType::Video, 90000,
                                  {{QStringLiteral("profile-level-id"), QStringLiteral("42e01f")}}},
            RTCRtpCodecCapability{QStringLiteral("rtx")},
        });
    });
    f.defaults.set(QStringLiteral("vono.host.streamQuality.preset"), QStringLiteral("fast"));
    f.start();
    const auto preferences = *f.videoTransceiver().codecPreferences();
    ASSERT_EQ(preferences.size(), 3);
    EXPECT_EQ(preferences[0].name, QStringLiteral("H264"));
    EXPECT_EQ(preferences[1].name, QStringLiteral("VP8"));
    EXPECT_EQ(preferences[2].name, QStringLiteral("rtx"));
    EXPECT_TRUE(f.lines().contains(QStringLiteral("Applying codec preferences: H264[42e01f] > VP8[-] > rtx[-]")));
    // Capabilities are logged in factory order, each H.264 entry with its profile.
    EXPECT_TRUE(f.lines().contains(QStringLiteral("Factory video receiver capabilities: VP8,H264/42e01f,rtx")));

    const auto &applied = f.videoSender().appliedParameters().back();
    const auto &settings = f.coordinator->streamSettings();
    ASSERT_EQ(applied.encodings.size(), 1);
    EXPECT_EQ(applied.encodings[0].maxFramerate, settings.fps);
    EXPECT_EQ(applied.encodings[0].maxBitrateBps, settings.maxBitrateBps);
    EXPECT_EQ(applied.degradationPreference, platform::RTCDegradationPreference::MaintainFramerate);
    // The configured sender is logged exactly once per start.
    EXPECT_EQ(f.lines().filter(QStringLiteral("Configured video sender encodings=1 active=true")).size(), 1);
}

// An empty capability list leaves preferences unset and is not an error: start still reaches
// negotiating.
TEST(SessionMediaPolicy, NoCapabilitiesLeaveTheDefaultOrder)
{
    SessionFixture f;
    f.webrtc.onFactory([](platform::FakeRTCPeerConnectionFactory &factory) { factory.setVideoCapabilities({}); });
    f.start();
    EXPECT_FALSE(f.videoTransceiver().codecPreferences().has_value());
    EXPECT_TRUE(f.lines().contains(QStringLiteral("Codec capabilities empty; leaving default preferences")));
    EXPECT_EQ(f.coordinator->state(), State::negotiating());
}
