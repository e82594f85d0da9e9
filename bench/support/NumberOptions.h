#pragma once

// Whole-number options of a benchmark's command line ("--seconds 20"), for the benchmarks' own
// parsers. Header only: bench/support has no target of its own.
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <vector>

struct NumberOption {
    const char *name;
    const char *what;
    int value; // the default
};

// Adds the options to `parser`; the list to hand to numberValues() after parser.process().
inline QList<QCommandLineOption> addNumberOptions(QCommandLineParser &parser, std::initializer_list<NumberOption> numbers)
{
    QList<QCommandLineOption> options;
    for (const NumberOption &number : numbers) {
        options.append(QCommandLineOption(QString::fromLatin1(number.name), QString::fromLatin1(number.what),
                                          QStringLiteral("n"), QString::number(number.value)));
    }
    parser.addOptions(options);
    return options;
}

// The values in the order the options were added; none, after saying which, when one is not a
// whole number.
inline std::optional<std::vector<int>> numberValues(const QCommandLineParser &parser,
                                                    const QList<QCommandLineOption> &options)
{
    std::vector<int> values;
    for (const QCommandLineOption &option : options) {
        bool ok = false;
        values.push_back(parser.value(option).toInt(&ok));
        if (!ok) {
            std::fprintf(stderr, "--%s: not a number\n", qPrintable(option.names().first()));
            return std::nullopt;
        }
    }
    return values;
}
