#include "Platform/Desktop/XdgUrlOpener.h"

#include "Platform/Desktop/ProcessRunner.h"

namespace platform {

XdgUrlOpener::XdgUrlOpener(QString program) : m_program(std::move(program)) {}

QCoro::Task<bool> XdgUrlOpener::open(QUrl url)
{
    if (!url.isValid() || url.scheme().isEmpty())
        co_return false;
    // Not braced inside the co_await: GCC 12 rejects that ("array used as initializer").
    QStringList arguments{url.toString(QUrl::FullyEncoded)};
    const ProcessOutcome outcome =
        co_await runProcess(m_program, std::move(arguments), std::chrono::seconds(10), false);
    switch (outcome.kind) {
    case ProcessOutcome::Kind::Finished:
        co_return outcome.exitCode == 0;
    case ProcessOutcome::Kind::StillRunning:
        co_return true; // a handler is busy with it
    case ProcessOutcome::Kind::FailedToStart:
        break;
    }
    co_return false;
}

} // namespace platform
