#include "Platform/OAuth/XdgBrowserLauncher.h"

#include "Platform/Core/OwnSession.h"

#include <QProcess>
#include <QStandardPaths>
#include <qcoro/qcoroprocess.h>

#include <memory>

namespace platform {

namespace {

Error launcherError(int code, QString description)
{
    return Error{QString::fromLatin1(BrowserLauncherErrorDomain), code, std::move(description)};
}

} // namespace

XdgBrowserLauncher::XdgBrowserLauncher(QString program, std::chrono::milliseconds patience)
    : m_program(std::move(program)), m_patience(patience)
{
}

QCoro::Task<Expected<void, Error>> XdgBrowserLauncher::open(QUrl url)
{
    // Only web pages: a URL with another scheme could start any handler on the desktop.
    if (!url.isValid() || (url.scheme() != u"https" && url.scheme() != u"http"))
        co_return Unexpected{launcherError(browser_launcher_error::Failed, QStringLiteral("not a web address"))};
    // Looked up first: a program that cannot start would keep the start awaiting until its own
    // time-out.
    const QString program = QStandardPaths::findExecutable(m_program);
    if (program.isEmpty())
        co_return Unexpected{launcherError(browser_launcher_error::CannotStart, u"Could not find " + m_program)};
    const int patience = int(m_patience.count());
    auto process = std::make_unique<QProcess>();
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // The browser it starts is the user's, and stays when we are stopped.
    startInOwnSession(*process);
    // A braced list inside co_await trips GCC 12 ("array used as initializer").
    const QStringList arguments{url.toString(QUrl::FullyEncoded)};
    // Named before they are tested: with GCC 12 a task awaited inside an if condition leaks.
    const bool started = co_await qCoro(process.get()).start(program, arguments);
    if (!started)
        co_return Unexpected{launcherError(browser_launcher_error::CannotStart, u"Could not start " + program)};
    const bool finished = co_await qCoro(process.get()).waitForFinished(patience);
    if (!finished) {
        QProcess *running = process.release();
        QObject::connect(running, &QProcess::finished, running, &QObject::deleteLater);
        co_return {};
    }
    if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0)
        co_return Unexpected{launcherError(browser_launcher_error::Failed,
                                           QStringLiteral("%1 exited with status %2").arg(program).arg(process->exitCode()))};
    co_return {};
}

} // namespace platform
