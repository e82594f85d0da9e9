#include "Platform/Display/XcbInputPoster.h"

#include "Platform/Display/DisplayLayout.h"
#include "Platform/Display/MacKeyCodes.h"
#include "Platform/Display/ModifierFlags.h"

#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform {

namespace {

// Presses are remembered by an id so that the release uses the keycode of the press even when
// the keymap changed in between: key codes and characters in separate ranges.
constexpr quint64 kCharacterIds = quint64(1) << 32;

uint8_t buttonNumber(MouseButton button)
{
    switch (button) {
    case MouseButton::Left:
        return 1;
    case MouseButton::Center:
        return 2;
    case MouseButton::Right:
        return 3;
    }
    return 1;
}

Error invalid(const QString &what)
{
    return displayError(display_error::InvalidInput, what);
}

bool hasXTest(xcb_connection_t *c)
{
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_test_id);
    if (!ext || !ext->present)
        return false;
    const XcbReply<xcb_test_get_version_reply_t> version(
        xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr));
    return version != nullptr;
}

} // namespace

XcbInputPoster::XcbInputPoster() = default;

XcbInputPoster::~XcbInputPoster()
{
    // The keymap restores the spare keycodes through the connection: it goes first.
    m_keymap.reset();
}

bool XcbInputPoster::offersXTest(xcb_connection_t *c)
{
    return hasXTest(c);
}

Expected<void, Error> XcbInputPoster::ensureConnected()
{
    if (m_session && !xcb_connection_has_error(m_session->get()))
        return {};
    m_keymap.reset();
    m_session.reset();
    m_heldModifiers.clear();
    m_pressedKeys.clear();
    auto session = connectXcb();
    if (!session)
        return Unexpected{session.error()};
    if (!hasXTest(session->get()))
        return Unexpected{displayError(display_error::ExtensionMissing,
                                       QStringLiteral("the X server does not offer XTest"))};
    m_session = std::move(session.value());
    m_keymap = std::make_unique<XcbKeymap>(m_session->get());
    return {};
}

void XcbInputPoster::fake(uint8_t type, uint8_t detail, int16_t x, int16_t y)
{
    xcb_test_fake_input(m_session->get(), type, detail, XCB_CURRENT_TIME, m_session->root(), x, y,
                        0);
}

Expected<void, Error> XcbInputPoster::flush()
{
    if (xcb_flush(m_session->get()) <= 0 || xcb_connection_has_error(m_session->get()))
        return Unexpected{displayError(display_error::ConnectionFailed,
                                       QStringLiteral("the X server connection was lost"))};
    return {};
}

Expected<void, Error> XcbInputPoster::moveTo(QPointF at)
{
    if (!std::isfinite(at.x()) || !std::isfinite(at.y()))
        return Unexpected{invalid(QStringLiteral("pointer coordinates are not finite"))};
    if (auto connected = ensureConnected(); !connected)
        return connected;
    // Points are root-window pixels already. The server keeps the pointer on the screen, at
    // whatever size RandR gave it last; only the protocol's 16-bit range is left to keep.
    constexpr double lowest = std::numeric_limits<int16_t>::min();
    constexpr double highest = std::numeric_limits<int16_t>::max();
    const double x = std::clamp(std::floor(at.x()), lowest, highest);
    const double y = std::clamp(std::floor(at.y()), lowest, highest);
    fake(XCB_MOTION_NOTIFY, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
    return {};
}

Expected<void, Error> XcbInputPoster::moveMouse(QPointF at, std::optional<MouseButton>)
{
    // A drag is a move while the button stays down from its press.
    if (auto moved = moveTo(at); !moved)
        return moved;
    return flush();
}

Expected<void, Error> XcbInputPoster::mouseButton(QPointF at, MouseButton button, bool down)
{
    if (auto moved = moveTo(at); !moved)
        return moved;
    fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, buttonNumber(button));
    return flush();
}

Expected<void, Error> XcbInputPoster::scroll(qint32 dxPixels, qint32 dyPixels)
{
    if (auto connected = ensureConnected(); !connected)
        return connected;
    const int vertical = m_scrollY.add(dyPixels);
    const int horizontal = m_scrollX.add(dxPixels);
    const auto notches = [this](int count, uint8_t positive, uint8_t negative) {
        const uint8_t button = count > 0 ? positive : negative;
        for (int i = 0; i < std::abs(count); ++i) {
            fake(XCB_BUTTON_PRESS, button);
            fake(XCB_BUTTON_RELEASE, button);
        }
    };
    notches(vertical, 4, 5);   // 4 up, 5 down
    notches(horizontal, 6, 7); // 6 left, 7 right
    return flush();
}

void XcbInputPoster::drainEvents()
{
    // XTest clients still receive MappingNotify; anything else is of no interest here.
    bool mappingChanged = false;
    while (const XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(m_session->get())}) {
        if ((event->response_type & 0x7f) == XCB_MAPPING_NOTIFY)
            mappingChanged = true;
    }
    if (mappingChanged)
        m_keymap->reload();
}

Expected<void, Error> XcbInputPoster::postKeysym(quint32 keysym, bool down, bool anyColumn,
                                                 quint64 pressId)
{
    xcb_keycode_t keycode = 0;
    const auto pressed = m_pressedKeys.find(pressId);
    if (!down && pressed != m_pressedKeys.end()) {
        keycode = pressed->second;
    } else if (!down) {
        // A release without our press (unbinding releases every modifier): post it for a key
        // the keymap has, but never bind a spare keycode only to release it.
        const auto existing = m_keymap->lookup(keysym, anyColumn);
        if (!existing)
            return {};
        keycode = *existing;
    } else {
        const auto found = m_keymap->keycodeFor(keysym, anyColumn);
        if (!found)
            return Unexpected{invalid(QStringLiteral("no keycode is free for keysym 0x%1")
                                          .arg(keysym, 0, 16))};
        keycode = *found;
    }
    if (down) {
        m_pressedKeys[pressId] = keycode;
    } else {
        m_pressedKeys.erase(pressId);
    }
    m_keymap->setHeld(keycode, down);
    fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode);
    return {};
}

Expected<void, Error> XcbInputPoster::key(quint16 macKeyCode, bool down, quint64 flags)
{
    const auto keysym = keysymForMacKeyCode(macKeyCode);
    if (!keysym)
        return Unexpected{invalid(QStringLiteral("no X key for macOS key code %1").arg(macKeyCode))};
    if (auto connected = ensureConnected(); !connected)
        return connected;
    drainEvents();
    const auto modifierKey = [this](quint16 code, bool press) {
        if (const auto sym = keysymForMacKeyCode(code))
            (void)postKeysym(*sym, press, true, code);
    };
    if (isMacModifierKey(macKeyCode)) {
        std::erase(m_heldModifiers, macKeyCode);
        if (down && macKeyCode != mac_key::CapsLock)
            m_heldModifiers.push_back(macKeyCode);
        if (auto posted = postKeysym(*keysym, down, true, macKeyCode); !posted)
            return posted;
        return flush();
    }
    // Only presses carry modifiers: what a release's flags say changes nothing an
    // application acts on, and syncing there would add modifier presses of its own.
    if (!down) {
        if (auto posted = postKeysym(*keysym, false, true, macKeyCode); !posted)
            return posted;
        return flush();
    }
    const ModifierPlan plan = planModifiers(m_heldModifiers, flags);
    for (const quint16 code : plan.release)
        modifierKey(code, false);
    for (const quint16 code : plan.press)
        modifierKey(code, true);
    const auto posted = postKeysym(*keysym, true, true, macKeyCode);
    for (auto it = plan.press.rbegin(); it != plan.press.rend(); ++it)
        modifierKey(*it, false);
    for (auto it = plan.release.rbegin(); it != plan.release.rend(); ++it)
        modifierKey(*it, true);
    if (!posted)
        return posted;
    return flush();
}

Expected<void, Error> XcbInputPoster::character(char32_t unicode, bool down)
{
    const auto keysym = keysymForCharacter(unicode);
    if (!keysym)
        return Unexpected{invalid(QStringLiteral("U+%1 cannot be typed")
                                      .arg(quint32(unicode), 4, 16, QLatin1Char('0')))};
    if (auto connected = ensureConnected(); !connected)
        return connected;
    drainEvents();
    // Only the first column: a keysym found with Shift would need Shift held, which the
    // caller's modifier state does not promise. A spare keycode types it as it is.
    if (auto posted = postKeysym(*keysym, down, false, kCharacterIds + unicode); !posted)
        return posted;
    return flush();
}

} // namespace platform
