#pragma once

// Shared by the libFuzzer targets: the Qt application they run in, and the split of one input
// into the messages a remote party would send, one per line.

#include <QByteArray>
#include <QCoreApplication>
#include <QList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

// The application that the event loops and timers need; made once, Qt's own messages silenced
// (a fuzzer would spend its time printing warnings about the garbage it sends).
inline void initialise()
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
}

inline QByteArray bytes(const std::uint8_t *data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// One message a line: the JSON a remote party sends never needs a raw line break.
inline QList<QByteArray> lines(const std::uint8_t *data, std::size_t size)
{
    return bytes(data, size).split('\n');
}

// The first line, and everything after it.
inline std::pair<QByteArray, QByteArray> headAndRest(const QByteArray &input)
{
    const qsizetype newline = input.indexOf('\n');
    if (newline < 0)
        return {input, {}};
    return {input.left(newline), input.mid(newline + 1)};
}

} // namespace fuzz

// A promise the code under test makes, checked on every input: breaking it aborts, so libFuzzer
// keeps the input as a finding, as it does for a crash.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)
