#pragma once

// The machine's load average over 1, 5 and 15 minutes as the kernel prints it ("4.12 3.80 2.95"):
// benchmarks on shared machines print it beside their figures.
#include <QFile>
#include <QString>

inline QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}
