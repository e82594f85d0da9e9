/*
 * Tests the tables that turn viewer input into keysyms: Mac virtual key codes into US-layout
 * keysyms, modifier flags into keys to lift and press around an event, and Unicode characters into
 * keysyms. Each test is table driven, comparing one function's answer with an expected value per
 * case.
 */
#include "Platform/Display/MacKeyCodes.h"
#include "Platform/Display/ModifierFlags.h"
#include "Platform/Display/XcbKeymap.h"

#include <gtest/gtest.h>

#include <set>

using namespace platform;

namespace {

TEST(MacKeyCodes, MapPositionsToUsLayoutKeysyms)
{
    struct Case {
        quint16 code;
        std::optional<quint32> keysym;
    };
    // Codes without a mapping, and codes past the table such as 0x80 and 0xFFFF, give no keysym
    // rather than some default key.
    const Case cases[] = {
        {0x00, 'a'},        {0x0E, 'e'},        {0x12, '1'},        {0x1D, '0'},
        {0x32, '`'},        {0x2A, '\\'},       {0x0A, '<'},        {0x24, 0xff0d},
        {0x33, 0xff08},     {0x75, 0xffff},     {0x35, 0xff1b},     {0x7A, 0xffbe},
        {0x6F, 0xffc9},     {0x5A, 0xffd1},     {0x7B, 0xff51},     {0x7E, 0xff52},
        {0x52, 0xffb0},     {0x4C, 0xff8d},     {0x38, 0xffe1},     {0x36, 0xffec},
        {0x3E, 0xffe4},     {0x48, 0x1008ff13}, {0x3F, std::nullopt}, {0x34, std::nullopt},
        {0x80, std::nullopt}, {0xFFFF, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "key code 0x" << std::hex << c.code);
        EXPECT_EQ(keysymForMacKeyCode(c.code), c.keysym);
    }
}

TEST(MacKeyCodes, EveryKeyHasItsOwnKeysym)
{
    // Two codes sharing a keysym would make one key unreachable and mean a slip in the table.
    std::set<quint32> seen;
    int keys = 0;
    // Walks every code from 0 up to mac_key::Last and counts those that map.
    for (quint16 code = 0; code <= mac_key::Last; ++code) {
        if (const auto keysym = keysymForMacKeyCode(code)) {
            ++keys;
            EXPECT_TRUE(seen.insert(*keysym).second) << "duplicate keysym for code " << code;
        }
    }
    // 26 letters, 10 digits, 11 punctuation, ISO key, 20 function keys, keypad, ...
    EXPECT_GE(keys, 100);
}

TEST(ModifierFlags, MaskBecomesKeysAroundTheEvent)
{
    using namespace event_flag;
    struct Case {
        const char *what;
        std::vector<quint16> held;
        quint64 flags;
        ModifierPlan plan;
    };
    // A ModifierPlan holds two lists, keys to lift and then keys to press. A held key that already
    // satisfies a flag, even from the other side, appears in neither list. The order of pressed
    // keys is part of the expected value, since the vectors are compared whole.
    const std::vector<Case> cases{
        {"nothing held, no flags", {}, 0, {}},
        {"shift only as a flag presses left shift", {}, Shift, {{}, {mac_key::Shift}}},
        {"shift already held by the viewer", {mac_key::Shift}, Shift, {}},
        {"right shift held satisfies a generic shift", {mac_key::RightShift}, Shift, {}},
        {"side bits choose the key", {}, Shift | RightShiftKey, {{}, {mac_key::RightShift}}},
        {"held but not in the flags is lifted for the event",
         {mac_key::Control},
         0,
         {{mac_key::Control}, {}}},
        {"wrong side swaps",
         {mac_key::Option},
         Alternate | RightAlternateKey,
         {{mac_key::Option}, {mac_key::RightOption}}},
        {"several at once, in shift, control, option, command order",
         {},
         Command | Shift | Control | Alternate,
         {{}, {mac_key::Shift, mac_key::Control, mac_key::Option, mac_key::Command}}},
        {"caps lock, keypad and fn bits press nothing",
         {},
         AlphaShift | NumericPad | SecondaryFn,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(planModifiers(c.held, c.flags), c.plan);
    }
    // The set of modifier key codes counted as held has exactly eight entries.
    EXPECT_EQ(heldModifierKeyCodes().size(), 8u);
}

TEST(XcbKeymap, CharactersBecomeKeysyms)
{
    struct Case {
        char32_t unicode;
        std::optional<quint32> keysym;
    };
    // Printable ASCII and Latin-1 map to their own code point, and other characters to 0x01000000
    // plus the code point, so U+20AC gives 0x10020AC. Newline and tab map to their own keysyms.
    // Control characters, DEL, surrogates, values past U+10FFFF and the noncharacter U+FFFE give
    // none.
    const Case cases[] = {
        {U'a', 0x61},          {U'~', 0x7e},          {U'\u00e9', 0xe9},
        {U'\u20ac', 0x10020ac}, {U'\u65e5', 0x10065e5}, {U'\U0001F600', 0x101F600},
        {U'\n', 0xff0d},       {U'\t', 0xff09},       {U'\x01', std::nullopt},
        {U'\x7f', std::nullopt}, {char32_t(0xd800), std::nullopt},
        {char32_t(0x110000), std::nullopt}, {char32_t(0xfffe), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << quint32(c.unicode));
        EXPECT_EQ(keysymForCharacter(c.unicode), c.keysym);
    }
}

} // namespace
