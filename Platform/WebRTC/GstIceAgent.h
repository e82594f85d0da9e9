#pragma once

#include <QString>
#include <QStringList>

#include <gst/gst.h>

#include <optional>
#include <utility>

// What the engine does with webrtcbin's libnice agent directly, for what webrtcbin 1.22 cannot
// do itself. Each returns false or nothing when this webrtcbin does not expose its agent.
namespace platform::gst_rtc {

// No UPnP port mapping: it sends SSDP multicast to the whole local network on every gathering,
// which a viewer connection never needs (candidates come from STUN and TURN).
bool disableUpnp(GstElement *webrtcbin);

// libnice leaves loopback interfaces out of gathering; afterwards 127.0.0.1 is the only local
// address. Before the first local description.
bool addLoopbackAddress(GstElement *webrtcbin);

// Restarts every ICE stream: new local credentials, checks started over, the gathered local
// candidates kept. Returns the new credentials (ufrag, pwd), the same for every stream with
// max-bundle.
std::optional<std::pair<QString, QString>> restartIceStreams(GstElement *webrtcbin);

// Every local candidate of the RTP component, as "candidate:..." lines.
QStringList localCandidateLines(GstElement *webrtcbin);

} // namespace platform::gst_rtc
