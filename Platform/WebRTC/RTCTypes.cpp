/*
 * Turns the WebRTC enums into their lowercase SDP or W3C names for logs and text, builds errors in
 * the RTC domain, and looks up statistics entries by id. Each name function switches over every
 * enumerator and falls back to "unknown" only for a value outside them.
 */
#include "Platform/WebRTC/RTCTypes.h"

namespace platform {

Error rtcError(RTCErrorCode code, const QString &description)
{
    // The domain is read from the Latin-1 constant and the code keeps its enum number, so
    // InvalidState gives an error with code 2.
    return Error{QString::fromLatin1(RTCErrorDomain), static_cast<int>(code), description};
}

QString rtcSdpTypeName(RTCSdpType type)
{
    switch (type) {
    case RTCSdpType::Offer: return QStringLiteral("offer");
    case RTCSdpType::PrAnswer: return QStringLiteral("pranswer");
    case RTCSdpType::Answer: return QStringLiteral("answer");
    case RTCSdpType::Rollback: return QStringLiteral("rollback");
    }
    // Reached only when a value is cast into the enum from outside its named members; every listed
    // case returns above.
    return QStringLiteral("unknown");
}

QString rtcIceConnectionStateName(RTCIceConnectionState state)
{
    switch (state) {
    case RTCIceConnectionState::New: return QStringLiteral("new");
    case RTCIceConnectionState::Checking: return QStringLiteral("checking");
    case RTCIceConnectionState::Connected: return QStringLiteral("connected");
    case RTCIceConnectionState::Completed: return QStringLiteral("completed");
    case RTCIceConnectionState::Failed: return QStringLiteral("failed");
    case RTCIceConnectionState::Disconnected: return QStringLiteral("disconnected");
    case RTCIceConnectionState::Closed: return QStringLiteral("closed");
    }
    return QStringLiteral("unknown");
}

QString rtcDirectionName(RTCRtpTransceiverDirection direction)
{
    switch (direction) {
    case RTCRtpTransceiverDirection::SendRecv: return QStringLiteral("sendrecv");
    case RTCRtpTransceiverDirection::SendOnly: return QStringLiteral("sendonly");
    case RTCRtpTransceiverDirection::RecvOnly: return QStringLiteral("recvonly");
    case RTCRtpTransceiverDirection::Inactive: return QStringLiteral("inactive");
    case RTCRtpTransceiverDirection::Stopped: return QStringLiteral("stopped");
    }
    return QStringLiteral("unknown");
}

QString rtcDataChannelStateName(RTCDataChannelState state)
{
    switch (state) {
    case RTCDataChannelState::Connecting: return QStringLiteral("connecting");
    case RTCDataChannelState::Open: return QStringLiteral("open");
    case RTCDataChannelState::Closing: return QStringLiteral("closing");
    case RTCDataChannelState::Closed: return QStringLiteral("closed");
    }
    return QStringLiteral("unknown");
}

// Linear scan in report order, so with duplicate ids the first entry wins; nullptr when none
// matches. The returned pointer points into `statistics` and holds only while that list stays
// unchanged.
const RTCStatistics *RTCStatisticsReport::find(const QString &id) const
{
    for (const RTCStatistics &entry : statistics) {
        if (entry.id == id) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace platform
