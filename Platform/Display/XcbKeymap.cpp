#include "Platform/Display/XcbKeymap.h"

#include "Platform/Display/XcbConnection.h"

#include <algorithm>

namespace platform {

XcbKeymap::XcbKeymap(xcb_connection_t *connection) : m_connection(connection)
{
    const xcb_setup_t *setup = xcb_get_setup(m_connection);
    m_min = setup->min_keycode;
    m_max = setup->max_keycode;
    reload();
    for (int kc = m_min; kc <= m_max; ++kc) {
        const auto begin = m_map.begin() + (kc - m_min) * m_perKeycode;
        if (m_perKeycode > 0 && std::all_of(begin, begin + m_perKeycode,
                                            [](xcb_keysym_t s) { return s == 0; }))
            m_spares.push_back(static_cast<xcb_keycode_t>(kc));
    }
}

XcbKeymap::~XcbKeymap()
{
    if (xcb_connection_has_error(m_connection))
        return;
    for (const xcb_keycode_t kc : m_spares)
        bind(kc, 0);
    xcb_flush(m_connection);
}

void XcbKeymap::reload()
{
    const uint8_t count = static_cast<uint8_t>(m_max - m_min + 1);
    const XcbReply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        m_connection, xcb_get_keyboard_mapping(m_connection, m_min, count), nullptr));
    if (!reply)
        return;
    m_perKeycode = reply->keysyms_per_keycode;
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    m_map.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    m_map.resize(std::size_t(count) * std::size_t(m_perKeycode), 0);
}

std::optional<xcb_keycode_t> XcbKeymap::find(quint32 keysym, bool anyColumn) const
{
    if (m_perKeycode == 0)
        return std::nullopt;
    const int columns = anyColumn ? m_perKeycode : 1;
    for (int column = 0; column < columns; ++column) {
        for (int kc = m_min; kc <= m_max; ++kc) {
            if (m_map[std::size_t(kc - m_min) * m_perKeycode + column] == keysym)
                return static_cast<xcb_keycode_t>(kc);
        }
    }
    return std::nullopt;
}

std::optional<xcb_keycode_t> XcbKeymap::keycodeFor(quint32 keysym, bool anyColumn)
{
    if (keysym == 0)
        return std::nullopt;
    if (const auto found = find(keysym, anyColumn))
        return found;
    // Our own bindings sit in both first columns, so the search above finds them again.
    for (std::size_t tried = 0; tried < m_spares.size(); ++tried) {
        const xcb_keycode_t kc = m_spares[m_nextSpare];
        m_nextSpare = (m_nextSpare + 1) % m_spares.size();
        if (m_held.count(kc))
            continue;
        bind(kc, keysym);
        return kc;
    }
    return std::nullopt;
}

void XcbKeymap::setHeld(xcb_keycode_t keycode, bool held)
{
    if (held)
        m_held.insert(keycode);
    else
        m_held.erase(keycode);
}

void XcbKeymap::bind(xcb_keycode_t keycode, quint32 keysym)
{
    if (m_perKeycode == 0)
        return;
    std::vector<xcb_keysym_t> syms(std::size_t(m_perKeycode), 0);
    syms[0] = keysym;
    if (m_perKeycode > 1)
        syms[1] = keysym; // the same with Shift held
    xcb_change_keyboard_mapping(m_connection, 1, keycode, static_cast<uint8_t>(m_perKeycode),
                                syms.data());
    std::copy(syms.begin(), syms.end(),
              m_map.begin() + std::ptrdiff_t(keycode - m_min) * m_perKeycode);
}

std::optional<quint32> keysymForCharacter(char32_t unicode)
{
    switch (unicode) {
    case U'\t':
        return 0xff09;
    case U'\n':
    case U'\r':
        return 0xff0d;
    case U'\b':
        return 0xff08;
    default:
        break;
    }
    if (unicode < 0x20 || (unicode >= 0x7f && unicode < 0xa0))
        return std::nullopt;
    if ((unicode >= 0xd800 && unicode <= 0xdfff) || unicode > 0x10ffff ||
        (unicode & 0xfffe) == 0xfffe || (unicode >= 0xfdd0 && unicode <= 0xfdef))
        return std::nullopt;
    if (unicode < 0x100)
        return quint32(unicode);
    return 0x01000000u | quint32(unicode);
}

} // namespace platform
