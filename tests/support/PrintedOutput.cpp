/*
 * Redirects descriptors 1 and 2 into pipes while the object lives. A pump thread reads both pipes,
 * records the bytes under the mutex and copies them on to saved duplicates of the real streams. A
 * Qt message handler appends each message to a second buffer and then passes it to the handler it
 * replaced. stop() restores the descriptors and the handler, wakes the pump through a third pipe
 * and joins it.
 */
#include "PrintedOutput.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// The static Qt handler forwards only to this object; it is set by the constructor and cleared at
// the end of stop().
PrintedOutput *g_active = nullptr;
QtMessageHandler g_previous = nullptr;

// Loops over short writes and retries on EINTR. Any other error or a zero-byte write drops the
// rest rather than spinning.
void writeAll(int fd, const char *data, ssize_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, std::size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        size -= written;
    }
}

} // namespace

// Static because qInstallMessageHandler takes a plain function; chaining keeps messages visible as
// usual.
void PrintedOutput::onQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (g_active)
        g_active->appendQtMessage(message);
    if (g_previous)
        g_previous(type, context, message);
}

void PrintedOutput::appendQtMessage(const QString &message)
{
    const std::lock_guard lock(m_mutex);
    // One line per message.
    m_qtMessages += message.toUtf8() + '\n';
}

PrintedOutput::PrintedOutput()
{
    Q_ASSERT(!g_active);
    // Text already buffered in stdio goes to the real streams now, not into the pipes and the
    // record.
    std::fflush(stdout);
    std::fflush(stderr);
    for (std::size_t i = 0; i < m_streams.size(); ++i) {
        Stream &stream = m_streams[i];
        // Index 0 becomes descriptor 1, index 1 becomes descriptor 2.
        stream.fd = int(i) + 1;
        int ends[2];
        // Without a pipe the stream keeps readEnd -1: poll ignores it and that stream is not
        // recorded.
        if (::pipe2(ends, O_CLOEXEC) != 0)
            continue;
        // The real stream is kept at descriptor 3 or above and closed on exec, so children reach
        // it only through the pipe; the pump echoes to it.
        stream.saved = ::fcntl(stream.fd, F_DUPFD_CLOEXEC, 3);
        stream.readEnd = ends[0];
        // dup2 leaves the copy inheritable: child processes write into the pipe as well.
        ::dup2(ends[1], stream.fd);
        ::close(ends[1]);
    }
    if (::pipe2(m_stop, O_CLOEXEC) != 0)
        m_stop[0] = m_stop[1] = -1;
    g_active = this;
    g_previous = qInstallMessageHandler(&onQtMessage);
    // Started last, once every descriptor it polls is in place.
    m_pump = std::thread([this] { pump(); });
}

PrintedOutput::~PrintedOutput()
{
    // The pump must have exited before its descriptors are closed below.
    stop();
    for (Stream &stream : m_streams) {
        if (stream.readEnd >= 0)
            ::close(stream.readEnd);
        if (stream.saved >= 0)
            ::close(stream.saved);
    }
    for (int fd : m_stop) {
        if (fd >= 0)
            ::close(fd);
    }
}

void PrintedOutput::stop()
{
    // The destructor calls it again after an explicit stop().
    if (m_restored)
        return;
    m_restored = true;
    qInstallMessageHandler(g_previous);
    // Pushes stdio's buffered text into the pipes before the descriptors are switched back.
    std::fflush(stdout);
    std::fflush(stderr);
    for (Stream &stream : m_streams) {
        if (stream.saved >= 0)
            ::dup2(stream.saved, stream.fd);
    }
    // A child may still hold a write end, so the pipes need not end: the pump is told instead,
    // and takes what is already there first.
    if (m_stop[1] >= 0)
        writeAll(m_stop[1], "x", 1);
    if (m_pump.joinable())
        m_pump.join();
    g_active = nullptr;
}

void PrintedOutput::pump()
{
    char buffer[8192];
    bool stopping = false;
    for (;;) {
        pollfd fds[3] = {{m_streams[0].readEnd, POLLIN, 0}, {m_streams[1].readEnd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        // Once stopping, the timeout is 0: whatever is already readable is drained without waiting
        // for more.
        const int ready = ::poll(fds, 3, stopping ? 0 : -1);
        if (ready < 0 && errno == EINTR)
            continue;
        bool read = false;
        for (std::size_t i = 0; i < m_streams.size(); ++i) {
            // POLLHUP also triggers a read; with every writer gone, read returns 0 and the stream
            // is skipped.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0)
                continue;
            read = true;
            {
                const std::lock_guard lock(m_mutex);
                m_printed.append(buffer, got);
            }
            writeAll(m_streams[i].saved, buffer, got);
        }
        if (fds[2].revents & POLLIN)
            stopping = true;
        // Ends only after a pass that reads nothing once stop was seen: a 20000-byte backlog takes
        // reads of 8192, 8192 and 3616, then one empty pass.
        if (stopping && !read)
            return;
    }
}

QString PrintedOutput::text()
{
    const std::lock_guard lock(m_mutex);
    // Not in time order: all stream output comes first, then all Qt messages.
    return QString::fromUtf8(m_printed + m_qtMessages);
}

QStringList PrintedOutput::secretsIn(const QString &text, const QStringList &secrets)
{
    QStringList found;
    for (const QString &secret : secrets) {
        // An empty secret is skipped, since it would match any text; a repeated one is reported
        // once.
        if (!secret.isEmpty() && text.contains(secret) && !found.contains(secret))
            found << secret;
    }
    return found;
}

QStringList PrintedOutput::secretsInFiles(const QString &folder, const QStringList &secrets, const QStringList &skipping)
{
    QStringList found;
    // Hidden files are searched; symlinks are not followed.
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        // The skip test is against whole folder names anywhere on the path: "cache" skips
        // .../cache/a but not .../cachefiles/a.
        const QStringList parts = QFileInfo(path).path().split(u'/');
        if (std::any_of(skipping.begin(), skipping.end(), [&parts](const QString &skip) { return parts.contains(skip); }))
            continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // Only the first 64 MiB (64 << 20 = 67108864 bytes) of each file are searched.
        const QByteArray content = file.read(64 << 20);
        for (const QString &secret : secrets) {
            if (!secret.isEmpty() && content.contains(secret.toUtf8()))
                found << path + u": " + secret;
        }
    }
    return found;
}
