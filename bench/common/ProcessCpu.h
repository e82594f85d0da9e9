#pragma once

#include <QString>

#include <map>
#include <vector>

// CPU time from /proc: of this process (every thread; a browser it started is another process
// and is not counted) and of each of its threads by name, so a report can say where the time
// went; and of another process with everything it started (a browser and its helpers). A share
// of a core is the difference of two samples over the wall time between them, never a per-frame
// cost times a frame rate.
class ProcessCpu {
public:
    struct Sample {
        double processSeconds = 0;
        std::map<int, std::pair<QString, double>> threads; // tid -> (name, seconds)
    };
    struct ThreadShare {
        QString name;
        int threads = 0;
        double seconds = 0;
    };

    static Sample take();
    // Seconds used between two samples, per thread name, largest first. Threads that ended in
    // between are missing from it; those that started count from zero.
    static std::vector<ThreadShare> byThreadName(const Sample &from, const Sample &to);

    // User and system seconds of process `pid` and of every living process descended from it
    // (children that ended are not counted: take both samples while they run). Zero when `pid`
    // is gone.
    static double treeSeconds(qint64 pid);
};
