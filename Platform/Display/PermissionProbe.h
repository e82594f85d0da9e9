#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>

namespace platform {

// What the host may do on this desktop. X11 asks no one's permission; these say whether the
// thing can actually be done. Main thread; none of them blocks for long.
class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;

    // Input can be posted: XTest is offered and answers.
    virtual bool canPostInput() = 0;
    // The display can be captured: a one-pixel grab works.
    virtual bool canCaptureScreen() = 0;
    // An audio capture source exists, as last found; the first ask starts following the
    // sound server, whose changes then reach the change handler.
    virtual bool hasAudioSource() = 0;
    // Looks now and completes with the answer (the microphone request's refresh).
    virtual QCoro::Task<bool> checkAudioSource() = 0;
    // Runs from a place updates cannot replace or that goes away (installLocationOf the
    // executable is not permanent).
    virtual bool isOutsidePermanentInstall() = 0;

    // Called on the main thread when an answer may have changed without anyone asking (the
    // sound server said so). One handler; an empty one removes it.
    void setChangeHandler(std::function<void()> handler) { m_changed = std::move(handler); }

protected:
    void notifyChanged()
    {
        if (m_changed)
            m_changed();
    }

private:
    std::function<void()> m_changed;
};

} // namespace platform
