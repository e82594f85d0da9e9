/*
 * Reports what this process still holds by reading /proc. forEachProcess walks the numeric /proc
 * entries, parses each stat line with readStat and skips zombies, so childProcesses and
 * processGroupAlive differ only in the test they apply. connectedInetSockets gathers the socket
 * inodes behind /proc/self/fd, finds them in the inode column of the kernel's tcp and udp tables,
 * and formats each match with address.
 */
#include "OwnResources.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <unistd.h>

namespace own_resources {

namespace {

struct ProcessStat {
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid pgrp ..."; comm may hold spaces and parentheses,
// so the fields are read after the last ')'.
bool readStat(const QString &pid, ProcessStat &out)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = file.readAll();
    // The last ')' is used because comm may itself contain ')'; close + 2 skips the ") " that
    // follows.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return false;
    // After the slice, fields[0] is the state, fields[1] the parent pid and fields[2] the process
    // group.
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 3 || fields[0].isEmpty())
        return false;
    out.state = fields[0].at(0);
    out.parent = pid_t(fields[1].toLongLong());
    out.group = pid_t(fields[2].toLongLong());
    return true;
}

template <typename Visit>
void forEachProcess(Visit visit)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const pid_t pid = pid_t(entry.toLongLong(&numeric));
        ProcessStat stat;
        // Names like "self" fail the numeric test, and a process that exits between listing and
        // reading fails readStat; both are skipped.
        if (numeric && readStat(entry, stat) && stat.state != 'Z')
            visit(pid, stat);
    }
}

// "0100007F:1F90" (little-endian IPv4 as the kernel prints it) or the 32-digit IPv6 form.
QString address(const QByteArray &field)
{
    const QList<QByteArray> parts = field.split(':');
    if (parts.size() != 2)
        return QString::fromLatin1(field);
    const int port = parts[1].toInt(nullptr, 16);
    if (parts[0].size() == 8) {
        const quint32 ip = parts[0].toUInt(nullptr, 16);
        return QStringLiteral("%1.%2.%3.%4:%5")
            .arg(ip & 0xff).arg((ip >> 8) & 0xff).arg((ip >> 16) & 0xff).arg(ip >> 24).arg(port);
    }
    return QStringLiteral("[%1]:%2").arg(QString::fromLatin1(parts[0])).arg(port);
}

QSet<QByteArray> socketInodesOfThisProcess()
{
    QSet<QByteArray> inodes;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFileInfo(fds.filePath(fd)).symLinkTarget();
        const QString name = QFileInfo(target).fileName();
        // "socket:[12345]" becomes "12345": mid drops the 8-character prefix and the closing ']'.
        if (name.startsWith(u"socket:[") && name.endsWith(u']'))
            inodes.insert(name.mid(8, name.size() - 9).toLatin1());
    }
    return inodes;
}

} // namespace

std::vector<pid_t> childProcesses()
{
    std::vector<pid_t> children;
    const pid_t self = ::getpid();
    forEachProcess([&](pid_t pid, const ProcessStat &stat) {
        if (stat.parent == self)
            children.push_back(pid);
    });
    return children;
}

bool processGroupAlive(pid_t group)
{
    bool alive = false;
    // The scan does not stop early; once any member matches, alive stays true.
    forEachProcess([&](pid_t, const ProcessStat &stat) { alive = alive || stat.group == group; });
    return alive;
}

QStringList connectedInetSockets()
{
    const QSet<QByteArray> mine = socketInodesOfThisProcess();
    QStringList found;
    for (const char *table : {"tcp", "tcp6", "udp", "udp6"}) {
        QFile file(QStringLiteral("/proc/self/net/") + QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // the header
        while (!file.atEnd()) {
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            // After simplified(), field 9 is the inode, which is matched against this process's
            // own sockets.
            if (fields.size() < 10 || !mine.contains(fields[9]))
                continue;
            const bool tcp = table[0] == 't';
            // Only TCP rows are filtered by state, so every UDP socket of this process is
            // reported.
            if (tcp && fields[3] == "0A") // listening
                continue;
            found << QStringLiteral("%1 %2 -> %3 state %4")
                         .arg(QString::fromLatin1(table), address(fields[1]), address(fields[2]),
                              QString::fromLatin1(fields[3]));
        }
    }
    return found;
}

} // namespace own_resources
