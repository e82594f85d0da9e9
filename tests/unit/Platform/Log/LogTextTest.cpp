/*
 * Checks loggableText, which escapes control and line-breaking characters and cuts long text while
 * reporting its full length, and LogRateLimiter, which lets a fixed number of lines per kind
 * through in each time window and reports the rest as one suppressed count. The limiter reads time
 * only from the FakeClock, so windows are crossed by advancing it, and what it writes is read back
 * from the CapturingLog.
 */
#include "Platform/Clock/FakeClock.h"
#include "Platform/Log/CapturingLog.h"
#include "Platform/Log/LogText.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(LoggableText, OrdinaryTextIsKeptAndWhatCouldForgeALineIsEscaped)
{
    // Each case pairs raw text with its exact logged form; on failure the raw input is streamed,
    // so the failing case names itself.
    struct Case {
        QString in;
        QString out;
    };
    const Case cases[] = {
        {QStringLiteral("relay 401: {\"error\":\"token expired\"}"), QStringLiteral("relay 401: {\"error\":\"token expired\"}")},
        {QStringLiteral("Grüße, 日本, \U0001F600 and a \\ backslash"), QStringLiteral("Grüße, 日本, \U0001F600 and a \\ backslash")},
        {QStringLiteral("bad\n2026-01-01 [host] error: forged"), QStringLiteral("bad\\n2026-01-01 [host] error: forged")},
        {QStringLiteral("a\r\nb\tc"), QStringLiteral("a\\r\\nb\\tc")},
        {QStringLiteral("\x1b[31mred\x7f"), QStringLiteral("\\x1b[31mred\\x7f")},
        {QString(QChar(0)) + QStringLiteral("nul"), QStringLiteral("\\x00nul")},
        {QStringLiteral("next\u0085line\u2028sep\u202eevil\u2066"), QStringLiteral("next\\x85line\\u2028sep\\u202eevil\\u2066")},
        {QString(QChar(0xd800)) + QStringLiteral("lone"), QStringLiteral("\uFFFDlone")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(loggableText(c.in), c.out) << qPrintable(c.in);
}

TEST(LoggableText, LongTextIsCutAndTheRestCounted)
{
    // The default limit is 300: exactly 300 characters pass whole, and 301 keep the first 300
    // followed by an ellipsis and the input's full length.
    EXPECT_EQ(loggableText(QString(300, u'a')), QString(300, u'a'));
    EXPECT_EQ(loggableText(QString(301, u'a')), QString(300, u'a') + QStringLiteral("\u2026 (301 characters in all)"));
    // The limit counts the escaped result; an escape or a surrogate pair is never split.
    EXPECT_EQ(loggableText(QStringLiteral("abc\n"), 4), QStringLiteral("abc\u2026 (4 characters in all)"));
    // "ab" plus the emoji is 4 UTF-16 units; keeping it under a limit of 3 would split the pair,
    // so only "ab" stays and the total still reads 4.
    EXPECT_EQ(loggableText(QStringLiteral("ab\U0001F600"), 3), QStringLiteral("ab\u2026 (4 characters in all)"));

    // The byte-array form counts bytes: 1 << 20 is 1048576, reported as bytes in all, while the
    // kept part is still 300 characters.
    const QByteArray megabyte(1 << 20, 'x');
    const QString cut = loggableText(megabyte);
    EXPECT_EQ(cut, QString(300, u'x') + QStringLiteral("\u2026 (1048576 bytes in all)"));
    // Bytes are escaped the same way as text.
    EXPECT_EQ(loggableText(QByteArray("line\none")), QStringLiteral("line\\none"));
}

TEST(LogRateLimiter, EachKindGetsItsLinesPerWindowThenOneCount)
{
    // Two lines per kind in each 10-second window; kinds are keyed by the tag ("control",
    // "signalling"), not by level or text.
    FakeClock clock;
    CapturingLog log;
    const Logger logger(log, QStringLiteral("host"), QStringLiteral("session"));
    LogRateLimiter limiter(clock, 2, std::chrono::seconds(10));
    const auto lines = [&log] { return log.messages(CapturingLog::Kind::Unified); };

    // Five control errors in one window: the first two are written and three are counted, while
    // the signalling line draws on its own allowance.
    for (int i = 1; i <= 5; ++i)
        limiter.write(logger, LogLevel::Error, QStringLiteral("control"), QStringLiteral("bad %1").arg(i));
    limiter.write(logger, LogLevel::Info, QStringLiteral("signalling"), QStringLiteral("odd"));
    EXPECT_EQ(lines(), (QStringList{"bad 1", "bad 2", "odd"}));

    // At 9 seconds the window is still open, so bad 6 is counted too, making four.
    clock.advance(std::chrono::seconds(9));
    limiter.write(logger, LogLevel::Error, QStringLiteral("control"), QStringLiteral("bad 6"));
    EXPECT_EQ(lines().size(), 3);

    // At 10 seconds a new window starts: the count of 4 is written first, then bad 7 as the first
    // line of the new allowance.
    clock.advance(std::chrono::seconds(1));
    limiter.write(logger, LogLevel::Error, QStringLiteral("control"), QStringLiteral("bad 7"));
    EXPECT_EQ(lines().mid(3), (QStringList{"Suppressed 4 similar control lines", "bad 7"}));
    EXPECT_EQ(log.records()[0].level, LogLevel::Error);

    // bad 8 is the second line of the new window and passes, bad 9 is counted, and flush writes
    // that count at once; the second flush writes nothing because the count was cleared.
    limiter.write(logger, LogLevel::Error, QStringLiteral("control"), QStringLiteral("bad 8"));
    limiter.write(logger, LogLevel::Error, QStringLiteral("control"), QStringLiteral("bad 9"));
    limiter.flush(logger);
    limiter.flush(logger);
    EXPECT_EQ(lines().mid(5), (QStringList{"bad 8", "Suppressed 1 similar control lines"}));
}
