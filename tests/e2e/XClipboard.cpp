/*
 * Runs the xclip tool as a separate X client. text() reads the CLIPBOARD once as UTF-8, and Owner
 * keeps an xclip process holding given text until it is destroyed.
 */
#include "XClipboard.h"

#include "Waiting.h"

namespace x_clipboard {

std::optional<QString> text()
{
    QProcess process;
    process.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o"),
                                            QStringLiteral("-t"), QStringLiteral("UTF8_STRING")});
    // Polling with the event loop running lets this process answer the request if it owns the
    // selection. After 10 seconds the reader is killed and reaped.
    if (!test_wait::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 10'000)) {
        process.kill();
        process.waitForFinished(5'000);
        return std::nullopt;
    }
    // A crash or nonzero exit yields none instead of an empty string.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

Owner::Owner(const QString &text)
{
    m_process.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                              QStringLiteral("-t"), QStringLiteral("UTF8_STRING"),
                                              QStringLiteral("-quiet")});
    if (m_process.waitForStarted(10'000)) {
        m_process.write(text.toUtf8());
        // Closing stdin marks the end of the text so xclip can take the selection with it.
        m_process.closeWriteChannel();
    }
}

Owner::~Owner()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5'000);
    }
}

} // namespace x_clipboard
