#pragma once

#include <QtGlobal>

#include <xcb/xcb.h>

#include <optional>
#include <set>
#include <vector>

namespace platform {

// The server's core keymap as seen through one connection, plus the keycodes that carry no
// symbol, which we bind to characters the keymap lacks. Binding the keycode that was just used
// makes clients that have not yet re-read the keymap type the old character, so bindings rotate
// through all spare keycodes; the destructor returns them to no symbol. Not thread-safe.
class XcbKeymap {
public:
    explicit XcbKeymap(xcb_connection_t *connection);
    ~XcbKeymap();
    XcbKeymap(const XcbKeymap &) = delete;
    XcbKeymap &operator=(const XcbKeymap &) = delete;

    // Reads the keymap again (after a MappingNotify). The spare keycodes stay those found first.
    void reload();

    // A keycode that produces `keysym`: one whose first column has it, or (with
    // `anyColumn`) whichever column has it, else a spare keycode bound to it now. None when no
    // spare is left that is not currently held down.
    std::optional<xcb_keycode_t> keycodeFor(quint32 keysym, bool anyColumn);

    // A keycode that already produces `keysym`, binding nothing.
    std::optional<xcb_keycode_t> lookup(quint32 keysym, bool anyColumn) const
    {
        return find(keysym, anyColumn);
    }

    // Keys held down must keep their binding until released.
    void setHeld(xcb_keycode_t keycode, bool held);

    std::size_t spareCount() const { return m_spares.size(); }

private:
    std::optional<xcb_keycode_t> find(quint32 keysym, bool anyColumn) const;
    void bind(xcb_keycode_t keycode, quint32 keysym);

    xcb_connection_t *m_connection;
    xcb_keycode_t m_min = 0;
    xcb_keycode_t m_max = 0;
    int m_perKeycode = 0;
    std::vector<xcb_keysym_t> m_map;
    std::vector<xcb_keycode_t> m_spares;
    std::size_t m_nextSpare = 0;
    std::set<xcb_keycode_t> m_held;
};

// The keysym of a character: Latin-1 as it is, the rest as Unicode keysyms; tab, return and
// backspace as their keys. None for other control characters, surrogates and non-characters.
std::optional<quint32> keysymForCharacter(char32_t unicode);

} // namespace platform
