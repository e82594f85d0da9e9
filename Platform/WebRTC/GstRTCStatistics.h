#pragma once

#include "Platform/WebRTC/RTCTypes.h"

#include <gst/gst.h>

namespace platform::gst_rtc {

// webrtcbin's get-stats reply as a report with W3C names: one entry per nested structure, its
// type the stats type's nick ("outbound-rtp"), numbers and texts kept, nested structures left out.
RTCStatisticsReport statisticsReport(const GstStructure *reply);

} // namespace platform::gst_rtc
