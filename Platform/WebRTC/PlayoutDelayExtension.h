#pragma once

#include <gst/rtp/rtp.h>

// The playout-delay RTP header extension, sending "render at once": a minimum and a maximum
// playout delay of zero on every packet. A receiver that honours it takes each frame from its
// jitter buffer as soon as it is complete instead of smoothing playback, which suits a remote
// screen, where every frame's latency counts more than an even pace. Only written, never read.
namespace platform::gst_rtc {

inline constexpr const char *PlayoutDelayExtensionUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// A new extension with the id the answer gave it, for the payloader's "add-extension"; the
// caller owns the returned reference.
GstRTPHeaderExtension *newPlayoutDelayExtension(int id);

} // namespace platform::gst_rtc
