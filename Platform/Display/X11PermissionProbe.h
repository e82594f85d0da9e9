#pragma once

#include "Platform/Display/PermissionProbe.h"

#include <QObject>

#include <optional>

namespace platform {

// Probes over a fresh X connection each time (a poll a second costs about a millisecond), and
// asks PulseAudio (or PipeWire's PulseAudio server) for sources with `pactl list short sources`,
// never waiting for it on the main thread.
class X11PermissionProbe final : public QObject, public PermissionProbe {
public:
    explicit X11PermissionProbe(QString pactl = QStringLiteral("pactl"));

    bool canPostInput() override;
    bool canCaptureScreen() override;
    bool hasAudioSource() override;
    QCoro::Task<bool> checkAudioSource() override;
    bool isTranslocated() override;

    // A look started by hasAudioSource() is still running.
    bool isCheckingAudio() const { return m_checking; }

    // Lines of `pactl list short sources` name capture sources; monitors of outputs
    // ("*.monitor") only replay what the host plays, so they do not count.
    static bool listsCaptureSource(const QByteArray &pactlOutput);

private:
    QString m_pactl;
    bool m_audio = false;
    bool m_checking = false;
};

} // namespace platform
