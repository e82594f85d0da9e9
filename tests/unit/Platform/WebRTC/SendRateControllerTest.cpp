// The video sender's congestion control, fed sequences of receiver reports one second apart.
#include "Platform/WebRTC/SendRateController.h"

#include <gtest/gtest.h>

#include <vector>

using namespace platform;

namespace {

using Preference = RTCDegradationPreference;

// Builds the limits in member order: floor, ceiling, preference and base frame rate. Balanced and
// 30 fps are the defaults most tests rely on.
SendRateLimits limits(int minBps, int maxBps, Preference preference = Preference::Balanced, int baseFramerate = 30)
{
    return SendRateLimits{minBps, maxBps, preference, baseFramerate};
}

// A report with the given loss and a steady 20 ms round trip, so only loss varies between reports.
SendRateFeedback lost(double fraction)
{
    return SendRateFeedback{fraction, 0.020};
}

// A report with no loss, so only the round trip varies.
SendRateFeedback rtt(double seconds)
{
    return SendRateFeedback{0.0, seconds};
}

// No loss and the same 20 ms round trip as lost(), so a Clean report after lost() reports shows no
// change in queueing delay.
const SendRateFeedback Clean{0.0, 0.020};

// Passes 1.0 with every report, matching the one-second spacing that the "8 % a second"
// expectations are worked out for.
void feed(SendRateController &controller, const std::vector<SendRateFeedback> &reports)
{
    for (const SendRateFeedback &report : reports) {
        controller.onFeedback(report, 1.0);
    }
}

std::vector<SendRateFeedback> repeated(const SendRateFeedback &report, int times)
{
    return std::vector<SendRateFeedback>(std::size_t(times), report);
}

// maxFramerate empty means no frame-rate limit, and scaleDownBy 1.0 means full resolution. limited
// is what isBandwidthLimited() must report; in the tables it is false only when the target is at
// the ceiling.
struct State {
    int targetBps;
    std::optional<int> maxFramerate;
    double scaleDownBy;
    bool limited;
};

void expectState(const SendRateController &controller, const State &expected, const std::string &label)
{
    // A tolerance of 1 bit/s absorbs rounding in the compounded multiplications, such as
    // 3'965'760.
    EXPECT_NEAR(controller.targetBitrateBps(), expected.targetBps, 1) << label;
    EXPECT_EQ(controller.maxFramerate(), expected.maxFramerate) << label;
    EXPECT_DOUBLE_EQ(controller.scaleDownBy(), expected.scaleDownBy) << label;
    EXPECT_EQ(controller.isBandwidthLimited(), expected.limited) << label;
}

} // namespace

TEST(SendRateController, BitrateFollowsLossAndQueueingDelay)
{
    struct Case {
        const char *name;
        std::vector<SendRateFeedback> reports;
        State expected;
    };
    const Case cases[] = {
        {"starts at the ceiling and stays there when clean", repeated(Clean, 5), {4'000'000, {}, 1.0, false}},
        {"heavy loss lowers in proportion", {lost(0.20)}, {3'600'000, {}, 1.0, true}},
        {"loss at the threshold is not yet congestion", {lost(0.20), lost(0.10)}, {3'600'000, {}, 1.0, true}},
        {"some loss holds the rate", {lost(0.20), lost(0.05), lost(0.05), lost(0.05)}, {3'600'000, {}, 1.0, true}},
        {"clean reports raise it 8 % a second", {lost(0.30), lost(0.01), Clean}, {3'965'760, {}, 1.0, true}},
        {"never above the ceiling", {lost(0.20), Clean, Clean}, {4'000'000, {}, 1.0, false}},
        {"total loss halves at most", {lost(1.0)}, {2'000'000, {}, 1.0, true}},
        {"a round trip well above the baseline backs off", {rtt(0.02), rtt(0.02), rtt(0.20)}, {3'400'000, {}, 1.0, true}},
        {"a standing queue keeps backing off", {rtt(0.02), rtt(0.20), rtt(0.20)}, {2'890'000, {}, 1.0, true}},
        {"round trip jitter within the margin is clean", {rtt(0.02), rtt(0.06), rtt(0.02), rtt(0.065)}, {4'000'000, {}, 1.0, false}},
        {"a long path has a proportional margin", {rtt(0.20), rtt(0.29)}, {4'000'000, {}, 1.0, false}},
        {"reports without a round trip judge loss only", {SendRateFeedback{0.0, std::nullopt}, lost(0.2)}, {3'600'000, {}, 1.0, true}},
        {"the floor stops the decrease", repeated(lost(0.5), 10), {3'000'000 / 4, {}, 1.0, true}},
    };
    for (const Case &c : cases) {
        // Disabled keeps frame rate and resolution untouched, so each case exercises the bitrate
        // alone. Each case builds a fresh controller, so no state carries over between cases.
        SendRateController controller(limits(750'000, 4'000'000, Preference::Disabled));
        feed(controller, c.reports);
        expectState(controller, c.expected, c.name);
    }
}

TEST(SendRateController, AtTheFloorTheDegradationPreferenceDecidesWhatGoes)
{
    // 1 Mbit/s at 25 % per report reaches the 500 kbit/s floor after three reports; every
    // congested report after that takes one step.
    const auto congested = [](int stepsAtFloor) { return repeated(lost(0.5), 3 + stepsAtFloor); };
    struct Case {
        const char *name;
        Preference preference;
        int stepsAtFloor;
        State expected;
    };
    // Frame-rate steps halve with integer division (30 → 15 → 7) and stop at 5 fps. Resolution
    // steps multiply the scale by 1.5 (1.5, 2.25, 3.375) and stop at 4.0. Balanced alternates,
    // starting with frame rate. In the seven-step case, step 5 reaches 5 fps (7 / 2 = 3 is clamped
    // up), step 6 gives 3.375, and step 7 can only go to resolution, giving 4.0.
    const Case cases[] = {
        {"resolution kept: frame rate halves", Preference::MaintainResolution, 2, {500'000, 7, 1.0, true}},
        {"resolution kept: down to 5 fps and no lower", Preference::MaintainResolution, 6, {500'000, 5, 1.0, true}},
        {"frame rate kept: 1.5x smaller", Preference::MaintainFramerate, 1, {500'000, {}, 1.5, true}},
        {"frame rate kept: 1.5x steps", Preference::MaintainFramerate, 3, {500'000, {}, 3.375, true}},
        {"frame rate kept: 4x at most", Preference::MaintainFramerate, 8, {500'000, {}, 4.0, true}},
        {"balanced: frame rate first", Preference::Balanced, 1, {500'000, 15, 1.0, true}},
        {"balanced: then resolution", Preference::Balanced, 2, {500'000, 15, 1.5, true}},
        {"balanced: alternating", Preference::Balanced, 4, {500'000, 7, 2.25, true}},
        {"balanced: the other once one is used up", Preference::Balanced, 7, {500'000, 5, 4.0, true}},
        {"disabled: only the bitrate moves", Preference::Disabled, 8, {500'000, {}, 1.0, true}},
        {"nothing goes before the floor", Preference::Balanced, 0, {500'000, {}, 1.0, true}},
    };
    for (const Case &c : cases) {
        SendRateController controller(limits(500'000, 1'000'000, c.preference));
        feed(controller, congested(c.stepsAtFloor));
        expectState(controller, c.expected, c.name);
    }

    // A source slower than the floor frame rate has no frame rate to give.
    SendRateController slow(limits(500'000, 1'000'000, Preference::MaintainResolution, 4));
    // Three congested reports at the floor. MaintainResolution may only take frame rate away, and
    // a 4 fps base is already below the 5 fps floor, so no limit is set.
    feed(slow, congested(3));
    EXPECT_EQ(slow.maxFramerate(), std::nullopt);
}

TEST(SendRateController, RecoveryUndoesTheLastStepFirstThenRaisesTheBitrate)
{
    SendRateController controller(limits(500'000, 1'000'000, Preference::Balanced));
    // Three reports reach the 500 k floor and three more take Balanced's first three steps: 15
    // fps, scale 1.5, then 7 fps.
    feed(controller, repeated(lost(0.5), 3 + 3)); // frame rate, resolution, frame rate
    expectState(controller, {500'000, 7, 1.5, true}, "degraded");

    // Recovery needs three clean reports in a row. Each run of three undoes the most recent
    // remaining step: 7 → 15 fps, then scale 1.5 → 1.0, then the frame-rate limit is lifted. Only
    // after that does the bitrate rise: 500 k × 1.08 = 540 k.
    feed(controller, repeated(Clean, 2));
    expectState(controller, {500'000, 7, 1.5, true}, "two clean reports are not enough");
    feed(controller, {lost(0.05), Clean, Clean});
    expectState(controller, {500'000, 7, 1.5, true}, "loss in between starts the count again");
    feed(controller, {Clean});
    expectState(controller, {500'000, 15, 1.5, true}, "last frame-rate step undone");
    feed(controller, repeated(Clean, 3));
    expectState(controller, {500'000, 15, 1.0, true}, "resolution back");
    feed(controller, repeated(Clean, 3));
    expectState(controller, {500'000, {}, 1.0, true}, "full quality, bitrate still at the floor");
    feed(controller, {Clean});
    expectState(controller, {540'000, {}, 1.0, true}, "now the bitrate grows");
}

TEST(SendRateController, NewLimitsTakeEffectAtOnce)
{
    SendRateController controller(limits(500'000, 1'000'000));
    // The controller is still at its old 1 M ceiling and uncongested, so it jumps to the new
    // ceiling with no report in between.
    controller.setLimits(limits(500'000, 2'000'000));
    EXPECT_EQ(controller.targetBitrateBps(), 2'000'000) << "unconstrained: follows the ceiling up";

    feed(controller, {lost(0.5)});
    // One report with 0.5 loss cuts 25 %: 2 M × 0.75 = 1.5 M.
    ASSERT_EQ(controller.targetBitrateBps(), 1'500'000);
    controller.setLimits(limits(500'000, 3'000'000));
    EXPECT_EQ(controller.targetBitrateBps(), 1'500'000) << "congested: a higher ceiling is only room to grow";
    controller.setLimits(limits(500'000, 1'200'000));
    EXPECT_EQ(controller.targetBitrateBps(), 1'200'000) << "a lower ceiling cuts at once";
    controller.setLimits(limits(1'300'000, 2'000'000));
    EXPECT_EQ(controller.targetBitrateBps(), 1'300'000) << "a higher floor lifts at once";
    // When the floor exceeds the ceiling, the ceiling wins, giving 2 M rather than 3 M.
    controller.setLimits(limits(3'000'000, 2'000'000));
    EXPECT_EQ(controller.targetBitrateBps(), 2'000'000) << "a floor above the ceiling is the ceiling";

    // A new preference starts without the old one's steps.
    SendRateController degraded(limits(500'000, 1'000'000, Preference::MaintainFramerate));
    // Three reports bring 1 M down to the 500 k floor (750 k, 562.5 k, then clamped). The two
    // remaining reports are MaintainFramerate steps: 1.5 then 2.25.
    feed(degraded, repeated(lost(0.5), 5));
    ASSERT_EQ(degraded.scaleDownBy(), 2.25);
    // Changing only the preference drops every step taken under the old one, restoring full
    // resolution, while the bitrate stays at the floor.
    degraded.setLimits(limits(500'000, 1'000'000, Preference::MaintainResolution));
    expectState(degraded, {500'000, {}, 1.0, true}, "preference changed");
    feed(degraded, {lost(0.5)});
    // Under MaintainResolution, one congested report at the floor halves the frame rate from 30 to
    // 15.
    expectState(degraded, {500'000, 15, 1.0, true}, "the new preference degrades its own way");
}

// The first two counter members are cumulative counts. The first case gives (30 − 10) / (1200 −
// 1000) = 0.10. Loss is clamped to [0, 1], so duplicates cannot make it negative. No advance in
// the second count, or a count that went backwards as when a viewer starts over, gives no feedback
// at all. The round trip is always taken from the current report.
TEST(SendRateController, FeedbackIsWhatHappenedBetweenTwoReports)
{
    struct Case {
        const char *name;
        ReceiverReportCounters previous;
        ReceiverReportCounters current;
        std::optional<double> fractionLost;
    };
    const Case cases[] = {
        {"lost over expected", {10, 1000, {}}, {30, 1200, 0.05}, 0.10},
        {"nothing lost", {10, 1000, {}}, {10, 1100, {}}, 0.0},
        {"duplicates are no negative loss", {10, 1000, {}}, {5, 1100, {}}, 0.0},
        {"never more than everything", {0, 1000, {}}, {500, 1100, {}}, 1.0},
        {"no new packets: no feedback", {10, 1000, {}}, {12, 1000, {}}, std::nullopt},
        {"a viewer that started over: no feedback", {10, 5000, {}}, {0, 100, {}}, std::nullopt},
    };
    for (const Case &c : cases) {
        const auto feedback = feedbackBetween(c.previous, c.current);
        // Checks presence before value, so a missing result fails here instead of dereferencing an
        // empty optional.
        ASSERT_EQ(feedback.has_value(), c.fractionLost.has_value()) << c.name;
        if (feedback) {
            EXPECT_DOUBLE_EQ(feedback->fractionLost, *c.fractionLost) << c.name;
            EXPECT_EQ(feedback->roundTripTimeS, c.current.roundTripTimeS) << c.name;
        }
    }
}
