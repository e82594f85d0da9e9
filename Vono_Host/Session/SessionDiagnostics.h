#pragma once

#include "Platform/WebRTC/RTCTypes.h"
#include "Vono_Host/Capture/StreamQualitySettings.h"

#include <QString>

namespace platform {
class RTCRtpTransceiver;
}

// Texts the session coordinator logs to explain a stream: statistics, offered capabilities,
// the media sections of session descriptions, transceiver state and applied settings. Pure
// functions; a missing or oddly typed value reads "n/a", never an error.
namespace vono::session_diagnostics {

// Text as it is, numbers in decimal ("30", "0.25"); booleans, missing keys and any other
// value read "n/a".
QString statsValue(const QString &key, const platform::RTCStatistics &entry);

// The first outbound video entry with its codec, selected candidate pair and the remote side's
// view of the same stream.
QString outboundVideoStatsLine(const platform::RTCStatisticsReport &report);

QString factoryCapabilitiesLine(const platform::RTCRtpCapabilities &capabilities);

// The first section of `media` ("video", "audio") reduced to its m-line, mid, direction and at
// most ten rtpmap/fmtp lines, joined by " | "; "missing" when there is no such section.
QString sdpMediaSummary(const QString &sdp, const QString &media);
QString sessionDescriptionLine(const QString &label, const QString &sdp);

// `transceiver` may be null.
QString transceiverStateLine(const platform::RTCRtpTransceiver *transceiver, const QString &context);

QString appliedSettingsLine(bool accepted, const StreamQualitySettings &settings);

// A message from the relay or the viewer that was not understood, of `kind` ("signalling",
// "control"): enough of its start, escaped, to recognise it.
QString ignoredMessageLine(const QString &kind, QStringView text);

} // namespace vono::session_diagnostics
