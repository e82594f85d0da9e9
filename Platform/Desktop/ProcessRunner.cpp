/*
 * Starts a helper with no input and discarded error output and reports its end as one
 * ProcessOutcome through a shared Completion. The finished, failed-to-start and limit handlers can
 * each complete it. The process frees itself with deleteLater.
 */
#include "Platform/Desktop/ProcessRunner.h"

#include "Platform/Core/Completion.h"
#include "Platform/Core/OwnSession.h"

#include <QProcess>
#include <QTimer>

#include <memory>

namespace platform {

QCoro::Task<ProcessOutcome> runProcess(QString program, QStringList arguments,
                                       std::chrono::milliseconds limit, bool killAtLimit)
{
    using completion::Resume;
    // Every handler holds a copy, so a late handler never completes a freed object.
    auto completion = std::make_shared<completion::Completion<ProcessOutcome>>();
    // Owns itself: deleted once it has ended or failed to start, also after we stopped waiting.
    auto *process = new QProcess;
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // What it starts (the desktop's file manager, say) outlives it and is the user's.
    startInOwnSession(*process);
    QObject::connect(process, &QProcess::finished, process,
                     [process, completion](int code, QProcess::ExitStatus status) {
                         // A crash gives exit code -1; standard output is read only here, so other
                         // outcomes carry none.
                         completion->complete({ProcessOutcome::Kind::Finished,
                                               status == QProcess::NormalExit ? code : -1,
                                               process->readAllStandardOutput()},
                                              Resume::Posted);
                         process->deleteLater();
                     });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, completion](QProcess::ProcessError error) {
                         // Only a failure to start ends here: it is followed by no finished(), so
                         // the process is freed here.
                         if (error != QProcess::FailedToStart)
                             return;
                         // {} is the default outcome: Kind::FailedToStart with exit code -1.
                         completion->complete({}, Resume::Posted);
                         process->deleteLater();
                     });
    // Parented to the process, so it is deleted with it and cannot fire afterwards.
    auto *timer = new QTimer(process);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, process, [process, completion, killAtLimit] {
        completion->complete({ProcessOutcome::Kind::StillRunning, -1, {}}, Resume::Posted);
        if (killAtLimit)
            process->kill(); // finished() follows and deletes it
    });
    timer->start(limit);
    // Started after every connection is made, so a failure to start reaches its handler.
    process->start(program, arguments);
    co_return co_await completion->wait();
}

} // namespace platform
