#pragma once

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QSocketNotifier>

#include <map>
#include <memory>

// The RTP packets that leave from given UDP ports, read off `lo` with a packet socket (root, in
// the test's own network namespace). SRTP leaves the header in the clear: SSRC, payload type and
// the header extensions can be read from what really went out.
class RtpSniffer {
public:
    struct Stream {
        quint64 packets = 0;
        QSet<int> payloadTypes;
        QMap<int, QByteArray> extensions; // one-byte extension id -> value, as last seen
    };

    ~RtpSniffer();
    bool start();
    void watchSourcePort(quint16 port) { m_ports.insert(port); }
    const std::map<quint32, Stream> &streams() const { return m_streams; }

private:
    void readAll();
    void take(const unsigned char *data, qsizetype size);

    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QSet<quint16> m_ports;
    std::map<quint32, Stream> m_streams;
};
