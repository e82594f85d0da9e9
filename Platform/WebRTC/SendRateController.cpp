#include "Platform/WebRTC/SendRateController.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

// About half a minute of reports: long enough to hold the empty-queue round trip, short enough
// that a lasting change of path becomes the new baseline.
constexpr std::size_t RttWindow = 30;
// A round trip this far above the baseline means packets are queueing somewhere.
constexpr double MinQueueingDelayS = 0.05;
constexpr double QueueingDelayFactor = 0.5;
// A gap in the reports (an outage, a stalled viewer) does not turn into one big jump.
constexpr double MaxElapsedS = 5.0;

} // namespace

std::optional<SendRateFeedback> feedbackBetween(const ReceiverReportCounters &previous,
                                                const ReceiverReportCounters &current)
{
    if (current.extendedHighestSequence <= previous.extendedHighestSequence) {
        return std::nullopt;
    }
    const double expected = double(current.extendedHighestSequence - previous.extendedHighestSequence);
    // Duplicates can make the lost count go down: that is no loss, not negative loss.
    const double lost = double(current.packetsLost - previous.packetsLost);
    return SendRateFeedback{std::clamp(lost / expected, 0.0, 1.0), current.roundTripTimeS};
}

// The first estimate is the ceiling: a desktop picture needs its bitrate from the first frame,
// and loss brings it down within seconds where a slow start would take a minute.
SendRateController::SendRateController(SendRateLimits limits)
    : m_limits(limits), m_targetBps(double(std::max(1, limits.maxBitrateBps)))
{
}

int SendRateController::floorBps() const
{
    return std::max(1, std::min(m_limits.minBitrateBps, m_limits.maxBitrateBps));
}

void SendRateController::setLimits(SendRateLimits limits)
{
    if (limits.preference != m_limits.preference) {
        m_degradations.clear();
        m_cleanStreak = 0;
    }
    m_limits = limits;
    m_targetBps = m_followsCeiling ? double(std::max(1, m_limits.maxBitrateBps))
                                   : std::clamp(m_targetBps, double(floorBps()), double(std::max(1, m_limits.maxBitrateBps)));
}

bool SendRateController::congestedByDelay(double roundTripTimeS) const
{
    double baseline = roundTripTimeS;
    for (const double rtt : m_recentRtts) {
        baseline = std::min(baseline, rtt);
    }
    return roundTripTimeS > baseline + std::max(MinQueueingDelayS, QueueingDelayFactor * baseline);
}

void SendRateController::onFeedback(const SendRateFeedback &feedback, double elapsedS)
{
    elapsedS = std::clamp(elapsedS, 0.0, MaxElapsedS);
    // A standing queue counts as much as a growing one: both mean the path is full.
    const bool delayed = feedback.roundTripTimeS && congestedByDelay(*feedback.roundTripTimeS);
    if (feedback.roundTripTimeS) {
        m_recentRtts.push_back(*feedback.roundTripTimeS);
        if (m_recentRtts.size() > RttWindow) {
            m_recentRtts.pop_front();
        }
    }
    const bool lossy = feedback.fractionLost > LossCongested;

    if (lossy || delayed) {
        m_cleanStreak = 0;
        if (m_targetBps <= floorBps()) {
            // The bitrate cannot go lower: give up what the preference allows instead.
            if (const auto step = nextDegradation()) {
                m_degradations.push_back(*step);
            }
            return;
        }
        double factor = 1.0;
        if (lossy) {
            factor = std::min(factor, std::max(0.5, 1.0 - 0.5 * feedback.fractionLost));
        }
        if (delayed) {
            factor = std::min(factor, DelayBackoff);
        }
        m_targetBps = std::max(double(floorBps()), m_targetBps * factor);
        m_followsCeiling = false;
        return;
    }
    if (feedback.fractionLost >= LossClean) {
        m_cleanStreak = 0; // some loss, not enough to act on: hold
        return;
    }
    // Clean. What was given up last comes back first; the bitrate grows only at full quality.
    if (!m_degradations.empty()) {
        if (++m_cleanStreak >= CleanReportsPerRecovery) {
            m_degradations.pop_back();
            m_cleanStreak = 0;
        }
        return;
    }
    m_targetBps *= std::pow(IncreasePerSecond, elapsedS);
    if (m_targetBps >= m_limits.maxBitrateBps) {
        m_targetBps = m_limits.maxBitrateBps;
        m_followsCeiling = true;
    }
}

int SendRateController::stepsOf(Step kind) const
{
    return int(std::count(m_degradations.begin(), m_degradations.end(), kind));
}

int SendRateController::framerateAfter(int steps) const
{
    const int floor = std::min(m_limits.baseFramerate, MinFramerate);
    int fps = m_limits.baseFramerate;
    for (int i = 0; i < steps; ++i) {
        fps = std::max(floor, fps / 2);
    }
    return fps;
}

double SendRateController::scaleAfter(int steps) const
{
    return std::min(MaxScaleDown, std::pow(ResolutionStep, steps));
}

std::optional<SendRateController::Step> SendRateController::nextDegradation() const
{
    const int framerateSteps = stepsOf(Step::Framerate);
    const int resolutionSteps = stepsOf(Step::Resolution);
    const bool canFramerate = framerateAfter(framerateSteps + 1) < framerateAfter(framerateSteps);
    const bool canResolution = scaleAfter(resolutionSteps + 1) > scaleAfter(resolutionSteps);
    switch (m_limits.preference) {
    case RTCDegradationPreference::Disabled:
        return std::nullopt;
    case RTCDegradationPreference::MaintainResolution:
        return canFramerate ? std::optional(Step::Framerate) : std::nullopt;
    case RTCDegradationPreference::MaintainFramerate:
        return canResolution ? std::optional(Step::Resolution) : std::nullopt;
    case RTCDegradationPreference::Balanced: {
        // Frame rate first: on a desktop, text that stays sharp matters more than smooth motion.
        const Step preferred =
            !m_degradations.empty() && m_degradations.back() == Step::Framerate ? Step::Resolution : Step::Framerate;
        const bool canPreferred = preferred == Step::Framerate ? canFramerate : canResolution;
        const bool canOther = preferred == Step::Framerate ? canResolution : canFramerate;
        if (canPreferred) {
            return preferred;
        }
        if (canOther) {
            return preferred == Step::Framerate ? Step::Resolution : Step::Framerate;
        }
        return std::nullopt;
    }
    }
    return std::nullopt;
}

int SendRateController::targetBitrateBps() const
{
    return int(std::lround(m_targetBps));
}

std::optional<int> SendRateController::maxFramerate() const
{
    const int steps = stepsOf(Step::Framerate);
    return steps == 0 ? std::nullopt : std::optional<int>(framerateAfter(steps));
}

double SendRateController::scaleDownBy() const
{
    return scaleAfter(stepsOf(Step::Resolution));
}

bool SendRateController::isBandwidthLimited() const
{
    return m_targetBps < m_limits.maxBitrateBps || !m_degradations.empty();
}

} // namespace platform
