#pragma once

#include "Platform/Core/Error.h"
#include "Platform/WebRTC/IceServer.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <optional>

// The values that pass between the session engine and its WebRTC implementation. Plain data:
// nothing here knows GStreamer.
namespace platform {

// Errors of the WebRTC layer: one domain, the code says which operation failed.
inline constexpr const char *RTCErrorDomain = "RTCError";
enum class RTCErrorCode {
    InvalidDescription = 1, // a session description that cannot be parsed or is unacceptable
    InvalidState = 2,       // the peer connection is closed, or the call came too early
    OperationFailed = 3,    // the engine refused or failed the operation
    Unsupported = 4,        // a codec, media kind or option this engine cannot provide
};
Error rtcError(RTCErrorCode code, const QString &description);

enum class RTCSdpSemantics { UnifiedPlan };
enum class RTCContinualGatheringPolicy { GatherOnce, GatherContinually };

struct RTCConfiguration {
    QList<RTCIceServer> iceServers{};
    RTCSdpSemantics sdpSemantics = RTCSdpSemantics::UnifiedPlan;
    RTCContinualGatheringPolicy continualGatheringPolicy = RTCContinualGatheringPolicy::GatherContinually;
};

// Mandatory and optional constraints, name to value ("OfferToReceiveVideo" = "false").
struct RTCMediaConstraints {
    QMap<QString, QString> mandatory{};
    QMap<QString, QString> optional{};
    bool operator==(const RTCMediaConstraints &) const = default;
};

enum class RTCSdpType { Offer, PrAnswer, Answer, Rollback };
QString rtcSdpTypeName(RTCSdpType type);

struct RTCSessionDescription {
    RTCSdpType type = RTCSdpType::Offer;
    QString sdp{};
    bool operator==(const RTCSessionDescription &) const = default;
};

// One trickled candidate: the "candidate:..." attribute line, its media id (absent when the
// remote side gave none) and the index of its m-line.
struct RTCIceCandidate {
    QString sdp{};
    std::optional<QString> sdpMid{};
    int sdpMLineIndex = 0;
    bool operator==(const RTCIceCandidate &) const = default;
};

enum class RTCIceConnectionState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };
QString rtcIceConnectionStateName(RTCIceConnectionState state);

enum class RTCRtpMediaType { Audio, Video, Data };

enum class RTCRtpTransceiverDirection { SendRecv, SendOnly, RecvOnly, Inactive, Stopped };
QString rtcDirectionName(RTCRtpTransceiverDirection direction);

struct RTCRtpTransceiverInit {
    RTCRtpTransceiverDirection direction = RTCRtpTransceiverDirection::SendOnly;
    QStringList streamIds{};
};

// A codec the engine can handle: its name as in SDP ("H264", "VP8", "rtx") and its format
// parameters as text.
struct RTCRtpCodecCapability {
    QString name{};
    RTCRtpMediaType kind = RTCRtpMediaType::Video;
    int clockRate = 90000;
    QMap<QString, QString> parameters{};
    bool operator==(const RTCRtpCodecCapability &) const = default;
};

struct RTCRtpCapabilities {
    QList<RTCRtpCodecCapability> codecs{};
};

// A negotiated codec of a sender.
struct RTCRtpCodecParameters {
    QString name{};
    int payloadType = 0;
    int clockRate = 90000;
    QMap<QString, QString> parameters{};
    bool operator==(const RTCRtpCodecParameters &) const = default;
};

enum class RTCPriority { VeryLow, Low, Medium, High };
enum class RTCDegradationPreference { Disabled, MaintainFramerate, MaintainResolution, Balanced };

struct RTCRtpEncodingParameters {
    bool isActive = true;
    std::optional<int> maxFramerate{};
    std::optional<int> maxBitrateBps{};
    std::optional<int> minBitrateBps{};
    std::optional<double> scaleResolutionDownBy{};
    double bitratePriority = 1.0;
    RTCPriority networkPriority = RTCPriority::Low;
    bool operator==(const RTCRtpEncodingParameters &) const = default;
};

struct RTCRtpParameters {
    QList<RTCRtpEncodingParameters> encodings{};
    QList<RTCRtpCodecParameters> codecs{};
    std::optional<RTCDegradationPreference> degradationPreference{};
    bool operator==(const RTCRtpParameters &) const = default;
};

struct RTCDataChannelConfiguration {
    bool isOrdered = true;
    bool isNegotiated = false;
    std::optional<int> channelId{};
};

enum class RTCDataChannelState { Connecting, Open, Closing, Closed };
QString rtcDataChannelStateName(RTCDataChannelState state);

// One data-channel message; text messages carry UTF-8.
struct RTCDataBuffer {
    QByteArray data{};
    bool isBinary = false;
    bool operator==(const RTCDataBuffer &) const = default;
};

// One entry of a statistics report, with W3C member names ("bytesSent", "kind"); values are
// text or numbers.
struct RTCStatistics {
    QString id{};
    QString type{};
    double timestampUs = 0;
    QVariantMap values{};
};

// Entries in the order the engine produced them; callers that need "the first entry of a type"
// depend on that order.
struct RTCStatisticsReport {
    QList<RTCStatistics> statistics{};
    const RTCStatistics *find(const QString &id) const;
};

} // namespace platform
