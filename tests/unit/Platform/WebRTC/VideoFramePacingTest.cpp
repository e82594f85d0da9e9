// Timestamps of the frames going into the encoder, and the frame-rate limit below the capture rate.
#include "Platform/WebRTC/VideoFramePacing.h"

#include <gtest/gtest.h>

#include <vector>

using namespace platform;

namespace {

constexpr std::int64_t Ms = 1'000'000;

} // namespace

TEST(FrameTimestamper, KeepsGrabTimesAndOnlyEverGoesForward)
{
    struct Case {
        const char *what;
        std::optional<std::int64_t> grabbed;
        std::int64_t now;
        std::int64_t expected;
    };
    // One timestamper through the whole table: each row follows the one before.
    const std::vector<Case> cases{
        {"a grabbed frame keeps its grab time", 100 * Ms, 130 * Ms, 100 * Ms},
        {"the next one too", 133 * Ms, 140 * Ms, 133 * Ms},
        {"a repeat of a still screen takes the present", std::nullopt, 500 * Ms, 500 * Ms},
        {"repeated again at once, still after the last", std::nullopt, 500 * Ms, 501 * Ms},
        {"a frame grabbed before the repeat goes after it", 499 * Ms, 510 * Ms, 502 * Ms},
        {"a grab time in the future is not believed", 900 * Ms, 600 * Ms, 600 * Ms},
        {"nor one from another clock, long ago", 1 * Ms, 5000 * Ms, 5000 * Ms},
        {"a clock running back still moves forward", std::nullopt, 10 * Ms, 5001 * Ms},
    };
    FrameTimestamper timestamps;
    for (const Case &c : cases) {
        EXPECT_EQ(timestamps.stamp(c.grabbed, c.now), c.expected) << c.what;
    }
}

TEST(FrameRateGate, PassesEverythingWithoutALimit)
{
    FrameRateGate gate;
    gate.setRate(0);
    for (std::int64_t t = 0; t < 100 * Ms; t += 5 * Ms) {
        EXPECT_TRUE(gate.admit(t));
    }
}

TEST(FrameRateGate, HalvesA60FpsSourceTo30AndKeepsAJitteringOneWhole)
{
    FrameRateGate gate;
    gate.setRate(30);
    int passed = 0;
    for (int i = 0; i < 120; ++i) { // two seconds at 60 fps
        passed += gate.admit(std::int64_t(i) * 1'000'000'000 / 60) ? 1 : 0;
    }
    EXPECT_EQ(passed, 60);

    // A source at the limit, a few ms early or late each frame, loses nothing.
    FrameRateGate exact;
    exact.setRate(30);
    const std::int64_t jitter[] = {0, 4, -5, 3, -6, 7, -2, 0, 5, -7};
    for (int i = 0; i < 300; ++i) {
        EXPECT_TRUE(exact.admit(std::int64_t(i) * 1'000'000'000 / 30 + jitter[i % 10] * Ms)) << "frame " << i;
    }
}

TEST(FrameRateGate, StartsAgainAfterAPauseOrAClockJumpBack)
{
    FrameRateGate gate;
    gate.setRate(10);
    EXPECT_TRUE(gate.admit(1000 * Ms));
    EXPECT_FALSE(gate.admit(1050 * Ms));
    EXPECT_TRUE(gate.admit(5000 * Ms)); // after a still screen
    EXPECT_FALSE(gate.admit(5020 * Ms));
    EXPECT_TRUE(gate.admit(10 * Ms)); // a new stream on a clock that started again
    EXPECT_TRUE(gate.admit(110 * Ms));
}
