#pragma once

#include <QtGlobal>

#include <vector>

namespace platform {

// CGEventFlags bits the viewer sets on key events.
namespace event_flag {
inline constexpr quint64 AlphaShift = 0x00010000; // Caps Lock is on
inline constexpr quint64 Shift = 0x00020000;
inline constexpr quint64 Control = 0x00040000;
inline constexpr quint64 Alternate = 0x00080000; // Option
inline constexpr quint64 Command = 0x00100000;
inline constexpr quint64 NumericPad = 0x00200000;
inline constexpr quint64 SecondaryFn = 0x00800000;
// Device-dependent bits: which side's key is down.
inline constexpr quint64 LeftControlKey = 0x0001;
inline constexpr quint64 LeftShiftKey = 0x0002;
inline constexpr quint64 RightShiftKey = 0x0004;
inline constexpr quint64 LeftCommandKey = 0x0008;
inline constexpr quint64 RightCommandKey = 0x0010;
inline constexpr quint64 LeftAlternateKey = 0x0020;
inline constexpr quint64 RightAlternateKey = 0x0040;
inline constexpr quint64 RightControlKey = 0x2000;
} // namespace event_flag

// The eight held modifier keys as macOS key codes. Caps Lock and Function are not among them:
// Caps Lock toggles rather than being held, and Function has no X counterpart.
std::vector<quint16> heldModifierKeyCodes();

// What to do around one key event so that the X server sees exactly the modifiers the event's
// flags name. `held` are the modifier keys (macOS codes) currently down on the server.
// Released ones go up before the key and down again after it; pressed ones the reverse, so
// what the viewer holds itself is the same afterwards.
struct ModifierPlan {
    std::vector<quint16> release;
    std::vector<quint16> press;
    bool operator==(const ModifierPlan &) const = default;
};
ModifierPlan planModifiers(const std::vector<quint16> &held, quint64 flags);

} // namespace platform
