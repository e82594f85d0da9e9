#pragma once

#include "Platform/Clock/Clock.h"
#include "Platform/WebRTC/RTCTypes.h"

#include <optional>

namespace platform {

// The ICE connection state to report. webrtcbin (libnice without consent freshness) keeps
// saying "completed" through an outage, so once it has connected, silence from the remote side
// is what decides: DisconnectedAfter without anything inbound reads Disconnected, FailedAfter
// reads Failed, and traffic again reads Connected (Completed when webrtcbin says so). Bad news
// from webrtcbin itself (disconnected, failed) is believed at once.
//
// Before webrtcbin first connects, its own states pass through. While an ICE restart runs, the
// silence before it does not count towards Failed: the restart gets FailedAfter of its own, and
// what webrtcbin says about the half-restarted agent is at worst Disconnected. The first
// traffic after the restart began ends it; webrtcbin's bad news from before that is then
// stale until it says something new. Closed is final.
//
// Pure: every time comes from the caller, so the rule runs on any clock.
class IceLivenessWatch {
public:
    using TimePoint = Clock::TimePoint;
    // Consent checks come every 4 to 6 s from each side (RFC 7675): a quiet but live viewer
    // may leave 5 s between them on a loaded machine. Chromium itself says disconnected after ~7 s.
    static constexpr Clock::Duration DisconnectedAfter = std::chrono::seconds(7);
    static constexpr Clock::Duration FailedAfter = std::chrono::seconds(15);

    void engineStateChanged(RTCIceConnectionState state, TimePoint now);
    void trafficArrived(TimePoint now);
    void restartStarted(TimePoint now);
    void close() { m_closed = true; }

    RTCIceConnectionState state(TimePoint now) const;
    // From webrtcbin's first Connected or Completed on.
    bool isWatching() const { return m_lastTraffic.has_value(); }
    bool isRestarting() const { return m_restartedAt.has_value(); }

private:
    RTCIceConnectionState liveState() const;

    RTCIceConnectionState m_engine = RTCIceConnectionState::New;
    std::optional<TimePoint> m_lastTraffic;
    std::optional<TimePoint> m_restartedAt;
    bool m_engineIsCurrent = true; // false once a restart has overtaken what webrtcbin last said
    bool m_closed = false;
};

} // namespace platform
