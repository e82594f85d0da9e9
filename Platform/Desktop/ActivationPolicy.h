#pragma once

#include <QList>

namespace platform {

// Whether the application shows itself among the user's running applications. The host
// normally lives in the system tray only; for a window the user must notice (an update
// dialog) it becomes a regular application for a while. Main thread only.
class ActivationPolicy {
public:
    enum class Policy { regular, accessory };

    // A window with this property set to true stays an ordinary window under either policy: one
    // that stands in for the tray where the desktop has none.
    static constexpr const char *KeepInTaskbarProperty = "platformKeepInTaskbar";

    virtual ~ActivationPolicy() = default;

    virtual Policy policy() const = 0;
    virtual void setPolicy(Policy policy) = 0;
    // Brings the application's windows to the front.
    virtual void activate(bool ignoringOtherApps) = 0;
};

// On X11 "accessory" means no taskbar entries: the application's top-level windows become
// Qt::Tool windows (_NET_WM_WINDOW_TYPE_UTILITY), which taskbars leave out; the tray icon stays.
// "regular" turns the windows it changed back into normal windows (one taskbar entry each) and
// raises the visible ones. Windows created later are left as their creator made them, so the
// application sets the policy again after showing a new main window. Dialogs, popups, windows
// that were tools of their own and windows that bypass the window manager (the tray icon's) are
// never touched. Over Qt Widgets: built in platform_desktop_widgets, for the windows' side only.
class QtActivationPolicy final : public ActivationPolicy {
public:
    explicit QtActivationPolicy(Policy initial = Policy::regular) : m_policy(initial) {}

    Policy policy() const override { return m_policy; }
    void setPolicy(Policy policy) override;
    // X11 has no "ignoring other applications": the window manager's focus-stealing rules
    // decide, so the flag changes nothing here.
    void activate(bool ignoringOtherApps) override;

private:
    Policy m_policy;
};

// Remembers the policy and records every call in order.
class FakeActivationPolicy final : public ActivationPolicy {
public:
    struct Call {
        enum class Kind { setPolicy, activate };
        Kind kind;
        Policy policy = Policy::regular; // setPolicy
        bool ignoringOtherApps = false;  // activate

        bool operator==(const Call &) const = default;
    };

    explicit FakeActivationPolicy(Policy initial = Policy::accessory) : m_policy(initial) {}

    Policy policy() const override { return m_policy; }
    void setPolicy(Policy policy) override
    {
        m_policy = policy;
        m_calls.append({Call::Kind::setPolicy, policy, false});
    }
    void activate(bool ignoringOtherApps) override
    {
        m_calls.append({Call::Kind::activate, Policy::regular, ignoringOtherApps});
    }

    const QList<Call> &calls() const { return m_calls; }
    void clearCalls() { m_calls.clear(); }

private:
    Policy m_policy;
    QList<Call> m_calls;
};

} // namespace platform
