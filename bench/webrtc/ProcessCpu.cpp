/*
 * Samples CPU time for the whole process, from getrusage user plus system, and for each thread,
 * from /proc/self/task/<tid>/stat, keyed by thread id. byThreadName turns two samples into
 * per-name totals of the time spent between them, busiest name first.
 */
#include "ProcessCpu.h"

#include <QDir>
#include <QFile>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace {

double seconds(const timeval &t)
{
    // For example, 2 s and 500000 µs make 2.5.
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// /proc/self/task/<tid>/stat: "tid (name) state ..." with utime and stime the 12th and 13th
// fields after the closing parenthesis (the name itself may hold spaces and parentheses).
bool readThread(const QString &path, QString &name, double &cpuSeconds)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray text = file.readAll();
    const qsizetype open = text.indexOf('(');
    const qsizetype close = text.lastIndexOf(')');
    if (open < 0 || close < open) {
        return false;
    }
    name = QString::fromUtf8(text.mid(open + 1, close - open - 1));
    // close + 2 skips ") " and starts at the state field. Indices 11 and 12 are then utime and
    // stime, in clock ticks.
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (fields.size() < 13) {
        return false;
    }
    // For example, 250 + 50 ticks at 100 ticks per second give 3.0 s.
    const double ticks = double(fields[11].toLongLong() + fields[12].toLongLong());
    cpuSeconds = ticks / double(sysconf(_SC_CLK_TCK));
    return true;
}

} // namespace

ProcessCpu::Sample ProcessCpu::take()
{
    Sample sample;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    sample.processSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QString name;
        double cpu = 0;
        // A thread that exits between the listing and the read fails readThread and is left out.
        if (readThread(tasks.filePath(tid + QStringLiteral("/stat")), name, cpu)) {
            sample.threads[tid.toInt()] = {name, cpu};
        }
    }
    return sample;
}

std::vector<ProcessCpu::ThreadShare> ProcessCpu::byThreadName(const Sample &from, const Sample &to)
{
    std::map<QString, ThreadShare> byName;
    for (const auto &[tid, thread] : to.threads) {
        const auto before = from.threads.find(tid);
        // A thread that is new since `from`, or a reused tid under another name, counts from zero.
        // A thread gone by `to` adds nothing.
        const double start = before != from.threads.end() && before->second.first == thread.first ? before->second.second : 0;
        ThreadShare &share = byName[thread.first];
        share.name = thread.first;
        ++share.threads;
        share.seconds += thread.second - start;
    }
    std::vector<ThreadShare> shares;
    for (auto &[name, share] : byName) {
        shares.push_back(share);
    }
    // Sorted by seconds, largest first. Equal names were already merged into one entry, with
    // `threads` counting them.
    std::sort(shares.begin(), shares.end(), [](const ThreadShare &a, const ThreadShare &b) { return a.seconds > b.seconds; });
    return shares;
}
