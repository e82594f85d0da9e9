/*
 * Checks XcbInputPoster end to end: its clicks, drags, scrolls and key strokes must arrive in a Qt
 * application as the right events at the right global pixels. Two frameless receivers, each
 * covering one monitor of a desktop whose far corner the clamping test finds at 3839,1079, record
 * what Qt delivers to them. SetUp first waits until both are exposed and have each seen the
 * pointer arrive, then clears their records, so every test starts from empty logs. Tests post
 * through the poster, then poll with display_test::waitUntil until the expected events show up,
 * because delivery is asynchronous.
 */
#include "DisplayTestSupport.h"

#include "Platform/Display/MacKeyCodes.h"
#include "Platform/Display/ModifierFlags.h"
#include "Platform/Display/XcbInputPoster.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWindow>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace platform;

namespace {

// A full-screen window on one monitor that records what arrives, in global coordinates.
class Receiver : public QWidget {
public:
    // One recorded mouse event, kept with the button that changed and the buttons held at that
    // moment, so that drags can be told from plain moves.
    struct Mouse {
        QEvent::Type type;
        QPoint global;
        Qt::MouseButton button;
        Qt::MouseButtons buttons;
    };
    // Press, release and move events, in the order Qt delivered them.
    std::vector<Mouse> mouse;
    QPoint wheel;     // summed angle deltas
    QString text;     // typed text, key presses only
    // Key code and modifiers of each key press, in order.
    std::vector<std::pair<int, Qt::KeyboardModifiers>> keys;

    // The bypass hint keeps the window manager from placing or decorating the window, so it covers
    // exactly the monitor that contains the given point.
    explicit Receiver(QPoint on)
        : QWidget(nullptr, Qt::X11BypassWindowManagerHint | Qt::FramelessWindowHint)
    {
        // Without tracking, Qt would report moves only while a button is held, and SetUp and the
        // plain-move checks would never see one.
        setMouseTracking(true);
        // Lets the widget take keyboard focus, which the key test needs before it types.
        setFocusPolicy(Qt::StrongFocus);
        setGeometry(display_test::screenAt(on)->geometry());
        show();
    }

protected:
    void mousePressEvent(QMouseEvent *e) override { record(e); }
    void mouseReleaseEvent(QMouseEvent *e) override { record(e); }
    void mouseMoveEvent(QMouseEvent *e) override { record(e); }
    // Summed, so a test can compare the total and need not know how many wheel events Qt splits
    // the scroll into.
    void wheelEvent(QWheelEvent *e) override { wheel += e->angleDelta(); }
    void keyPressEvent(QKeyEvent *e) override
    {
        text += e->text();
        keys.emplace_back(e->key(), e->modifiers());
    }

private:
    void record(QMouseEvent *e)
    {
        // Kept in global coordinates, so an expectation can be written in root pixels whichever
        // receiver gets the event.
        mouse.push_back({e->type(), e->globalPosition().toPoint(), e->button(), e->buttons()});
    }
};

// Failure text listing each recorded mouse event as type, position, button and held buttons, all
// as plain integers.
std::string describe(const Receiver &r)
{
    std::string out;
    for (const auto &m : r.mouse)
        out += QStringLiteral("[%1 %2,%3 b%4 bs%5]")
                   .arg(int(m.type)).arg(m.global.x()).arg(m.global.y())
                   .arg(int(m.button)).arg(int(m.buttons)).toStdString();
    return out;
}

// The receiver has the server's input focus and Qt's keyboard focus.
bool activate(Receiver &receiver)
{
    return display_test::giveKeyboardTo(receiver);
}

// Failure text: the typed text, then each key and its modifiers in hexadecimal.
std::string describeKeys(const Receiver &r)
{
    std::string out = r.text.toStdString() + " |";
    for (const auto &[key, modifiers] : r.keys)
        out += QStringLiteral(" %1/%2").arg(key, 0, 16).arg(int(modifiers), 0, 16).toStdString();
    return out;
}

// With the default NoButton any button matches, which is how moves are checked; a press or release
// check passes the button it expects.
bool sawMouse(const Receiver &r, QEvent::Type type, QPoint at, Qt::MouseButton button = Qt::NoButton)
{
    for (const auto &m : r.mouse) {
        if (m.type == type && m.global == at && (button == Qt::NoButton || m.button == button))
            return true;
    }
    return false;
}

class XcbInputPosterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both native windows must exist and be exposed before any event can reach them.
        ASSERT_TRUE(display_test::waitUntil([&] {
            return m_left.windowHandle() && m_left.windowHandle()->isExposed() &&
                   m_right.windowHandle() && m_right.windowHandle()->isExposed();
        }));
        // Exposed is not yet receiving: each receiver must have seen the pointer arrive before
        // a test posts anything.
        for (const auto &[receiver, at] : {std::pair{&m_left, QPoint(50, 50)},
                                          std::pair{&m_right, QPoint(1970, 50)}}) {
            // Structured bindings cannot be captured by a lambda before C++20, hence the
            // init-captures. Each round moves one pixel off and back, so the pointer changes
            // position even if it already rests on p.
            ASSERT_TRUE(display_test::waitUntil([&, r = receiver, p = at] {
                if (sawMouse(*r, QEvent::MouseMove, p))
                    return true;
                (void)m_poster.moveMouse(QPointF(p) + QPointF(1, 1), std::nullopt);
                (void)m_poster.moveMouse(p, std::nullopt);
                return false;
            }));
            // Drops the arrival moves, so each test sees only its own events.
            receiver->mouse.clear();
        }
    }

    // The points only choose a monitor: 10,10 lies on L and 1930,10 on R, which starts at x 1920.
    Receiver m_left{{10, 10}};
    Receiver m_right{{1930, 10}};
    XcbInputPoster m_poster;
};

TEST_F(XcbInputPosterTest, ClicksLandAtTheirGlobalPointOnBothMonitors)
{
    struct Case {
        QPointF at;
        MouseButton button;
        Receiver *receiver;
        QPoint expected;
        Qt::MouseButton qtButton;
    };
    // The second case shows that fractions are dropped, not rounded: 2500.7,300.2 lands on
    // 2500,300. The last case is the bottom right pixel of L, just short of R.
    const Case cases[] = {
        {{100, 200}, MouseButton::Left, &m_left, {100, 200}, Qt::LeftButton},
        {{2500.7, 300.2}, MouseButton::Right, &m_right, {2500, 300}, Qt::RightButton},
        {{3000, 900}, MouseButton::Center, &m_right, {3000, 900}, Qt::MiddleButton},
        {{1919, 1079}, MouseButton::Left, &m_left, {1919, 1079}, Qt::LeftButton},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.at.x() << "," << c.at.y());
        // Press and release at the same point, so the two events of a click land on the same
        // pixel.
        ASSERT_TRUE(m_poster.mouseButton(c.at, c.button, true));
        ASSERT_TRUE(m_poster.mouseButton(c.at, c.button, false));
        EXPECT_TRUE(display_test::waitUntil([&] {
            return sawMouse(*c.receiver, QEvent::MouseButtonPress, c.expected, c.qtButton) &&
                   sawMouse(*c.receiver, QEvent::MouseButtonRelease, c.expected, c.qtButton);
        })) << describe(m_left) << " / " << describe(m_right);
    }
}

// Points are root pixels: which monitor is primary or listed first moves nothing.
TEST_F(XcbInputPosterTest, ClicksStayOnTheirRootPixelWhenTheMonitorsChange)
{
    // L goes (its output then shows as a whole-screen monitor listed after R), R becomes primary.
    ASSERT_EQ(display_test::run(QStringLiteral("xrandr"), {QStringLiteral("--delmonitor"), QStringLiteral("L")}), 0);
    // Both monitors are deleted, then R is defined again as primary with xrandr's width/mm x
    // height/mm +x+y geometry. The receivers keep the windows they were given at construction.
    ASSERT_EQ(display_test::run(QStringLiteral("xrandr"), {QStringLiteral("--delmonitor"), QStringLiteral("R")}), 0);
    ASSERT_EQ(display_test::run(QStringLiteral("xrandr"), {QStringLiteral("--setmonitor"), QStringLiteral("*R"),
                                                           QStringLiteral("1920/508x1080/286+1920+0"),
                                                           QStringLiteral("none")}),
              0);
    // Each point must still reach the receiver that covers that root pixel: 480,810 on L, 2400,810
    // on R.
    for (const auto &[at, receiver] : {std::pair{QPoint(480, 810), &m_left}, std::pair{QPoint(2400, 810), &m_right}}) {
        SCOPED_TRACE(testing::Message() << at.x() << "," << at.y());
        ASSERT_TRUE(m_poster.mouseButton(at, MouseButton::Left, true));
        ASSERT_TRUE(m_poster.mouseButton(at, MouseButton::Left, false));
        EXPECT_TRUE(display_test::waitUntil([&, r = receiver, p = at] {
            return sawMouse(*r, QEvent::MouseButtonPress, p, Qt::LeftButton) &&
                   sawMouse(*r, QEvent::MouseButtonRelease, p, Qt::LeftButton);
        })) << describe(m_left) << " / " << describe(m_right);
    }
}

TEST_F(XcbInputPosterTest, DragsMoveWithTheButtonHeld)
{
    // A press at 300,300, two moves with Left held, then a release at the last position.
    ASSERT_TRUE(m_poster.mouseButton({300, 300}, MouseButton::Left, true));
    ASSERT_TRUE(m_poster.moveMouse({600, 400}, MouseButton::Left));
    ASSERT_TRUE(m_poster.moveMouse({700, 450}, MouseButton::Left));
    ASSERT_TRUE(m_poster.mouseButton({700, 450}, MouseButton::Left, false));
    // The release is the last event posted, so it is what the test waits for before it looks at
    // the earlier ones.
    ASSERT_TRUE(display_test::waitUntil(
        [&] { return sawMouse(m_left, QEvent::MouseButtonRelease, {700, 450}, Qt::LeftButton); }));
    // Qt may merge the two moves into one; either is a move with the button held.
    bool dragged = false;
    for (const auto &m : m_left.mouse)
        dragged |= m.type == QEvent::MouseMove && m.buttons == Qt::LeftButton &&
                   (m.global == QPoint(600, 400) || m.global == QPoint(700, 450));
    EXPECT_TRUE(dragged) << describe(m_left);
    EXPECT_TRUE(sawMouse(m_left, QEvent::MouseButtonPress, {300, 300}, Qt::LeftButton));

    // Moves without a button are plain moves, also onto the other monitor.
    ASSERT_TRUE(m_poster.moveMouse({2000, 100}, std::nullopt));
    // The first move recorded at 2000,100 on R must come with no buttons held.
    EXPECT_TRUE(display_test::waitUntil([&] {
        for (const auto &m : m_right.mouse) {
            if (m.type == QEvent::MouseMove && m.global == QPoint(2000, 100))
                return m.buttons == Qt::NoButton;
        }
        return false;
    }));
}

TEST_F(XcbInputPosterTest, ScrollsWholeNotchesAndCarriesTheRest)
{
    // Puts the pointer over L, so the wheel events go to the left receiver.
    ASSERT_TRUE(m_poster.moveMouse({500, 500}, std::nullopt));
    // 80 px up = 2 notches; 30 + 30 px left = 1 notch with 20 px kept; -40 px = 1 notch right.
    ASSERT_TRUE(m_poster.scroll(0, 80));
    ASSERT_TRUE(m_poster.scroll(30, 0));
    ASSERT_TRUE(m_poster.scroll(30, 0));
    // With 120 angle units per notch, 2 notches up give y 240 and 1 notch from 60 px gives x 120;
    // the 20 px carried over does not yet make a notch.
    EXPECT_TRUE(display_test::waitUntil([&] { return m_left.wheel == QPoint(120, 240); }))
        << m_left.wheel.x() << "," << m_left.wheel.y();
    // 40 px in the other direction is one notch back, so y drops from 240 to 120 while x stays at
    // 120.
    ASSERT_TRUE(m_poster.scroll(0, -40));
    EXPECT_TRUE(display_test::waitUntil([&] { return m_left.wheel == QPoint(120, 120); }))
        << m_left.wheel.x() << "," << m_left.wheel.y();
}

TEST_F(XcbInputPosterTest, KeysWithModifiersAndCharactersMissingFromTheKeymap)
{
    // Keys go to the window with input focus, so the left receiver takes it first.
    ASSERT_TRUE(activate(m_left));
    // A press and a release of one key with the same flags, which stand for the modifiers held
    // around it.
    const auto tap = [&](quint16 code, quint64 flags) {
        ASSERT_TRUE(m_poster.key(code, true, flags));
        ASSERT_TRUE(m_poster.key(code, false, flags));
    };
    tap(mac_key::ANSI_A, 0);
    tap(mac_key::ANSI_A, event_flag::Shift); // Shift pressed around the key only
    tap(mac_key::ANSI_E, 0);
    // Characters typed by code point rather than by key code; the poster has to produce them even
    // though the keymap has no key for them.
    for (const char32_t c : {U'\u00e9', U'\u20ac', U'\u65e5', U'\u00fc'}) {
        ASSERT_TRUE(m_poster.character(c, true));
        ASSERT_TRUE(m_poster.character(c, false));
    }
    // The viewer holding Shift itself, as a Mac sends it.
    ASSERT_TRUE(m_poster.key(mac_key::Shift, true, event_flag::Shift));
    tap(0x12, event_flag::Shift); // '1' with Shift
    ASSERT_TRUE(m_poster.key(mac_key::Shift, false, 0));
    tap(0x12, 0);
    tap(mac_key::Return, 0);
    // The text expected from all the strokes above, in the order they were typed.
    const QString expected = QStringLiteral("aAe\u00e9\u20ac\u65e5\u00fc!1\r");
    EXPECT_TRUE(display_test::waitUntil([&] { return m_left.text == expected; }))
        << describeKeys(m_left);
    // The last key is Return with no modifier, so Shift was really released.
    ASSERT_FALSE(m_left.keys.empty());
    EXPECT_EQ(m_left.keys.back().first, Qt::Key_Return);
    EXPECT_EQ(m_left.keys.back().second, Qt::NoModifier);

    // Releasing all ten modifiers, pressed or not, leaves nothing stuck (Function has no X
    // key and is refused); typing goes on unmodified.
    ASSERT_TRUE(m_poster.key(mac_key::Option, true, event_flag::Alternate));
    // Every release succeeds except Function, which has no X key; the Option press before it
    // checks that a modifier that is really held comes up too.
    for (const quint16 code : kModifierReleaseOrder)
        EXPECT_EQ(m_poster.key(code, false, 0).hasValue(), code != mac_key::Function);
    // A plain '1' must then arrive with no modifier left over.
    tap(0x12, 0);
    EXPECT_TRUE(display_test::waitUntil([&] {
        return m_left.text.endsWith(QStringLiteral("\r1")) && m_left.keys.back().first == Qt::Key_1 &&
               m_left.keys.back().second == Qt::NoModifier;
    })) << describeKeys(m_left);

    // Control held through the flags reaches the application as a modifier.
    tap(0x08, event_flag::Control); // 'c'
    // Control given only through the flags must reach Qt as ControlModifier on C.
    EXPECT_TRUE(display_test::waitUntil([&] {
        return !m_left.keys.empty() && m_left.keys.back().first == Qt::Key_C &&
               m_left.keys.back().second == Qt::ControlModifier;
    })) << describeKeys(m_left);
}

TEST_F(XcbInputPosterTest, BadInputIsRefusedWithoutPostingAndNotFatal)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Non-finite coordinates are refused, both for a move and for a click.
    EXPECT_FALSE(m_poster.moveMouse({nan, 10}, std::nullopt));
    EXPECT_FALSE(m_poster.mouseButton({10, inf}, MouseButton::Left, true));
    // Key codes with no X key, such as Function and 0xFFFF, are refused.
    EXPECT_FALSE(m_poster.key(0x3F, true, 0)); // Function: no X key
    EXPECT_FALSE(m_poster.key(0xFFFF, true, 0));
    // A lone UTF-16 surrogate is no character, so it is refused.
    EXPECT_FALSE(m_poster.character(char32_t(0xD800), true));
    // Extreme scroll values are still accepted; nothing overflows into a failure.
    EXPECT_TRUE(m_poster.scroll(std::numeric_limits<qint32>::max(),
                                std::numeric_limits<qint32>::min()));
    // Huge coordinates are clamped to the desktop's far corner.
    ASSERT_TRUE(m_poster.mouseButton({1e300, 1e300}, MouseButton::Left, true));
    ASSERT_TRUE(m_poster.mouseButton({1e300, 1e300}, MouseButton::Left, false));
    // Oversized coordinates clamp to the far corner, the bottom right pixel of R.
    EXPECT_TRUE(display_test::waitUntil(
        [&] { return sawMouse(m_right, QEvent::MouseButtonRelease, {3839, 1079}); }));
    ASSERT_TRUE(m_poster.mouseButton({-1e9, -5}, MouseButton::Left, true));
    ASSERT_TRUE(m_poster.mouseButton({-1e9, -5}, MouseButton::Left, false));
    // Negative coordinates clamp to 0,0, on L.
    EXPECT_TRUE(display_test::waitUntil(
        [&] { return sawMouse(m_left, QEvent::MouseButtonRelease, {0, 0}); }));
}

} // namespace
