/*
 * Reads CPU seconds from Linux /proc stat files, with one parser shared by three static queries.
 * take() records this process's total and each thread's name and seconds. byThreadName() subtracts
 * two such samples thread by thread and groups the results by name. treeSeconds() reads every
 * process's parent and time and adds up those whose chain of parents reaches the given pid.
 */
#include "ProcessCpu.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

#include <algorithm>

namespace {

// Fields parsed from one stat file: the text between the parentheses, the parent pid, and user
// plus system time in seconds.
struct Stat {
    QString name;
    qint64 parent = 0;
    double cpuSeconds = 0;
};

// /proc/<pid>/stat and /proc/<pid>/task/<tid>/stat: "pid (name) state ppid ..." with utime and
// stime the 12th and 13th fields after the closing parenthesis (the name itself may hold spaces
// and parentheses).
bool readStat(const QString &path, Stat &stat)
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
    stat.name = QString::fromUtf8(text.mid(open + 1, close - open - 1));
    // Starting two bytes after ')' skips ") ", so fields[0] is the state, fields[1] the parent
    // pid, and fields[11] and fields[12] utime and stime.
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (fields.size() < 13) {
        return false;
    }
    stat.parent = fields[1].toLongLong();
    const double ticks = double(fields[11].toLongLong() + fields[12].toLongLong());
    // Converts clock ticks to seconds: 250 ticks at 100 ticks per second gives 2.5 s.
    stat.cpuSeconds = ticks / double(sysconf(_SC_CLK_TCK));
    return true;
}

} // namespace

ProcessCpu::Sample ProcessCpu::take()
{
    Sample sample;
    Stat self;
    if (readStat(QStringLiteral("/proc/self/stat"), self)) {
        sample.processSeconds = self.cpuSeconds;
    }
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        Stat thread;
        if (readStat(tasks.filePath(tid + QStringLiteral("/stat")), thread)) {
            // The key is the task directory's name read as a number.
            sample.threads[tid.toInt()] = {thread.name, thread.cpuSeconds};
        }
    }
    return sample;
}

std::vector<ProcessCpu::ThreadShare> ProcessCpu::byThreadName(const Sample &from, const Sample &to)
{
    std::map<QString, ThreadShare> byName;
    for (const auto &[tid, thread] : to.threads) {
        const auto before = from.threads.find(tid);
        // A tid that is missing from `from`, or now has another name, counts from zero.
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
    // Sorts the largest share first.
    std::sort(shares.begin(), shares.end(), [](const ThreadShare &a, const ThreadShare &b) { return a.seconds > b.seconds; });
    return shares;
}

double ProcessCpu::treeSeconds(qint64 pid)
{
    std::map<qint64, Stat> processes;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 id = entry.toLongLong(&number);
        Stat stat;
        if (number && readStat(proc.filePath(entry + QStringLiteral("/stat")), stat)) {
            processes[id] = stat;
        }
    }
    double seconds = 0;
    for (const auto &[id, stat] : processes) {
        // Walks up to the first process or to `pid`; pid 1 and 0 end every chain.
        for (qint64 at = id; at > 1;) {
            if (at == pid) {
                // Adds the time of process `id` itself, once, when `pid` is `id` or one of its
                // ancestors.
                seconds += stat.cpuSeconds;
                break;
            }
            const auto up = processes.find(at);
            // A parent that was not read ends the walk.
            at = up == processes.end() ? 0 : up->second.parent;
        }
    }
    return seconds;
}
