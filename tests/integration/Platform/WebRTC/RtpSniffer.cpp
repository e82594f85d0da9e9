/*
 * Reads RTP headers off `lo`. start() opens a non-blocking packet socket bound to `lo` and a Qt
 * notifier that calls readAll() whenever the socket is readable. readAll() drains the socket and
 * hands each IPv4 packet to take(). take() keeps only UDP from a watched source port that looks
 * like RTP, and tallies it by SSRC in m_streams. A port must be added with watchSourcePort before
 * its packets arrive: packets read earlier from that port are dropped, not kept for later.
 */
#include "RtpSniffer.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

RtpSniffer::~RtpSniffer()
{
    // The notifier watches m_fd, so it goes first and never outlives the descriptor it polls.
    m_notifier.reset();
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool RtpSniffer::start()
{
    // Network-layer packets (no link header) of lo only.
    m_fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (m_fd < 0) {
        return false;
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_IP);
    address.sll_ifindex = int(if_nametoindex("lo"));
    // A zero index means `lo` was not found; either failure returns false, and no notifier is
    // made.
    if (address.sll_ifindex == 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        return false;
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { readAll(); });
    return true;
}

void RtpSniffer::readAll()
{
    // 65536 bytes holds the largest IPv4 packet, so recv never cuts one short.
    unsigned char buffer[65536];
    while (true) {
        // lo shows each packet once.
        const ssize_t size = ::recv(m_fd, buffer, sizeof buffer, 0);
        // On a non-blocking socket, recv returns -1 once the queue is empty, which ends each
        // drain.
        if (size <= 0) {
            return;
        }
        take(buffer, size);
    }
}

void RtpSniffer::take(const unsigned char *data, qsizetype size)
{
    // 28 bytes is the smallest IPv4 header (20) plus the UDP header (8); protocol 17 is UDP.
    if (size < 28 || (data[0] >> 4) != 4 || data[9] != 17) {
        return; // IPv4 and UDP only
    }
    // IHL counts 32-bit words, e.g. 5 gives 20 bytes, so UDP starts at 20 and RTP at 28.
    const qsizetype ipHeader = qsizetype(data[0] & 0x0F) * 4;
    if (size < ipHeader + 8) {
        return;
    }
    const unsigned char *udp = data + ipHeader;
    if (!m_ports.contains(quint16((udp[0] << 8) | udp[1]))) {
        return;
    }
    const unsigned char *rtp = udp + 8;
    const qsizetype rtpSize = size - ipHeader - 8;
    // RTP version 2, and not RTCP (whose packet types 200-206 read as payload types 72-78).
    if (rtpSize < 12 || (rtp[0] & 0xC0) != 0x80 || ((rtp[1] & 0x7F) >= 64 && (rtp[1] & 0x7F) <= 95)) {
        return;
    }
    const quint32 ssrc = (quint32(rtp[8]) << 24) | (quint32(rtp[9]) << 16) | (quint32(rtp[10]) << 8) | rtp[11];
    Stream &stream = m_streams[ssrc];
    ++stream.packets;
    stream.payloadTypes.insert(rtp[1] & 0x7F);
    // Skips the 12 fixed bytes plus 4 per CSRC; the X bit (0x10) says an extension header follows.
    qsizetype at = 12 + qsizetype(rtp[0] & 0x0F) * 4;
    if (!(rtp[0] & 0x10) || rtpSize < at + 4) {
        return;
    }
    const int profile = (rtp[at] << 8) | rtp[at + 1];
    // The extension length counts 32-bit words: length 1 with no CSRCs gives end = 12 + 4 + 4 =
    // 20.
    const qsizetype end = at + 4 + qsizetype((rtp[at + 2] << 8) | rtp[at + 3]) * 4;
    at += 4;
    if (profile != 0xBEDE || end > rtpSize) {
        return; // only one-byte header extensions
    }
    while (at < end) {
        const int id = rtp[at] >> 4;
        if (id == 0) {
            ++at; // padding
            continue;
        }
        if (id == 15) {
            return;
        }
        // One-byte form: the low nibble holds the length minus one, so 0x21 is id 2 with two bytes
        // of data.
        const qsizetype length = (rtp[at] & 0x0F) + 1;
        if (at + 1 + length > end) {
            return;
        }
        stream.extensions[id] = QByteArray(reinterpret_cast<const char *>(rtp + at + 1), length);
        at += 1 + length;
    }
}
