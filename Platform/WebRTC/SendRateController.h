#pragma once

#include "Platform/WebRTC/RTCTypes.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

// The video sender's own congestion control. webrtcbin 1.22 has no estimator, so the sender
// reads the viewer's RTCP receiver reports about once a second and decides here: the encoder's
// target bitrate between the encoding's floor and ceiling and, once at the floor, what else to
// give up (frame rate, resolution) as the degradation preference says. Pure: no GStreamer, no
// clock; the caller says how much time passed between two reports.
namespace platform {

struct SendRateLimits {
    int minBitrateBps = 100'000;
    int maxBitrateBps = 2'000'000;
    RTCDegradationPreference preference = RTCDegradationPreference::Balanced;
    // The frame rate the sender runs at without the controller's cap; frame-rate steps halve it.
    int baseFramerate = 30;
    bool operator==(const SendRateLimits &) const = default;
};

// What the viewer reported about one interval.
struct SendRateFeedback {
    double fractionLost = 0; // 0..1
    std::optional<double> roundTripTimeS;
};

// The cumulative counters of the latest receiver report block about our stream.
struct ReceiverReportCounters {
    std::int64_t packetsLost = 0;
    std::uint32_t extendedHighestSequence = 0;
    std::optional<double> roundTripTimeS;
};

// The interval between two reports: loss as lost over expected packets in between. Absent when
// the viewer has reported nothing new (the highest sequence number did not move, or went back
// because the viewer started over).
std::optional<SendRateFeedback> feedbackBetween(const ReceiverReportCounters &previous,
                                                const ReceiverReportCounters &current);

class SendRateController {
public:
    // Loss above this is congestion; below LossClean a report is clean; in between, hold.
    static constexpr double LossCongested = 0.10;
    static constexpr double LossClean = 0.02;
    static constexpr double IncreasePerSecond = 1.08;
    static constexpr double DelayBackoff = 0.85;
    static constexpr int MinFramerate = 5;
    static constexpr double ResolutionStep = 1.5;
    static constexpr double MaxScaleDown = 4.0;
    // Clean reports in a row before one degradation step is undone.
    static constexpr int CleanReportsPerRecovery = 3;

    explicit SendRateController(SendRateLimits limits = {});

    // New floor and ceiling take effect at once: a target held back only by the old ceiling
    // follows the new one, any other is clamped. A new preference drops the degradation steps.
    void setLimits(SendRateLimits limits);
    const SendRateLimits &limits() const { return m_limits; }

    // `elapsedS`: time since the previous feedback, which paces the increase.
    void onFeedback(const SendRateFeedback &feedback, double elapsedS);

    int targetBitrateBps() const;
    // The controller's frame-rate cap; absent while it has not given frame rate up.
    std::optional<int> maxFramerate() const;
    // The controller's own scale-down factor; 1 at full size.
    double scaleDownBy() const;
    // Below the ceiling or degraded because of congestion.
    bool isBandwidthLimited() const;

private:
    enum class Step { Framerate, Resolution };

    int floorBps() const;
    bool congestedByDelay(double roundTripTimeS) const;
    std::optional<Step> nextDegradation() const;
    int framerateAfter(int steps) const;
    double scaleAfter(int steps) const;
    int stepsOf(Step kind) const;

    SendRateLimits m_limits;
    double m_targetBps;
    // Grown to (or started at) the ceiling: nothing but the ceiling holds the target back, so a
    // new ceiling moves it along. Congestion ends that until growth reaches the ceiling again.
    bool m_followsCeiling = true;
    std::vector<Step> m_degradations; // in the order taken; undone from the back
    int m_cleanStreak = 0;
    std::deque<double> m_recentRtts; // the baseline for queueing delay
};

} // namespace platform
