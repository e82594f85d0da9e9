#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <chrono>

namespace platform {

struct ProcessOutcome {
    enum class Kind { FailedToStart, Finished, StillRunning };
    Kind kind = Kind::FailedToStart;
    int exitCode = -1; // -1 after a crash
    QByteArray standardOutput;
};

// Runs a short helper program without blocking the main thread and without waiting longer than
// `limit`. At the limit the program is killed, or, with `killAtLimit` false, left to finish on
// its own (it cleans up after itself). Main thread.
QCoro::Task<ProcessOutcome> runProcess(QString program, QStringList arguments,
                                       std::chrono::milliseconds limit, bool killAtLimit);

} // namespace platform
