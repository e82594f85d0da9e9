'use strict';
// Keys go to the host as macOS virtual key codes: positions on the keyboard, whatever the
// layout here. KeyboardEvent.code names the same positions, so one table maps them.
const MacKeys = (() => {
  const codes = {
    KeyA: 0x00, KeyS: 0x01, KeyD: 0x02, KeyF: 0x03, KeyH: 0x04, KeyG: 0x05, KeyZ: 0x06, KeyX: 0x07,
    KeyC: 0x08, KeyV: 0x09, IntlBackslash: 0x0A, KeyB: 0x0B, KeyQ: 0x0C, KeyW: 0x0D, KeyE: 0x0E,
    KeyR: 0x0F, KeyY: 0x10, KeyT: 0x11, Digit1: 0x12, Digit2: 0x13, Digit3: 0x14, Digit4: 0x15,
    Digit6: 0x16, Digit5: 0x17, Equal: 0x18, Digit9: 0x19, Digit7: 0x1A, Minus: 0x1B, Digit8: 0x1C,
    Digit0: 0x1D, BracketRight: 0x1E, KeyO: 0x1F, KeyU: 0x20, BracketLeft: 0x21, KeyI: 0x22,
    KeyP: 0x23, Enter: 0x24, KeyL: 0x25, KeyJ: 0x26, Quote: 0x27, KeyK: 0x28, Semicolon: 0x29,
    Backslash: 0x2A, Comma: 0x2B, Slash: 0x2C, KeyN: 0x2D, KeyM: 0x2E, Period: 0x2F, Tab: 0x30,
    Space: 0x31, Backquote: 0x32, Backspace: 0x33, Escape: 0x35,
    MetaRight: 0x36, OSRight: 0x36, MetaLeft: 0x37, OSLeft: 0x37, ShiftLeft: 0x38, CapsLock: 0x39,
    AltLeft: 0x3A, ControlLeft: 0x3B, ShiftRight: 0x3C, AltRight: 0x3D, ControlRight: 0x3E, Fn: 0x3F,
    F17: 0x40, NumpadDecimal: 0x41, NumpadMultiply: 0x43, NumpadAdd: 0x45, NumLock: 0x47,
    AudioVolumeUp: 0x48, AudioVolumeDown: 0x49, AudioVolumeMute: 0x4A, NumpadDivide: 0x4B,
    NumpadEnter: 0x4C, NumpadSubtract: 0x4E, F18: 0x4F, F19: 0x50, NumpadEqual: 0x51,
    Numpad0: 0x52, Numpad1: 0x53, Numpad2: 0x54, Numpad3: 0x55, Numpad4: 0x56, Numpad5: 0x57,
    Numpad6: 0x58, Numpad7: 0x59, F20: 0x5A, Numpad8: 0x5B, Numpad9: 0x5C,
    IntlYen: 0x5D, IntlRo: 0x5E, NumpadComma: 0x5F,
    F5: 0x60, F6: 0x61, F7: 0x62, F3: 0x63, F8: 0x64, F9: 0x65, Lang2: 0x66, F11: 0x67,
    Lang1: 0x68, F13: 0x69, F16: 0x6A, F14: 0x6B, F10: 0x6D, ContextMenu: 0x6E, F12: 0x6F,
    F15: 0x71, Insert: 0x72, Help: 0x72, Home: 0x73, PageUp: 0x74, Delete: 0x75, F4: 0x76,
    End: 0x77, F2: 0x78, PageDown: 0x79, F1: 0x7A,
    ArrowLeft: 0x7B, ArrowRight: 0x7C, ArrowDown: 0x7D, ArrowUp: 0x7E,
  };

  // CGEventFlags: one bit per kind of modifier, and one per side of it.
  const Flag = {
    AlphaShift: 0x10000, Shift: 0x20000, Control: 0x40000, Alternate: 0x80000, Command: 0x100000,
    NumericPad: 0x200000,
  };
  const sideBits = {
    ControlLeft: 0x0001, ShiftLeft: 0x0002, ShiftRight: 0x0004, MetaLeft: 0x0008, OSLeft: 0x0008,
    MetaRight: 0x0010, OSRight: 0x0010, AltLeft: 0x0020, AltRight: 0x0040, ControlRight: 0x2000,
  };

  // The flags a key event carries; `held` is the set of modifier codes (KeyboardEvent.code)
  // that are down, for the side bits.
  function modifiers(event, held) {
    let flags = 0;
    if (event.shiftKey) flags |= Flag.Shift;
    if (event.ctrlKey) flags |= Flag.Control;
    if (event.altKey) flags |= Flag.Alternate;
    if (event.metaKey) flags |= Flag.Command;
    if (event.getModifierState && event.getModifierState('CapsLock')) flags |= Flag.AlphaShift;
    if (event.code.startsWith('Numpad') || event.code.startsWith('Arrow')) flags |= Flag.NumericPad;
    for (const code of held) flags |= sideBits[code] || 0;
    return flags;
  }

  return {
    // The macOS key code for a KeyboardEvent.code, or undefined for a key without one.
    codeOf: code => Object.prototype.hasOwnProperty.call(codes, code) ? codes[code] : undefined,
    isModifier: code => Object.prototype.hasOwnProperty.call(sideBits, code) || code === 'CapsLock' || code === 'Fn',
    modifiers,
    table: codes,
  };
})();
