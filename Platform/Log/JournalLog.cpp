/*
 * Sends log records to the systemd journal and copies them to standard error unless standard error
 * already is the journal stream. That check runs once, at construction. write attaches the
 * subsystem and category as journal fields named from the prefix, and systemLine sends a
 * notice-level message. standardOutput and the standard-error copy share one mutex, so lines from
 * different threads never interleave.
 */
#include "Platform/Log/JournalLog.h"

#include <QDateTime>

#include <cstdio>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

namespace platform {

namespace {

// systemd sets JOURNAL_STREAM to "<device>:<inode>" of the stream it connected to the journal.
bool stderrIsJournal()
{
    // An unset JOURNAL_STREAM means standard error was not connected to the journal.
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    if (stream.isEmpty())
        return false;
    struct stat st {};
    if (fstat(fileno(stderr), &st) != 0)
        return false;
    // Built as decimal "device:inode" and compared byte for byte. For example, device 64769 and
    // inode 12345 give "64769:12345".
    const QByteArray mine = QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino));
    return stream == mine;
}

} // namespace

JournalLog::JournalLog(QString identifier, QByteArray fieldPrefix)
    : m_identifier(identifier.toUtf8()), m_subsystemField(fieldPrefix + "_SUBSYSTEM="),
      m_categoryField(fieldPrefix + "_CATEGORY="), m_stderrIsJournal(stderrIsJournal())
{
}

void JournalLog::write(const QString &subsystem, const QString &category, LogLevel level,
                       const QString &message)
{
    const QByteArray text = message.toUtf8();
    const QByteArray subsystemField = m_subsystemField + subsystem.toUtf8();
    const QByteArray categoryField = m_categoryField + category.toUtf8();
    // Each argument is a printf-style field, and nullptr ends the list. The custom fields go
    // through "%s" because their names were fixed at construction: prefix "HOST" and subsystem
    // "capture" give "HOST_SUBSYSTEM=capture". Error maps to LOG_ERR and every other level to
    // LOG_INFO.
    sd_journal_send("MESSAGE=%s", text.constData(),
                    "PRIORITY=%i", level == LogLevel::Error ? LOG_ERR : LOG_INFO,
                    "SYSLOG_IDENTIFIER=%s", m_identifier.constData(),
                    "%s", subsystemField.constData(),
                    "%s", categoryField.constData(),
                    nullptr);
    if (!m_stderrIsJournal) {
        // The copy adds a UTC ISO timestamp with milliseconds, and the "error: " marker only for
        // errors.
        toStderr(QStringLiteral("%1 [%2:%3] %4%5")
                     .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs), subsystem,
                          category, level == LogLevel::Error ? QStringLiteral("error: ") : QString(),
                          message));
    }
}

void JournalLog::systemLine(const QString &line)
{
    const QByteArray text = line.toUtf8();
    sd_journal_send("MESSAGE=%s", text.constData(), "PRIORITY=%i", LOG_NOTICE,
                    "SYSLOG_IDENTIFIER=%s", m_identifier.constData(), nullptr);
    if (!m_stderrIsJournal)
        toStderr(line);
}

void JournalLog::standardOutput(const QString &line)
{
    const std::lock_guard lock(m_streamMutex);
    // Flushed after each line so it leaves the buffer at once, even when stdout is a fully
    // buffered pipe.
    std::fputs(line.toUtf8().append('\n').constData(), stdout);
    std::fflush(stdout);
}

void JournalLog::toStderr(const QString &line)
{
    const std::lock_guard lock(m_streamMutex);
    std::fputs(line.toUtf8().append('\n').constData(), stderr);
}

} // namespace platform
