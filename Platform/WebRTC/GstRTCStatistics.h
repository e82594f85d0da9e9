#pragma once

#include "Platform/WebRTC/GstHandles.h"
#include "Platform/WebRTC/RTCTypes.h"
#include "Platform/WebRTC/SendRateController.h"

#include <gst/gst.h>

#include <optional>

namespace platform::gst_rtc {

// webrtcbin's get-stats reply as a report with W3C names: one entry per nested structure, its
// type the stats type's nick ("outbound-rtp"), numbers and texts kept, nested structures left out.
// A remote-inbound-rtp entry without jitter gets it from the receiver report block webrtcbin
// nests there, in seconds of its codec's clock. A stream's kind is its codec's.
RTCStatisticsReport statisticsReport(const GstStructure *reply);

// What the video send chain measures itself, as webrtcbin reports none of it. Absent: not known
// yet (no caps, fewer than two samples, no way to tell the sender's retransmissions apart).
struct VideoSenderStatistics {
    quint64 framesEncoded = 0;
    quint64 keyFramesEncoded = 0;
    quint64 framesSent = 0;
    std::optional<int> frameWidth;
    std::optional<int> frameHeight;
    std::optional<double> framesPerSecond;
    double totalEncodeTimeS = 0;
    int targetBitrateBps = 0;
    bool bandwidthLimited = false;
    QString encoderImplementation; // empty before the encoder exists
    std::optional<quint64> retransmittedBytesSent;
};

// The entries of one sender: the outbound-rtp entry of its stream `ssrc` and, transitively,
// every entry it names (codec, transport, candidate pair, candidates, remote-inbound-rtp), in
// the report's order. Another sender's streams stay out even where they share the transport.
// Empty without an SSRC (nothing sent yet).
RTCStatisticsReport senderReport(const RTCStatisticsReport &report, std::optional<guint> ssrc);

// Puts the chain's numbers on the report's video outbound-rtp entry, and its estimate as
// availableOutgoingBitrate on the candidate pair that entry's transport has selected.
void addVideoSenderStatistics(RTCStatisticsReport &report, const VideoSenderStatistics &statistics);

// currentRoundTripTime on a candidate pair that has none, from the round trip the viewer's
// receiver reports gave for a stream on it: webrtcbin measures nothing on the pair itself.
void addRoundTripTimes(RTCStatisticsReport &report);

// Straight from webrtcbin's rtpbin, on the main thread (the session's lock is held briefly).
// The viewer's latest receiver report block about `ssrc`.
std::optional<ReceiverReportCounters> receiverReport(GstElement *webrtcbin, guint ssrc);
// Payload bytes sent on the RTX stream of `ssrc`. The RTX stream is the one sending source no
// sink pad names; that is only unambiguous while one transceiver does NACK, so otherwise absent
// (unless nothing was retransmitted at all). Absent too without an RTX sender.
std::optional<quint64> retransmittedBytesSent(GstElement *webrtcbin, guint ssrc);
// The SSRC a webrtcbin sink pad's caps carry; absent before the payloader has set them.
std::optional<guint> padSsrc(GstPad *pad);

// webrtcbin's rtpbin.
ElementPtr rtpbinOf(GstElement *webrtcbin);

// The webrtcbin sink pad whose transceiver has `mid`; null when none has (yet: webrtcbin gives
// its transceivers their mid once an answer is applied).
PadPtr webrtcPadWithMid(GstElement *webrtcbin, const QString &mid);

} // namespace platform::gst_rtc
