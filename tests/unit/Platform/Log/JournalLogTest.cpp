/*
 * Tests JournalLog's plain-text output by redirecting standard error or standard output into a
 * temporary file with StreamCapture and reading it back. One test sets JOURNAL_STREAM to the
 * capture file's device and inode, then expects nothing to appear on standard error.
 */
#include "Platform/Log/JournalLog.h"

#include <gtest/gtest.h>

#include <QTemporaryFile>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using platform::JournalLog;
using platform::LogLevel;

namespace {

// Points one standard stream at a temporary file for the life of the object.
class StreamCapture {
public:
    // Opens the file first so its handle is valid. It then flushes the stream so earlier buffered
    // output still reaches the old target, keeps a duplicate of the original descriptor in
    // m_saved, and points the descriptor at the file.
    explicit StreamCapture(FILE *stream) : m_stream(stream), m_fd(fileno(stream))
    {
        m_file.open();
        std::fflush(m_stream);
        m_saved = dup(m_fd);
        dup2(m_file.handle(), m_fd);
    }
    ~StreamCapture() { restore(); }

    // Flushes pending output and rereads the whole file by name, so each call returns everything
    // written since the capture began.
    QString text()
    {
        std::fflush(m_stream);
        QFile f(m_file.fileName());
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }
    // "<device>:<inode>" of the file the stream now writes to, as systemd announces a journal
    // stream.
    QByteArray identity() const
    {
        // Describes the file the descriptor points at now, which is the temporary file while the
        // capture lasts.
        struct stat st {};
        fstat(m_fd, &st);
        return QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino));
    }

private:
    // Does nothing once already restored or if dup failed, since m_saved is then negative.
    // Otherwise it flushes, puts the original descriptor back and closes the copy.
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(m_stream);
        dup2(m_saved, m_fd);
        close(m_saved);
        m_saved = -1;
    }

    FILE *m_stream;
    int m_fd;
    int m_saved = -1;
    QTemporaryFile m_file;
};

} // namespace

TEST(JournalLog, UnifiedAndSystemLinesReachStandardErrorWithTheirCategory)
{
    // Cleared so that a value inherited from the environment cannot change where the log writes.
    qunsetenv("JOURNAL_STREAM");
    StreamCapture err(stderr);
    JournalLog log;
    log.write(QStringLiteral("com.example.app"), QStringLiteral("screen-capture"), LogLevel::Info,
              QStringLiteral("capture started: 1920x1080"));
    log.write(QStringLiteral("com.example.app"), QStringLiteral("webrtc-stats"), LogLevel::Error,
              QStringLiteral("stats failed"));
    log.systemLine(QStringLiteral("[vonohost-auth] restore: no stored session"));
    const QStringList lines = err.text().split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << err.text().toStdString();
    // Only the line endings are checked, so any prefix before the bracketed application and
    // category is allowed. An Error line adds "error: " after the bracket.
    EXPECT_TRUE(lines[0].endsWith(u"[com.example.app:screen-capture] capture started: 1920x1080"));
    EXPECT_TRUE(lines[1].endsWith(u"[com.example.app:webrtc-stats] error: stats failed"));
    // System lines appear exactly as given, with no prefix.
    EXPECT_EQ(lines[2], u"[vonohost-auth] restore: no stored session");
}

TEST(JournalLog, StandardOutputGetsThePlainLine)
{
    StreamCapture out(stdout);
    JournalLog log;
    log.standardOutput(QStringLiteral("[LaunchAgentService] toggle error: denied"));
    // The line reaches standard output verbatim, with one newline added.
    EXPECT_EQ(out.text(), u"[LaunchAgentService] toggle error: denied\n");
}

TEST(JournalLog, NoCopyOnStandardErrorWhenItIsTheJournalAlready)
{
    StreamCapture err(stderr);
    qputenv("JOURNAL_STREAM", err.identity());
    JournalLog log;
    // The variable is unset straight after construction, so the test relies on the log reading
    // JOURNAL_STREAM when it is constructed.
    qunsetenv("JOURNAL_STREAM");
    log.write(QStringLiteral("com.example.app"), QStringLiteral("screen-capture"), LogLevel::Info,
              QStringLiteral("once only"));
    EXPECT_EQ(err.text(), QString());
}
