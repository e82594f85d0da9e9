#include "Platform/Display/MacKeyCodes.h"

#include <array>

namespace platform {

namespace {

// Index: macOS virtual key code. 0 marks a code without a key. Keysym values from X11's
// keysymdef.h and XF86keysym.h (written out: those headers pull in Xlib's macros).
constexpr std::array<quint32, mac_key::Last + 1> kKeysyms = [] {
    std::array<quint32, mac_key::Last + 1> t{};
    const auto set = [&t](unsigned code, quint32 keysym) { t[code] = keysym; };
    // Letters and digits as they sit on the keyboard.
    set(0x00, 'a'); set(0x01, 's'); set(0x02, 'd'); set(0x03, 'f'); set(0x04, 'h');
    set(0x05, 'g'); set(0x06, 'z'); set(0x07, 'x'); set(0x08, 'c'); set(0x09, 'v');
    set(0x0B, 'b'); set(0x0C, 'q'); set(0x0D, 'w'); set(0x0E, 'e'); set(0x0F, 'r');
    set(0x10, 'y'); set(0x11, 't'); set(0x12, '1'); set(0x13, '2'); set(0x14, '3');
    set(0x15, '4'); set(0x16, '6'); set(0x17, '5'); set(0x18, '='); set(0x19, '9');
    set(0x1A, '7'); set(0x1B, '-'); set(0x1C, '8'); set(0x1D, '0'); set(0x1E, ']');
    set(0x1F, 'o'); set(0x20, 'u'); set(0x21, '['); set(0x22, 'i'); set(0x23, 'p');
    set(0x25, 'l'); set(0x26, 'j'); set(0x27, '\''); set(0x28, 'k'); set(0x29, ';');
    set(0x2A, '\\'); set(0x2B, ','); set(0x2C, '/'); set(0x2D, 'n'); set(0x2E, 'm');
    set(0x2F, '.'); set(0x32, '`');
    // The ISO key beside the left Shift: the 102nd key (<>) of a PC keyboard.
    set(0x0A, 0x003c);
    // Editing and whitespace.
    set(0x24, 0xff0d); // Return
    set(0x30, 0xff09); // Tab
    set(0x31, 0x0020); // space
    set(0x33, 0xff08); // Delete (backspace)
    set(0x35, 0xff1b); // Escape
    set(0x75, 0xffff); // forward delete
    set(0x72, 0xff63); // Help sits where PC keyboards have Insert
    set(0x73, 0xff50); // Home
    set(0x77, 0xff57); // End
    set(0x74, 0xff55); // Page Up (Prior)
    set(0x79, 0xff56); // Page Down (Next)
    set(0x6E, 0xff67); // contextual menu
    // Arrows.
    set(0x7B, 0xff51); set(0x7C, 0xff53); set(0x7D, 0xff54); set(0x7E, 0xff52);
    // Modifiers.
    set(0x36, 0xffec); // right Command: Super_R
    set(0x37, 0xffeb); // Command: Super_L
    set(0x38, 0xffe1); // Shift_L
    set(0x3C, 0xffe2); // Shift_R
    set(0x39, 0xffe5); // Caps_Lock
    set(0x3A, 0xffe9); // Option: Alt_L
    set(0x3D, 0xffea); // right Option: Alt_R
    set(0x3B, 0xffe3); // Control_L
    set(0x3E, 0xffe4); // Control_R
    // Function keys F1..F20.
    set(0x7A, 0xffbe); set(0x78, 0xffbf); set(0x63, 0xffc0); set(0x76, 0xffc1);
    set(0x60, 0xffc2); set(0x61, 0xffc3); set(0x62, 0xffc4); set(0x64, 0xffc5);
    set(0x65, 0xffc6); set(0x6D, 0xffc7); set(0x67, 0xffc8); set(0x6F, 0xffc9);
    set(0x69, 0xffca); set(0x6B, 0xffcb); set(0x71, 0xffcc); set(0x6A, 0xffcd);
    set(0x40, 0xffce); set(0x4F, 0xffcf); set(0x50, 0xffd0); set(0x5A, 0xffd1);
    // Keypad. Clear sits where PC keypads have Num Lock.
    set(0x52, 0xffb0); set(0x53, 0xffb1); set(0x54, 0xffb2); set(0x55, 0xffb3);
    set(0x56, 0xffb4); set(0x57, 0xffb5); set(0x58, 0xffb6); set(0x59, 0xffb7);
    set(0x5B, 0xffb8); set(0x5C, 0xffb9);
    set(0x41, 0xffae); // KP_Decimal
    set(0x43, 0xffaa); // KP_Multiply
    set(0x45, 0xffab); // KP_Add
    set(0x4B, 0xffaf); // KP_Divide
    set(0x4E, 0xffad); // KP_Subtract
    set(0x4C, 0xff8d); // KP_Enter
    set(0x51, 0xffbd); // KP_Equal
    set(0x47, 0xff7f); // Num_Lock
    // Media keys.
    set(0x48, 0x1008ff13); // XF86AudioRaiseVolume
    set(0x49, 0x1008ff11); // XF86AudioLowerVolume
    set(0x4A, 0x1008ff12); // XF86AudioMute
    // Japanese keyboards.
    set(0x5D, 0x00a5);  // Yen
    set(0x5E, 0x005f);  // underscore key
    set(0x5F, 0xffac);  // KP_Separator
    set(0x66, 0xff30);  // Eisu_toggle
    set(0x68, 0xff27);  // Hiragana_Katakana
    return t;
}();

} // namespace

std::optional<quint32> keysymForMacKeyCode(quint16 keyCode)
{
    if (keyCode > mac_key::Last || kKeysyms[keyCode] == 0)
        return std::nullopt;
    return kKeysyms[keyCode];
}

bool isMacModifierKey(quint16 keyCode)
{
    return keyCode >= mac_key::RightCommand && keyCode <= mac_key::Function;
}

} // namespace platform
