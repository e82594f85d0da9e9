#pragma once

#include "Platform/Clock/Clock.h"
#include "Platform/Log/Log.h"

#include <QHash>
#include <QString>
#include <QStringView>

namespace platform {

// How much of a text from elsewhere a log line or a message shown to the user carries.
inline constexpr qsizetype RemoteTextLimit = 300;

// Text that came from another party (a server's error body, a viewer's message, a close
// reason), made safe to put into a log line or an error description: line breaks, tabs and
// other control characters (also Unicode line separators and direction overrides) are written
// as escapes ("\n", "\x1b", "\u2028"), a broken surrogate becomes U+FFFD, and past `limit`
// characters of the result the rest is cut and counted. Ordinary text comes back unchanged, so
// no one can forge a log line with it or fill the journal.
QString loggableText(QStringView text, qsizetype limit = RemoteTextLimit);
QString loggableText(const QByteArray &utf8, qsizetype limit = RemoteTextLimit);

// Lets at most `linesPerWindow` lines of each kind into the log per `window` of the clock's
// time; the rest are counted, and the count is written as one line before the next line of
// that kind that gets through, or by flush(). For lines a remote party can cause at will, such
// as a malformed message repeated. Main thread only, like the Clock.
class LogRateLimiter {
public:
    LogRateLimiter(const Clock &clock, int linesPerWindow = 5, Clock::Duration window = std::chrono::seconds(10));

    // Writes `message` under `kind` unless that kind used up its lines in the current window.
    void write(const Logger &logger, LogLevel level, const QString &kind, const QString &message);
    // Writes the count of every kind's suppressed lines, if any, and starts afresh.
    void flush(const Logger &logger);

private:
    struct Window {
        Clock::TimePoint start{};
        int written = 0;
        qint64 suppressed = 0;
    };
    static void writeSuppressed(const Logger &logger, const QString &kind, qint64 count);

    const Clock &m_clock;
    int m_linesPerWindow;
    Clock::Duration m_window;
    QHash<QString, Window> m_windows;
};

} // namespace platform
