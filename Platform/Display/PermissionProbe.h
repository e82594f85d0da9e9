#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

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
    // An audio capture source exists, as last found; asking also starts a new look in the
    // background when none is running, so a poll sees changes one poll later.
    virtual bool hasAudioSource() = 0;
    // Looks now and completes with the answer (the microphone request's refresh).
    virtual QCoro::Task<bool> checkAudioSource() = 0;
    // Runs from a place updates cannot replace or that goes away (installLocationOf the
    // executable is not permanent).
    virtual bool isTranslocated() = 0;
};

} // namespace platform
