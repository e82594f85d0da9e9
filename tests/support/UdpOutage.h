#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

// Drops every UDP datagram of this process's network namespace while it lives (nft): media and
// ICE stop, signalling (TCP) goes on. Only in a namespace of the test's own.
//
// ICE also pairs over TCP where both ends offer it; for an outage that stops those too, name the
// TCP ports that stay reachable (signalling, DevTools) and every other TCP segment is dropped.
// matching() drops only what one nft rule matches (the words before its verdict): loss on one
// port, one kind of packet.
class UdpOutage {
public:
    explicit UdpOutage(const QList<quint16> &tcpPortsKept = {})
        : UdpOutage(QStringList{QStringLiteral("meta"), QStringLiteral("l4proto"), QStringLiteral("udp")})
    {
        if (m_active && !tcpPortsKept.isEmpty()) {
            QStringList ports;
            for (const quint16 port : tcpPortsKept)
                ports << QString::number(port);
            const QString set = u"{ " + ports.join(QStringLiteral(", ")) + u" }";
            m_active = nft({QStringLiteral("add"), QStringLiteral("rule"), QStringLiteral("inet"), Table, QStringLiteral("out"),
                            QStringLiteral("tcp"), QStringLiteral("dport"), QStringLiteral("!="), set, QStringLiteral("tcp"),
                            QStringLiteral("sport"), QStringLiteral("!="), set, QStringLiteral("drop")});
        }
    }
    static UdpOutage matching(const QStringList &rule) { return UdpOutage(rule); }

    ~UdpOutage() { end(); }
    UdpOutage(const UdpOutage &) = delete;
    UdpOutage &operator=(const UdpOutage &) = delete;

    bool isActive() const { return m_active; }
    void end()
    {
        nft({QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"), Table});
        m_active = false;
    }

    // Runs nft with `arguments` in this process's network namespace.
    static bool nft(const QStringList &arguments)
    {
        QProcess process;
        process.start(QStringLiteral("nft"), arguments);
        return process.waitForFinished(10'000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

private:
    explicit UdpOutage(const QStringList &rule)
    {
        m_active = nft({QStringLiteral("add"), QStringLiteral("table"), QStringLiteral("inet"), Table}) &&
                   nft({QStringLiteral("add"), QStringLiteral("chain"), QStringLiteral("inet"), Table, QStringLiteral("out"),
                        QStringLiteral("{ type filter hook output priority 0 ; }")}) &&
                   nft(QStringList{QStringLiteral("add"), QStringLiteral("rule"), QStringLiteral("inet"), Table,
                                   QStringLiteral("out")} +
                       rule + QStringList{QStringLiteral("drop")});
    }

    inline static const QString Table = QStringLiteral("vono_outage");
    bool m_active = false;
};
