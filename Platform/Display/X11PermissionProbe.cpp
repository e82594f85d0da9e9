#include "Platform/Display/X11PermissionProbe.h"

#include "Platform/Desktop/InstallLocation.h"
#include "Platform/Desktop/ProcessRunner.h"
#include "Platform/Display/XcbConnection.h"
#include "Platform/Display/XcbInputPoster.h"
#include "Platform/Display/XcbScreenGrabber.h"

#include <QCoreApplication>
#include <QPointer>

namespace platform {

X11PermissionProbe::X11PermissionProbe(QString pactl) : m_pactl(std::move(pactl)) {}

bool X11PermissionProbe::canPostInput()
{
    return XcbInputPoster::isAvailable();
}

bool X11PermissionProbe::canCaptureScreen()
{
    auto session = connectXcb();
    if (!session)
        return false;
    auto grabber = XcbScreenGrabber::create(*session);
    return grabber && (*grabber)->grab(QRect(0, 0, 1, 1)).hasValue();
}

bool X11PermissionProbe::hasAudioSource()
{
    if (!m_checking)
        checkAudioSource();
    return m_audio;
}

QCoro::Task<bool> X11PermissionProbe::checkAudioSource()
{
    QPointer<X11PermissionProbe> self(this);
    m_checking = true;
    // A sound server that hangs must not keep the flag stale forever: give up after 3 s.
    // Not braced inside the co_await: GCC 12 rejects that ("array used as initializer").
    QStringList arguments{QStringLiteral("list"), QStringLiteral("short"),
                          QStringLiteral("sources")};
    const ProcessOutcome outcome =
        co_await runProcess(m_pactl, std::move(arguments), std::chrono::seconds(3), true);
    const bool found = outcome.kind == ProcessOutcome::Kind::Finished && outcome.exitCode == 0 &&
                       listsCaptureSource(outcome.standardOutput);
    if (!self)
        co_return found;
    m_checking = false;
    m_audio = found;
    co_return found;
}

bool X11PermissionProbe::listsCaptureSource(const QByteArray &output)
{
    for (const QByteArray &line : output.split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() >= 2 && !fields[1].endsWith(".monitor"))
            return true;
    }
    return false;
}

bool X11PermissionProbe::isTranslocated()
{
    return installLocationOf(QCoreApplication::applicationFilePath()) != InstallLocation::permanent;
}

} // namespace platform
