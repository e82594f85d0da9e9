#pragma once

#include <QString>

namespace platform {

enum class LogLevel { Info, Error };

// Where the host's diagnostics go. Implementations are safe to call from any thread: capture
// diagnostics are written from the capture queue.
class Log {
public:
    virtual ~Log() = default;

    // The unified log: one message under a subsystem (the application's identifier) and a
    // category ("screen-capture", "webrtc-stats", ...).
    virtual void write(const QString &subsystem, const QString &category, LogLevel level,
                       const QString &message) = 0;
    // A plain system-log line, written as given (callers carry their own prefix).
    virtual void systemLine(const QString &line) = 0;
    // One line on standard output.
    virtual void standardOutput(const QString &line) = 0;
};

// A Log bound to one subsystem and category, the way services hold it. The Log must outlive it.
class Logger {
public:
    Logger(Log &log, QString subsystem, QString category)
        : m_log(&log), m_subsystem(std::move(subsystem)), m_category(std::move(category))
    {
    }

    void info(const QString &message) const { m_log->write(m_subsystem, m_category, LogLevel::Info, message); }
    void error(const QString &message) const { m_log->write(m_subsystem, m_category, LogLevel::Error, message); }

    const QString &category() const { return m_category; }

private:
    Log *m_log;
    QString m_subsystem;
    QString m_category;
};

} // namespace platform
