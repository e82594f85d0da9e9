#include "Platform/Log/LogText.h"

namespace platform {

namespace {

bool mustEscape(char32_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) // C0, DEL, C1 (NEL among them)
        || c == 0x2028 || c == 0x2029            // line and paragraph separators
        || (c >= 0x202a && c <= 0x202e)          // direction embeddings and overrides
        || (c >= 0x2066 && c <= 0x2069);         // direction isolates
}

QString escaped(char32_t c)
{
    switch (c) {
    case u'\n': return QStringLiteral("\\n");
    case u'\r': return QStringLiteral("\\r");
    case u'\t': return QStringLiteral("\\t");
    default: break;
    }
    if (c <= 0xff)
        return QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
    return QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
}

// The escaped text, up to `limit` characters of it, and how many units of `text` it took.
std::pair<QString, qsizetype> escapedPrefix(QStringView text, qsizetype limit)
{
    QString out;
    out.reserve(std::min(text.size(), limit) + 8);
    qsizetype i = 0;
    while (i < text.size() && out.size() < limit) {
        const QChar unit = text[i];
        QString piece;
        qsizetype width = 1;
        if (unit.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            piece = text.mid(i, 2).toString();
            width = 2;
        } else if (unit.isSurrogate()) {
            piece = QChar(QChar::ReplacementCharacter);
        } else if (mustEscape(unit.unicode())) {
            piece = escaped(unit.unicode());
        } else {
            piece = unit;
        }
        if (out.size() + piece.size() > limit)
            break;
        out += piece;
        i += width;
    }
    return {out, i};
}

} // namespace

QString loggableText(QStringView text, qsizetype limit)
{
    auto [out, used] = escapedPrefix(text, limit);
    if (used < text.size())
        out += QStringLiteral("\u2026 (%1 characters in all)").arg(text.size());
    return out;
}

QString loggableText(const QByteArray &utf8, qsizetype limit)
{
    // Decoding all of a megabyte to keep a few hundred characters is waste: a character takes
    // at most four bytes and its escape at most six characters, so this much is always enough.
    const qsizetype enough = limit * 4 + 4;
    if (utf8.size() <= enough)
        return loggableText(QString::fromUtf8(utf8), limit);
    auto [out, used] = escapedPrefix(QString::fromUtf8(utf8.left(enough)), limit);
    Q_UNUSED(used);
    return out + QStringLiteral("\u2026 (%1 bytes in all)").arg(utf8.size());
}

LogRateLimiter::LogRateLimiter(const Clock &clock, int linesPerWindow, Clock::Duration window)
    : m_clock(clock), m_linesPerWindow(linesPerWindow), m_window(window)
{
}

void LogRateLimiter::write(const Logger &logger, LogLevel level, const QString &kind, const QString &message)
{
    const Clock::TimePoint now = m_clock.now();
    Window &window = m_windows[kind];
    // A clock set back starts a new window too.
    if (window.written == 0 || now - window.start >= m_window || now < window.start) {
        if (window.suppressed > 0)
            writeSuppressed(logger, kind, window.suppressed);
        window = Window{now, 0, 0};
    }
    if (window.written >= m_linesPerWindow) {
        ++window.suppressed;
        return;
    }
    ++window.written;
    if (level == LogLevel::Error)
        logger.error(message);
    else
        logger.info(message);
}

void LogRateLimiter::flush(const Logger &logger)
{
    for (auto it = m_windows.cbegin(); it != m_windows.cend(); ++it) {
        if (it->suppressed > 0)
            writeSuppressed(logger, it.key(), it->suppressed);
    }
    m_windows.clear();
}

void LogRateLimiter::writeSuppressed(const Logger &logger, const QString &kind, qint64 count)
{
    logger.info(QStringLiteral("Suppressed %1 similar %2 lines").arg(count).arg(kind));
}

} // namespace platform
