/*
 * Drives InputInjectionService through fake input poster, display layout and focused window fakes,
 * and checks the exact list of events the poster records. Each message goes in through handle() as
 * a type string plus a JSON payload, so every check compares whole event vectors, order included.
 * Binding a display with setActiveDisplay decides which rectangle fractional x/y map into. The
 * service also keeps state across calls: held mouse buttons, held keys and the last pointer
 * position. That state shapes drags and the releases posted when the binding changes.
 */
#include "Vono_Host/Input/InputInjectionService.h"

#include "Platform/Display/FakeDisplayLayout.h"
#include "Platform/Display/FakeFocusedWindow.h"
#include "Platform/Display/FakeInputPoster.h"
#include "Platform/Display/MacKeyCodes.h"
#include "Platform/Display/ModifierFlags.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <limits>

using namespace vono;
using namespace platform;

namespace {

using Event = FakeInputPoster::Event;
using Move = FakeInputPoster::Move;
using Button = FakeInputPoster::Button;
using Scroll = FakeInputPoster::Scroll;
using Key = FakeInputPoster::Key;

// Non-finite and extreme values that payloads use to reach the dropping and clamping paths.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr qint32 kMaxI32 = std::numeric_limits<qint32>::max();
constexpr qint32 kMinI32 = std::numeric_limits<qint32>::min();

// Width and height are truncated from the bounds through qint64, so fractional bounds would lose
// their fraction here.
DisplayInfo display(quint32 id, QRectF bounds, bool primary = false)
{
    DisplayInfo info;
    info.id = id;
    info.bounds = bounds;
    info.width = qint64(bounds.width());
    info.height = qint64(bounds.height());
    info.primary = primary;
    return info;
}

// Ten key-up events with flags 0 in one fixed order. Every bind, rebind and unbind posts exactly
// this sequence, and vectors are compared element by element, so the order here must match the
// service's.
std::vector<Event> tenModifierReleases()
{
    std::vector<Event> out;
    for (const quint16 code : {0x36, 0x37, 0x38, 0x3C, 0x39, 0x3A, 0x3D, 0x3B, 0x3E, 0x3F})
        out.push_back(Key{code, false, 0});
    return out;
}

// Main display on the left, a second one to its right; the service starts bound to the input
// bounds (100, 50, 1600 x 900) of display 1 with the bind's own releases cleared away.
struct Fixture {
    // The fakes are declared before the service so they are constructed first, since members
    // initialise in declaration order and the service is built from them.
    FakeInputPoster poster;
    FakeDisplayLayout layout;
    FakeFocusedWindow window;
    InputInjectionService service{poster, layout, window};

    // Passing false leaves the service unbound, so pointer input maps onto the primary display.
    explicit Fixture(bool bind = true)
    {
        layout.setDisplays({display(1, {0, 0, 1920, 1080}, true), display(2, {1920, 0, 1280, 800})});
        if (bind) {
            service.setActiveDisplay(1u, QRectF(100, 50, 1600, 900));
            // Clearing here lets later exact-vector checks start from an empty event list.
            poster.clear();
        }
    }
    // The type goes into the payload as well as into handle's first argument, so both carry the
    // same string.
    void send(const QString &type, QJsonObject payload = {})
    {
        payload.insert(QStringLiteral("type"), type);
        service.handle(type, payload);
    }
    // x and y are fractions of the bound rectangle, not pixels; extra carries any other fields
    // such as "button".
    void at(const QString &type, double x, double y, QJsonObject extra = {})
    {
        extra.insert(QStringLiteral("x"), x);
        extra.insert(QStringLiteral("y"), y);
        send(type, extra);
    }
};

} // namespace

// A point maps as origin + fraction × size after each fraction is clamped to [0, 1]. For example,
// (0.25, 0.75) gives x = 100 + 0.25 × 1600 = 500 and y = 50 + 0.75 × 900 = 725. For (-3, 7), -3
// clamps to 0, giving 100, and 7 clamps to 1, giving 950.
TEST(InputInjectionPointMapping, FractionsLandInsideTheBoundInputBounds)
{
    struct Case {
        double x, y;
        QPointF expected;
    };
    const Case cases[] = {
        {0.5, 0.5, {900, 500}},
        {0, 0, {100, 50}},
        {1, 1, {1700, 950}}, // exactly 1 is the right and bottom edge
        {0.25, 0.75, {500, 725}},
        {-3, 7, {100, 950}}, // clamped
        {1e308, -1e308, {1700, 50}},
    };
    for (const Case &c : cases) {
        // A fresh fixture per case keeps held buttons and earlier events from leaking between
        // cases.
        Fixture f;
        f.at(QStringLiteral("mouse-move"), c.x, c.y);
        ASSERT_EQ(f.poster.events().size(), 1u) << c.x << "," << c.y;
        // A move with no button is a plain move, not a drag.
        EXPECT_EQ(f.poster.events()[0], Event(Move{c.expected, std::nullopt})) << c.x << "," << c.y;
    }
}

// A non-finite number, a missing member or any non-number type for either coordinate drops the
// whole event.
TEST(InputInjectionPointMapping, MalformedCoordinatesDropTheEvent)
{
    // If QJsonValue turned NaN into something other than a double, the NaN case would only repeat
    // the wrong-type cases.
    ASSERT_TRUE(QJsonValue(kNaN).isDouble()) << "the JSON layer must carry NaN for this test to mean anything";
    const QJsonObject payloads[] = {
        {{"x", kNaN}, {"y", 0.5}},
        {{"x", 0.5}, {"y", kInf}},
        {{"x", -kInf}, {"y", 0.5}},
        {{"x", 0.5}},
        {{"y", 0.5}},
        {{"x", "0.5"}, {"y", 0.5}},
        {{"x", 0.5}, {"y", QJsonValue::Null}},
        {{"x", true}, {"y", 0.5}},
        {{"x", 0.5}, {"y", QJsonArray{0.5}}},
        {{"x", QJsonObject{{"v", 1}}}, {"y", 0.5}},
    };
    for (const QJsonObject &payload : payloads) {
        // mouse-up is included, so even a release with bad coordinates is never posted.
        for (const char *type : {"mouse-move", "mouse-down", "mouse-up"}) {
            Fixture f;
            f.send(QString::fromLatin1(type), payload);
            EXPECT_TRUE(f.poster.events().empty()) << type << " " << QJsonDocument(payload).toJson().constData();
        }
    }
}

// Unbound input maps into the primary display's bounds. For example, (1, 0.5) on the 2560 × 1440
// display gives (2560, 720).
TEST(InputInjectionPointMapping, UnboundInputLandsOnTheMainDisplay)
{
    Fixture f(false);
    // The primary display is the main one even when it is not listed first.
    f.layout.setDisplays({display(7, {-1280, 0, 1280, 1024}), display(8, {0, 0, 2560, 1440}, true)});
    f.at(QStringLiteral("mouse-move"), 0, 0);
    f.at(QStringLiteral("mouse-move"), 1, 0.5);
    EXPECT_EQ(f.poster.events(), (std::vector<Event>{Move{{0, 0}, std::nullopt}, Move{{2560, 720}, std::nullopt}}));

    // Nowhere to map to: dropped, never posted at a made-up point.
    f.poster.clear();
    // An empty display list, a primary with zero area and a failing layout each leave no target
    // rectangle.
    f.layout.setDisplays({});
    f.at(QStringLiteral("mouse-move"), 0.5, 0.5);
    f.layout.setDisplays({display(9, {0, 0, 0, 0}, true)});
    f.at(QStringLiteral("mouse-move"), 0.5, 0.5);
    f.layout.fail(displayError(display_error::ConnectionFailed, QStringLiteral("gone")));
    f.at(QStringLiteral("mouse-down"), 0.5, 0.5);
    EXPECT_TRUE(f.poster.events().empty());
}

// A move while a button is held is posted as a drag carrying that button. When both left and right
// are held, the move carries left, and it reverts to right once left is released. A move after
// everything is released carries no button.
TEST(InputInjectionMouse, HeldButtonsTurnMovesIntoDragsUntilReleased)
{
    Fixture f;
    const QJsonObject right{{"button", "right"}};
    const QJsonObject middle{{"button", "middle"}};
    f.at(QStringLiteral("mouse-down"), 0.5, 0.5, right);
    f.at(QStringLiteral("mouse-move"), 0.25, 0.5);
    f.at(QStringLiteral("mouse-down"), 0.25, 0.5); // left too: left wins
    f.at(QStringLiteral("mouse-move"), 0, 0);
    f.at(QStringLiteral("mouse-up"), 0, 0);
    f.at(QStringLiteral("mouse-move"), 0, 0); // right still held
    f.at(QStringLiteral("mouse-up"), 0, 0, right);
    f.at(QStringLiteral("mouse-down"), 1, 1, middle);
    f.at(QStringLiteral("mouse-move"), 1, 1);
    f.at(QStringLiteral("mouse-up"), 1, 1, middle);
    f.at(QStringLiteral("mouse-move"), 1, 1);

    // mid is (100 + 0.5 × 1600, 50 + 0.5 × 900); corner and far are the (0, 0) and (1, 1) ends of
    // the bound rectangle.
    const QPointF mid(900, 500), quarter(500, 500), corner(100, 50), far(1700, 950);
    EXPECT_EQ(f.poster.events(), (std::vector<Event>{
                                     Button{mid, MouseButton::Right, true},
                                     Move{quarter, MouseButton::Right},
                                     Button{quarter, MouseButton::Left, true},
                                     Move{corner, MouseButton::Left},
                                     Button{corner, MouseButton::Left, false},
                                     Move{corner, MouseButton::Right},
                                     Button{corner, MouseButton::Right, false},
                                     Button{far, MouseButton::Center, true},
                                     Move{far, MouseButton::Center},
                                     Button{far, MouseButton::Center, false},
                                     Move{far, std::nullopt},
                                 }));
}

// Only the exact lowercase strings "right" and "middle" select another button; "middle" becomes
// MouseButton::Center. Case variants, numbers, null and a missing key all fall back to Left.
TEST(InputInjectionMouse, ButtonNamesOtherThanRightAndMiddleMeanLeft)
{
    const std::pair<QJsonValue, MouseButton> cases[] = {
        {QJsonValue("right"), MouseButton::Right},
        {QJsonValue("middle"), MouseButton::Center},
        {QJsonValue("left"), MouseButton::Left},
        {QJsonValue("Right"), MouseButton::Left},
        {QJsonValue("center"), MouseButton::Left},
        {QJsonValue(2), MouseButton::Left},
        {QJsonValue(QJsonValue::Null), MouseButton::Left},
        {QJsonValue(QJsonValue::Undefined), MouseButton::Left}, // no key at all
    };
    for (const auto &[value, expected] : cases) {
        Fixture f;
        QJsonObject extra;
        // Undefined stands for a payload with no "button" key, so it is simply not inserted.
        if (!value.isUndefined())
            extra.insert(QStringLiteral("button"), value);
        f.at(QStringLiteral("mouse-down"), 0, 0, extra);
        ASSERT_EQ(f.poster.events().size(), 1u);
        // std::get throws if the single event is not a Button, which would fail the case.
        EXPECT_EQ(std::get<Button>(f.poster.events()[0]).button, expected)
            << QJsonDocument(extra).toJson().constData();
    }
}

// The press lacking "y" is dropped before it can mark right as held. The bare mouse-up is still
// posted as a Left release although nothing is held, and the next move carries no button.
TEST(InputInjectionMouse, DroppedPressLeavesHeldButtonsAlone)
{
    Fixture f;
    f.send(QStringLiteral("mouse-down"), {{"x", 0.5}, {"button", "right"}}); // no "y"
    f.at(QStringLiteral("mouse-up"), 0, 0); // releasing a button that is not held
    f.at(QStringLiteral("mouse-move"), 0, 0);
    EXPECT_EQ(f.poster.events(), (std::vector<Event>{Button{{100, 50}, MouseButton::Left, false},
                                                     Move{{100, 50}, std::nullopt}}));
}

TEST(InputInjectionScroll, DistancesAreTruncatedAndClampedToThirtyTwoBits)
{
    struct Case {
        QJsonObject payload;
        Scroll expected;
    };
    const Case cases[] = {
        {{{"dy", -120}}, {0, -120}},
        {{{"dx", 1e12}}, {kMaxI32, 0}},
        {{{"dx", -1e12}, {"dy", 1e300}}, {kMinI32, kMaxI32}},
        {{{"dx", 2.9}, {"dy", -2.9}}, {2, -2}},
        {{{"dx", 0.99}}, {0, 0}},
        {{{"dx", 2147483647.9}, {"dy", -2147483648.9}}, {kMaxI32, kMinI32}},
        {{{"dx", "40"}, {"dy", true}}, {0, 0}}, // not numbers: 0
        {{{"dx", kNaN}, {"dy", kInf}}, {0, 0}},
        {{{"dx", 7}, {"x", 0.5}, {"y", 0.5}}, {7, 0}}, // no location
        {{}, {0, 0}},
    };
    for (const Case &c : cases) {
        Fixture f;
        f.send(QStringLiteral("mouse-scroll"), c.payload);
        // Exactly one Scroll is expected per message, even when both distances are 0.
        EXPECT_EQ(f.poster.events(), std::vector<Event>{c.expected})
            << QJsonDocument(c.payload).toJson().constData();
    }
}

// keyCode must be an integral number from 0 to 65535, or nothing is posted. modifiers must be a
// non-negative integral number that fits in 64 bits, or it counts as 0. 2^63 is exact as a double
// and arrives as bit 63, while 1e30 is too large and becomes 0.
TEST(InputInjectionKeys, KeyCodesAndFlagsPassThroughAsGiven)
{
    struct Case {
        const char *type;
        QJsonObject payload;
        std::optional<Key> expected;
    };
    // This mask is sent as a double in one case to show that a whole-number double is accepted as
    // a mask.
    const quint64 cmdLeft = event_flag::Command | event_flag::LeftCommandKey;
    const Case cases[] = {
        {"key-down", {{"keyCode", 0}}, Key{0, true, 0}},
        {"key-up", {{"keyCode", 0x24}, {"modifiers", double(cmdLeft)}}, Key{0x24, false, cmdLeft}},
        {"key-down", {{"keyCode", 0x31}, {"modifiers", qint64(event_flag::Shift)}}, Key{0x31, true, event_flag::Shift}},
        {"key-down", {{"keyCode", 65535}}, Key{65535, true, 0}}, // the poster judges unknown keys
        {"key-down", {{"keyCode", 3}, {"modifiers", 9223372036854775808.0}}, Key{3, true, quint64(1) << 63}},
        // Flags that are no mask count as none.
        {"key-down", {{"keyCode", 3}, {"modifiers", -1}}, Key{3, true, 0}},
        {"key-down", {{"keyCode", 3}, {"modifiers", 131072.5}}, Key{3, true, 0}},
        {"key-down", {{"keyCode", 3}, {"modifiers", "131072"}}, Key{3, true, 0}},
        {"key-down", {{"keyCode", 3}, {"modifiers", 1e30}}, Key{3, true, 0}},
        {"key-down", {{"keyCode", 3}, {"modifiers", kNaN}}, Key{3, true, 0}},
        // Key codes that are no 16-bit code: nothing.
        {"key-down", {{"modifiers", 0}}, std::nullopt},
        {"key-down", {{"keyCode", "0"}}, std::nullopt},
        {"key-down", {{"keyCode", 12.5}}, std::nullopt},
        {"key-up", {{"keyCode", -1}}, std::nullopt},
        {"key-up", {{"keyCode", 65536}}, std::nullopt},
        {"key-up", {{"keyCode", 1e300}}, std::nullopt},
        {"key-up", {{"keyCode", kInf}}, std::nullopt},
        {"key-up", {{"keyCode", QJsonValue::Null}}, std::nullopt},
    };
    for (const Case &c : cases) {
        Fixture f;
        f.send(QString::fromLatin1(c.type), c.payload);
        // A case expecting nothing compares against an empty vector.
        const std::vector<Event> expected = c.expected ? std::vector<Event>{*c.expected} : std::vector<Event>{};
        EXPECT_EQ(f.poster.events(), expected) << c.type << " " << QJsonDocument(c.payload).toJson().constData();
    }
}

// Type matching is exact and case-sensitive, so near-misses and unrelated types post nothing even
// with a payload that holds every field.
TEST(InputInjectionMessages, OnlyTheSixExactTypesDoAnything)
{
    Fixture f;
    const QJsonObject everything{{"x", 0.5}, {"y", 0.5}, {"dx", 1}, {"dy", 1}, {"keyCode", 0}};
    for (const char *type : {"Mouse-Move", "MOUSE-MOVE", "mouse_move", "mouse-move ", "", "keydown",
                             "clipboard", "move-window"})
        f.send(QString::fromLatin1(type), everything);
    EXPECT_TRUE(f.poster.events().empty());
}

// Unbinding posts the ten releases and clears activeDisplayId.
TEST(InputInjectionBinding, UnbindingReleasesTheTenModifiersAndForgetsButtons)
{
    Fixture f;
    f.service.setActiveDisplay(std::nullopt, std::nullopt);
    EXPECT_EQ(f.poster.events(), tenModifierReleases());
    EXPECT_FALSE(f.service.activeDisplayId());

    // A modifier the viewer pressed is let go by the ten releases, not a second time.
    f.poster.clear();
    // The expected list has the Shift press followed only by the ten releases, with no extra Shift
    // key-up ahead of them.
    f.send(QStringLiteral("key-down"), {{"keyCode", mac_key::Shift}});
    f.service.setActiveDisplay(std::nullopt, std::nullopt);
    std::vector<Event> expected{Key{mac_key::Shift, true, 0}};
    for (const Event &e : tenModifierReleases())
        expected.push_back(e);
    EXPECT_EQ(f.poster.events(), expected);
}

// On unbind, held buttons are released first, at the last posted pointer position, then keys still
// down, then the ten modifier releases. E was already released, so only A gets a key-up.
TEST(InputInjectionBinding, UnbindingLetsGoOfButtonsAndKeysStillDown)
{
    // XTest keeps them down on the server: without this the host's own mouse would stay in a
    // drag, and a key would repeat, after the viewer left.
    Fixture f;
    f.at(QStringLiteral("mouse-down"), 0.5, 0.5, {{"button", "right"}});
    f.at(QStringLiteral("mouse-move"), 0, 0);
    f.send(QStringLiteral("key-down"), {{"keyCode", mac_key::ANSI_E}});
    f.send(QStringLiteral("key-down"), {{"keyCode", mac_key::ANSI_A}});
    f.send(QStringLiteral("key-up"), {{"keyCode", mac_key::ANSI_E}});
    f.poster.clear();

    f.service.setActiveDisplay(std::nullopt, std::nullopt);
    // (100, 50) is where the drag last moved: (0, 0) on the bound rectangle.
    std::vector<Event> expected{Button{{100, 50}, MouseButton::Right, false}, Key{mac_key::ANSI_A, false, 0}};
    for (const Event &e : tenModifierReleases())
        expected.push_back(e);
    EXPECT_EQ(f.poster.events(), expected);

    // Unbinding cleared the held state, so this move carries no button. The second unbind posts
    // only the ten releases.
    f.poster.clear();
    f.at(QStringLiteral("mouse-move"), 0, 0);
    f.service.setActiveDisplay(std::nullopt, std::nullopt);
    expected = {Move{{0, 0}, std::nullopt}}; // unbound now: the main display
    for (const Event &e : tenModifierReleases())
        expected.push_back(e);
    EXPECT_EQ(f.poster.events(), expected) << "nothing is released twice";
}

// Rebinding posts the ten releases but keeps left held. The next move is a drag on the new
// rectangle: (1920 + 0.5 × 1280, 0 + 0.5 × 800) = (2560, 400).
TEST(InputInjectionBinding, RebindingKeepsTheDragGoingOnTheNewBounds)
{
    Fixture f;
    f.at(QStringLiteral("mouse-down"), 0, 0);
    f.poster.clear();
    f.service.setActiveDisplay(2u, QRectF(1920, 0, 1280, 800));
    f.at(QStringLiteral("mouse-move"), 0.5, 0.5);
    std::vector<Event> expected = tenModifierReleases(); // and no button-up
    expected.push_back(Move{{2560, 400}, MouseButton::Left});
    EXPECT_EQ(f.poster.events(), expected);
    EXPECT_EQ(f.service.activeDisplayId(), 2u);
}

// Given bounds are kept only if they are finite, have positive width and height, and have edges
// that do not overflow. Otherwise the display's own bounds are used. An unknown display id leaves
// the service unbound. Every case still posts the ten releases.
TEST(InputInjectionBinding, BoundsThatCannotBeMappedIntoFallBackToTheDisplays)
{
    struct Case {
        const char *name;
        quint32 display;
        std::optional<QRectF> bounds;
        std::optional<QRectF> expected; // none: not bound, input goes to the main display
    };
    const QRectF second(1920, 0, 1280, 800);
    const Case cases[] = {
        {"given", 2, QRectF(2000, 100, 640, 400), QRectF(2000, 100, 640, 400)},
        {"negative origin is fine", 2, QRectF(-50, -60, 640, 400), QRectF(-50, -60, 640, 400)},
        {"absent", 2, std::nullopt, second},
        {"zero width", 2, QRectF(1920, 0, 0, 800), second},
        {"negative height", 2, QRectF(1920, 0, 1280, -800), second},
        {"infinite width", 2, QRectF(1920, 0, kInf, 800), second},
        {"NaN origin", 2, QRectF(kNaN, 0, 1280, 800), second},
        {"overflowing edge", 2, QRectF(1.7e308, 0, 1.7e308, 800), second},
        {"unknown display", 99, QRectF(0, 0, 0, 0), std::nullopt},
    };
    for (const Case &c : cases) {
        Fixture f;
        f.service.setActiveDisplay(c.display, c.bounds);
        EXPECT_EQ(f.service.activeInputBounds(), c.expected) << c.name;
        EXPECT_EQ(f.poster.events(), tenModifierReleases()) << c.name;

        f.poster.clear();
        f.at(QStringLiteral("mouse-move"), 1, 1);
        // Moving to (1, 1) lands on the bottom-right of whatever rectangle is in force, or of the
        // 1920 × 1080 primary when unbound.
        const QRectF target = c.expected.value_or(QRectF(0, 0, 1920, 1080));
        EXPECT_EQ(f.poster.events(), (std::vector<Event>{Move{target.bottomRight(), std::nullopt}}))
            << c.name;
    }
}

// The failing poster still records each attempt, so the list shows every event the service tried.
// The release on unbind is at (1700, 950), the last drag position.
TEST(InputInjectionBinding, RefusedEventsChangeNothingElse)
{
    Fixture f;
    f.poster.fail(displayError(display_error::ConnectionFailed, QStringLiteral("lost")));
    f.at(QStringLiteral("mouse-down"), 0, 0);
    f.at(QStringLiteral("mouse-move"), 1, 1);
    f.send(QStringLiteral("key-down"), {{"keyCode", mac_key::ANSI_A}});
    f.service.setActiveDisplay(std::nullopt, std::nullopt);
    // The press counts as held even though the desktop refused it (a later move is a drag);
    // a refused key press is not, so unbinding does not release it.
    std::vector<Event> expected{Button{{100, 50}, MouseButton::Left, true},
                                Move{{1700, 950}, MouseButton::Left},
                                Key{mac_key::ANSI_A, true, 0},
                                Button{{1700, 950}, MouseButton::Left, false}};
    for (const Event &e : tenModifierReleases())
        expected.push_back(e);
    EXPECT_EQ(f.poster.events(), expected);
}
