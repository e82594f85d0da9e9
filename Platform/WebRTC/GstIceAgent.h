#pragma once

#include <QString>
#include <QStringList>

#include <gio/gio.h>
#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// What the engine does with webrtcbin's libnice agent directly, for what webrtcbin 1.22 cannot
// do itself. Each returns false or nothing when this webrtcbin does not expose its agent.
namespace platform::gst_rtc {

// What every libnice agent this process makes from now on is built with, where webrtcbin 1.22
// chooses otherwise and libnice takes it only at construction (the agent class's property
// setter is wrapped, once). Before the first webrtcbin; false when this libnice lacks either.
// - RFC 7675 consent freshness: the agent sends a consent check on its selected pair every few
//   seconds, and the viewer's answers are inbound traffic however quiet its media is.
// - Aggressive nomination: the host offers, so its agent is the controlling one, and with
//   regular nomination it nominates a pair only in a second round of checks after the first
//   succeeded; DTLS, and with it the first picture, waited 40-80 ms longer for that on loopback.
//   Now every check nominates its pair: media flows on the first pair that works, and moves to a
//   better one if a later check of it succeeds.
bool configureNewIceAgents();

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
// (DTLS, SRTP, SRTCP, SCTP: each buffer of each nicesrc, present or created later). STUN does not
// reach nicesrc, libnice answers it first (IceSocketWatch notes it). Counting happens on GStreamer
// threads and touches nothing but the counter, which the probes keep alive. Before the first
// local description; returns the handler to disconnect.
gulong countInboundDatagrams(GstElement *webrtcbin, DatagramCounter counter);

// Notes datagrams taken from the ICE agent's UDP sockets, STUN included (consent checks and
// their answers), which nicesrc never sees. libnice reads a socket on nicesrc's own context,
// not the agent's, so a second poller of the socket races the reader and misses datagrams when
// its thread runs late (and spins while one waits to be read); the kernel instead keeps, per
// socket, the time of the last datagram any reader took (SIOCGSTAMPNS), and refresh() compares
// it with the time seen before. Main thread. refresh() adds one to `counter` for each socket
// whose time moved, and picks up sockets the agent made since (new candidates, a restart).
class IceSocketWatch {
public:
    IceSocketWatch() = default;
    IceSocketWatch(const IceSocketWatch &) = delete;
    IceSocketWatch &operator=(const IceSocketWatch &) = delete;
    ~IceSocketWatch() { clear(); }

    void refresh(GstElement *webrtcbin, const DatagramCounter &counter);
    void clear();

private:
    struct Watched {
        GSocket *socket = nullptr; // held, so that its address names no other socket meanwhile
        std::optional<std::pair<qint64, qint64>> lastRead; // seconds, nanoseconds; none yet
    };
    std::vector<Watched> m_watched;
};

} // namespace platform::gst_rtc
