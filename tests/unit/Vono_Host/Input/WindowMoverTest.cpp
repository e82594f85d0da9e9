/*
 * Checks moveActiveWindowToNextDisplay, which moves the focused window's frame onto the display
 * after the one holding the frame's centre. It places the frame at the same relative position and
 * shrinks it to fit when needed. The fixture numbers displays from 1 in list order and sets the
 * fake window's frame. Checks compare the setter calls recorded on the fake window, position or
 * size in the order made. They also confirm the mover posts no input events and leaves the input
 * binding alone.
 */
#include "Vono_Host/Input/InputInjectionService.h"

#include "Platform/Display/FakeDisplayLayout.h"
#include "Platform/Display/FakeFocusedWindow.h"
#include "Platform/Display/FakeInputPoster.h"

#include <gtest/gtest.h>

#include <limits>

using namespace vono;
using namespace platform;

namespace {

using Call = FakeFocusedWindow::Call;

// Only id and bounds are filled in, which is all these cases need.
DisplayInfo display(quint32 id, QRectF bounds)
{
    DisplayInfo info;
    info.id = id;
    info.bounds = bounds;
    return info;
}

const QRectF kA(0, 0, 1920, 1080);
const QRectF kB(1920, 0, 1280, 800);

struct Fixture {
    FakeInputPoster poster;
    FakeDisplayLayout layout;
    FakeFocusedWindow window;
    InputInjectionService service{poster, layout, window};

    Fixture(std::vector<QRectF> displays, std::optional<QRectF> frame)
    {
        std::vector<DisplayInfo> infos;
        for (const QRectF &bounds : displays)
            infos.push_back(display(quint32(infos.size() + 1), bounds));
        layout.setDisplays(std::move(infos));
        window.setFrame(frame);
    }
};

} // namespace

// Cases going from the last display to the first: frame x 2000 on B gives (2000 − 1920) / 1280 =
// 0.0625, and 0.0625 × 1920 = 120. Frame y 100 gives 100 / 800 × 1080 = 135. A frame that fits is
// positioned and then sized; a frame that must shrink is sized first.
TEST(WindowMover, PlacesTheWindowOnTheNextDisplayAtTheSameRelativePosition)
{
    struct Case {
        const char *name;
        std::vector<QRectF> displays;
        QRectF frame;
        std::vector<Call> expected;
    };
    const Case cases[] = {
        // rx 460/1920: proposed x 1920 + 306.7 is capped at 3200 - 1000; y 800 * 240/1080.
        {"fits, capped at the far edge", {kA, kB}, {460, 240, 1000, 600},
         {QPointF(2200, 800.0 * 240 / 1080), QSizeF(1000, 600)}},
        // Shrinks to the target, size first; origin (1986.7, 29.6) capped to (1920, 0).
        {"too large on both axes", {kA, kB}, {100, 40, 1600, 1000},
         {QSizeF(1280, 800), QPointF(1920, 0)}},
        {"too tall only", {kA, kB}, {0, 0, 1000, 900}, {QSizeF(1000, 800), QPointF(1920, 0)}},
        {"from the last display to the first", {kA, kB}, {2000, 100, 400, 300},
         {QPointF(120, 135), QSizeF(400, 300)}},
        {"wraps among three", {kA, kB, QRectF(-1024, 0, 1024, 768)}, {-1024, 384, 512, 384},
         {QPointF(0, 540), QSizeF(512, 384)}},
        // Its centre is on no display: it counts as on the first and goes to the second.
        {"centre off every display", {kA, kB}, {5000, 5000, 100, 100},
         {QPointF(3100, 700), QSizeF(100, 100)}},
        // The seam belongs to the right-hand display; a negative relative x is raised to the edge.
        {"centre on the seam", {kA, kB}, {1820, 0, 200, 100}, {QPointF(0, 0), QSizeF(200, 100)}},
        {"displays above each other", {QRectF(0, 0, 1000, 1000), QRectF(0, -500, 1000, 500)},
         {250, 250, 400, 200}, {QPointF(250, -375), QSizeF(400, 200)}},
    };
    // Each case returns true, records exactly the expected calls and posts no events.
    for (const Case &c : cases) {
        Fixture f(c.displays, c.frame);
        EXPECT_TRUE(f.service.moveActiveWindowToNextDisplay()) << c.name;
        EXPECT_EQ(f.window.calls(), c.expected) << c.name;
        EXPECT_TRUE(f.poster.events().empty()) << c.name;
    }
}

// A frame the size of A reaching past A's corner must shrink to B's size and fit wholly inside B.
TEST(WindowMover, WindowEndsWhollyInsideTheTarget)
{
    Fixture f({kA, kB}, QRectF(1900, 1000, 1920, 1080)); // the size of A, hanging off it
    ASSERT_TRUE(f.service.moveActiveWindowToNextDisplay());
    const QRectF moved = *f.window.frame();
    EXPECT_TRUE(kB.contains(moved)) << moved.x() << "," << moved.y() << " " << moved.width() << "x" << moved.height();
    EXPECT_EQ(moved.size(), kB.size());
}

// Seventeen 100-wide displays are placed side by side.
TEST(WindowMover, OnlyTheFirstSixteenDisplaysTakePart)
{
    std::vector<QRectF> row;
    for (int i = 0; i < 17; ++i)
        row.emplace_back(i * 100, 0, 100, 100);

    // The centre x of 1535 is on the sixteenth display, index 15. Next wraps to the first, keeping
    // x 10 / 100 × 100 = 10.
    Fixture sixteenth(row, QRectF(1510, 10, 50, 50));
    ASSERT_TRUE(sixteenth.service.moveActiveWindowToNextDisplay());
    EXPECT_EQ(sixteenth.window.frame()->topLeft(), QPointF(10, 10)) << "the sixteenth wraps to the first";

    // On the seventeenth: on no display that counts, so treated as on the first.
    Fixture seventeenth(row, QRectF(1610, 10, 50, 50));
    ASSERT_TRUE(seventeenth.service.moveActiveWindowToNextDisplay());
    // Treated as on the first display, the frame goes to the second. x = 100 + 1610 / 100 × 100 is
    // capped at 200 − 50 = 150.
    EXPECT_EQ(seventeenth.window.frame()->topLeft(), QPointF(150, 10));
}

// Fewer than two usable displays, a layout error, no focused window or a NaN frame each return
// false before any call reaches the window.
TEST(WindowMover, FailsWithoutTouchingTheWindow)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *name;
        std::vector<QRectF> displays;
        std::optional<QRectF> frame;
        bool layoutFails = false;
    };
    const Case cases[] = {
        {"one display", {kA}, QRectF(10, 10, 100, 100)},
        {"no displays", {}, QRectF(10, 10, 100, 100)},
        {"display list error", {kA, kB}, QRectF(10, 10, 100, 100), true},
        {"second display without area", {kA, QRectF(1920, 0, 0, 0)}, QRectF(10, 10, 100, 100)},
        {"no focused window", {kA, kB}, std::nullopt},
        {"unreadable frame", {kA, kB}, QRectF(nan, 10, 100, 100)},
    };
    for (const Case &c : cases) {
        Fixture f(c.displays, c.frame);
        if (c.layoutFails)
            f.layout.fail(displayError(display_error::ConnectionFailed, QStringLiteral("gone")));
        EXPECT_FALSE(f.service.moveActiveWindowToNextDisplay()) << c.name;
        EXPECT_TRUE(f.window.calls().empty()) << c.name;
    }
}

// The input binding points at B, yet the frame centred on A still moves to B exactly as in the
// first case. The binding and event list stay unchanged.
TEST(WindowMover, UsesNoneOfTheInputState)
{
    Fixture f({kA, kB}, QRectF(460, 240, 1000, 600));
    f.service.setActiveDisplay(2u, kB);
    // Binding posted the ten modifier releases; clearing them lets the mover's lack of events be
    // checked.
    f.poster.clear();
    ASSERT_TRUE(f.service.moveActiveWindowToNextDisplay());
    EXPECT_EQ(f.window.frame()->topLeft(), QPointF(2200, 800.0 * 240 / 1080));
    EXPECT_TRUE(f.poster.events().empty());
    EXPECT_EQ(f.service.activeDisplayId(), 2u);
}
