#pragma once

#include <QString>
#include <QStringList>

#include <gst/gst.h>

#include <atomic>
#include <memory>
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

using DatagramCounter = std::shared_ptr<std::atomic<quint64>>;

// Adds one to `counter` for every datagram webrtcbin's ICE transports take from the remote side
// (DTLS, SRTP, SRTCP, SCTP: each buffer of each nicesrc, present or created later). STUN is not
// counted: libnice answers it before nicesrc sees anything. Counting happens on GStreamer
// threads and touches nothing but the counter, which the probes keep alive. Before the first
// local description; returns the handler to disconnect.
gulong countInboundDatagrams(GstElement *webrtcbin, DatagramCounter counter);

} // namespace platform::gst_rtc
