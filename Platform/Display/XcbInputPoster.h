#pragma once

#include "Platform/Display/InputPoster.h"
#include "Platform/Display/ScrollAccumulator.h"
#include "Platform/Display/XcbConnection.h"
#include "Platform/Display/XcbKeymap.h"

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

// Input through the XTest extension on $DISPLAY. Connects on first use and again after the
// connection broke. Main thread.
class XcbInputPoster final : public InputPoster {
public:
    XcbInputPoster();
    ~XcbInputPoster() override;

    Expected<void, Error> moveMouse(QPointF at, std::optional<MouseButton> dragging) override;
    Expected<void, Error> mouseButton(QPointF at, MouseButton button, bool down) override;
    Expected<void, Error> scroll(qint32 dxPixels, qint32 dyPixels) override;
    Expected<void, Error> key(quint16 macKeyCode, bool down, quint64 flags) override;
    Expected<void, Error> character(char32_t unicode, bool down) override;

    // True when XTest is offered and answers on `c`: what "input can be posted" means on X11.
    static bool offersXTest(xcb_connection_t *c);

private:
    Expected<void, Error> ensureConnected();
    Expected<void, Error> moveTo(QPointF at);
    Expected<void, Error> postKeysym(quint32 keysym, bool down, bool anyColumn, quint64 pressId);
    void fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0);
    Expected<void, Error> flush();
    void drainEvents();

    std::optional<XcbSession> m_session;
    std::unique_ptr<XcbKeymap> m_keymap;
    ScrollAccumulator m_scrollX;
    ScrollAccumulator m_scrollY;
    std::vector<quint16> m_heldModifiers;          // macOS codes of modifier keys down
    std::map<quint64, xcb_keycode_t> m_pressedKeys; // press id -> keycode used for it
};

} // namespace platform
