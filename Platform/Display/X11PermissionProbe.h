#pragma once

#include "Platform/Display/PermissionProbe.h"
#include "Platform/Display/PulseSourceWatcher.h"
#include "Platform/Display/XcbConnection.h"

#include <QObject>

#include <chrono>
#include <optional>

namespace platform {

// Probes over one X connection kept for its life (made again when it breaks), and follows the
// sound server's sources through its events (PulseSourceWatcher), so asking costs two X round
// trips and no process. Main thread only.
class X11PermissionProbe final : public QObject, public PermissionProbe {
public:
    // `soundServerRetry`: how soon a missing or lost sound server is looked for again.
    explicit X11PermissionProbe(std::chrono::milliseconds soundServerRetry = std::chrono::seconds(5));

    bool canPostInput() override;
    bool canCaptureScreen() override;
    bool hasAudioSource() override;
    QCoro::Task<bool> checkAudioSource() override;
    bool isOutsidePermanentInstall() override;

    // Subscribed to the sound server's source events.
    bool isWatchingAudio() const { return m_audio.isWatching(); }

private:
    // The kept connection, or none when the X server cannot be reached now.
    const XcbSession *session();

    std::optional<XcbSession> m_session;
    bool m_rootGrabbable = false; // the root window's pixels are in a format we capture
    PulseSourceWatcher m_audio;
};

} // namespace platform
