/*
 * Computes which modifier keys to release and press around one key event so the X server holds
 * exactly what the event's CGEventFlags name. kGroups pairs each generic flag with its two keys
 * and side bits, and planModifiers compares `held` with the flags group by group.
 */
#include "Platform/Display/ModifierFlags.h"

#include "Platform/Display/MacKeyCodes.h"

#include <algorithm>
#include <array>

namespace platform {

namespace {

struct Group {
    quint64 flag;
    quint16 left;
    quint64 leftBit;
    quint16 right;
    quint64 rightBit;
};

// Group order (Shift, Control, Option, Command) sets the order of keys in both plan lists and in
// heldModifierKeyCodes.
constexpr std::array<Group, 4> kGroups{{
    {event_flag::Shift, mac_key::Shift, event_flag::LeftShiftKey, mac_key::RightShift,
     event_flag::RightShiftKey},
    {event_flag::Control, mac_key::Control, event_flag::LeftControlKey, mac_key::RightControl,
     event_flag::RightControlKey},
    {event_flag::Alternate, mac_key::Option, event_flag::LeftAlternateKey, mac_key::RightOption,
     event_flag::RightAlternateKey},
    {event_flag::Command, mac_key::Command, event_flag::LeftCommandKey, mac_key::RightCommand,
     event_flag::RightCommandKey},
}};

bool contains(const std::vector<quint16> &keys, quint16 key)
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

} // namespace

std::vector<quint16> heldModifierKeyCodes()
{
    std::vector<quint16> out;
    for (const Group &g : kGroups) {
        out.push_back(g.left);
        out.push_back(g.right);
    }
    return out;
}

ModifierPlan planModifiers(const std::vector<quint16> &held, quint64 flags)
{
    ModifierPlan plan;
    for (const Group &g : kGroups) {
        const bool leftHeld = contains(held, g.left);
        const bool rightHeld = contains(held, g.right);
        // The generic bit is checked first, so side bits without it still release both sides.
        if (!(flags & g.flag)) {
            if (leftHeld)
                plan.release.push_back(g.left);
            if (rightHeld)
                plan.release.push_back(g.right);
            continue;
        }
        // The side bits are optional; a mask with only the generic bit means the left key.
        const bool wantLeft = (flags & g.leftBit) != 0;
        const bool wantRight = (flags & g.rightBit) != 0;
        // Either side already down satisfies a generic-only flag, so a held right Control stays as
        // it is.
        if (!wantLeft && !wantRight) {
            if (!leftHeld && !rightHeld)
                plan.press.push_back(g.left);
            continue;
        }
        // Example: flags Shift|RightShiftKey with left Shift held gives release {Shift}, press
        // {RightShift}.
        if (wantLeft && !leftHeld)
            plan.press.push_back(g.left);
        if (!wantLeft && leftHeld)
            plan.release.push_back(g.left);
        if (wantRight && !rightHeld)
            plan.press.push_back(g.right);
        if (!wantRight && rightHeld)
            plan.release.push_back(g.right);
    }
    return plan;
}

} // namespace platform
