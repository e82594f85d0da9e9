#pragma once

#include "Platform/Display/PermissionProbe.h"

namespace platform {

// Answers a test sets; counts how often each was asked.
class FakePermissionProbe final : public PermissionProbe {
public:
    bool input = false;
    bool screen = false;
    bool audio = false;
    bool outsidePermanentInstall = false;
    int inputChecks = 0;
    int screenChecks = 0;
    int audioChecks = 0;

    bool canPostInput() override { return ++inputChecks, input; }
    bool canCaptureScreen() override { return ++screenChecks, screen; }
    bool hasAudioSource() override { return ++audioChecks, audio; }
    QCoro::Task<bool> checkAudioSource() override
    {
        ++audioChecks;
        co_return audio;
    }
    bool isOutsidePermanentInstall() override { return outsidePermanentInstall; }

    // What a sound-server event does: tells the change handler.
    void announceChange() { notifyChanged(); }
};

} // namespace platform
