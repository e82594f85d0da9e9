#pragma once

#include <functional>
#include <optional>

namespace vono {

// The onboarding guide's steps, in order.
enum class OnboardingStep { signIn = 0, permissions = 1, ready = 2 };

// The onboarding window as the delegate drives it, without knowing widgets: the UI makes it
// (UI/OnboardingWindowController.h); the delegate keeps the rules (when it may close, what
// closing and finishing change). At most one window; none until create(). Main thread only.
class OnboardingWindow {
public:
    struct Callbacks {
        // The guide's Finish.
        std::function<void()> finished;
        // Asked before a close the user started; false keeps the window open.
        std::function<bool()> shouldClose;
        // The window is closing, by the user or by finish().
        std::function<void()> closing;
    };

    virtual ~OnboardingWindow() = default;

    virtual bool exists() const = 0;
    virtual bool isVisible() const = 0;
    // Makes the window, at `initialStep` (none: where the guide starts), with a close button
    // when `closable`, centred on the pointer's screen; not shown yet.
    virtual void create(std::optional<OnboardingStep> initialStep, bool closable, Callbacks callbacks) = 0;
    virtual void recenterOnPointerScreen() = 0;
    // Shows, raises and activates it.
    virtual void bringToFront() = 0;
    virtual void raise() = 0;
    // Empties the window's application menu.
    virtual void clearMenu() = 0;
    // Closes it without asking and frees it once control is back in the event loop (the guide's
    // Finish button may still be on the stack); create() may make a new one at once.
    virtual void finish() = 0;
};

} // namespace vono
