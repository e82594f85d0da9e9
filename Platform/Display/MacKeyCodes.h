#pragma once

#include <QtGlobal>

#include <array>
#include <optional>

namespace platform {

// The viewer sends keys as macOS virtual key codes (CGKeyCode): positions on an ANSI keyboard,
// whatever layout the viewer's Mac uses. We post the X keysym that the same position gives on
// a US layout; the host's own layout then does the rest, as with a local keyboard.
namespace mac_key {
inline constexpr quint16 ANSI_A = 0x00;
inline constexpr quint16 ANSI_E = 0x0E;
inline constexpr quint16 Return = 0x24;
inline constexpr quint16 Tab = 0x30;
inline constexpr quint16 Space = 0x31;
inline constexpr quint16 RightCommand = 0x36;
inline constexpr quint16 Command = 0x37;
inline constexpr quint16 Shift = 0x38;
inline constexpr quint16 CapsLock = 0x39;
inline constexpr quint16 Option = 0x3A;
inline constexpr quint16 Control = 0x3B;
inline constexpr quint16 RightShift = 0x3C;
inline constexpr quint16 RightOption = 0x3D;
inline constexpr quint16 RightControl = 0x3E;
inline constexpr quint16 Function = 0x3F;
inline constexpr quint16 F1 = 0x7A;
inline constexpr quint16 LeftArrow = 0x7B;
inline constexpr quint16 UpArrow = 0x7E;
inline constexpr quint16 Keypad0 = 0x52;
inline constexpr quint16 Last = 0x7F; // codes above have no key
} // namespace mac_key

// The ten modifier keys, in the order in which unbinding input releases them.
inline constexpr std::array<quint16, 10> kModifierReleaseOrder{
    mac_key::RightCommand, mac_key::Command,    mac_key::Shift,      mac_key::RightShift,
    mac_key::CapsLock,     mac_key::Option,     mac_key::RightOption, mac_key::Control,
    mac_key::RightControl, mac_key::Function};

// The X keysym for a macOS virtual key code; none for codes without a key, and for Function,
// which never reaches applications on X either.
std::optional<quint32> keysymForMacKeyCode(quint16 keyCode);

// True for the codes of Shift, Control, Option, Command (both sides), Caps Lock and Function.
bool isMacModifierKey(quint16 keyCode);

} // namespace platform
