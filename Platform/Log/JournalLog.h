#pragma once

#include "Platform/Log/Log.h"

#include <mutex>

namespace platform {

// Production log: every record goes to the systemd journal with its subsystem and category as
// fields, and to standard error, unless standard error already is the journal (a service
// started by systemd), where the copy would only duplicate it. The application names itself
// (SYSLOG_IDENTIFIER) and its fields (<fieldPrefix>_SUBSYSTEM, <fieldPrefix>_CATEGORY), which
// people filter the journal by.
class JournalLog final : public Log {
public:
    explicit JournalLog(QString identifier = QStringLiteral("host"), QByteArray fieldPrefix = "HOST");

    void write(const QString &subsystem, const QString &category, LogLevel level,
               const QString &message) override;
    void systemLine(const QString &line) override;
    void standardOutput(const QString &line) override;

private:
    void toStderr(const QString &line);

    QByteArray m_identifier;
    QByteArray m_subsystemField;
    QByteArray m_categoryField;
    bool m_stderrIsJournal;
    std::mutex m_streamMutex; // whole lines on the standard streams, never interleaved
};

} // namespace platform
