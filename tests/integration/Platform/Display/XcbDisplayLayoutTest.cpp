/*
 * Tests XcbDisplayLayout and createDisplayServices on an X screen with two 1920x1080 monitors, L
 * and then R side by side. The layout tests change monitors with xrandr and read displays() right
 * after, checking names, root rectangles and which display is main. The change-handler test steps
 * through a deletion, an addition and a smaller screen, and expects each to fire the handler
 * before the new list shows, and nothing to fire once the handler is cleared. The last test checks
 * that every service is created and usable over this display.
 */
#include "DisplayTestSupport.h"

#include "Platform/Display/DisplayServices.h"
#include "Platform/Display/XcbDisplayLayout.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>

using namespace platform;

namespace {

TEST(XcbDisplayLayout, ListsBothMonitorsInTheGlobalSpace)
{
    XcbDisplayLayout layout;
    const auto displays = layout.displays();
    ASSERT_TRUE(displays) << displays.error().description.toStdString();
    ASSERT_EQ(displays->size(), 2u);
    // L comes first in the list and R second, and L is the main display while no primary is set
    // here.
    const DisplayInfo &left = (*displays)[0];
    const DisplayInfo &right = (*displays)[1];
    EXPECT_EQ(left.name, QStringLiteral("L"));
    EXPECT_EQ(right.name, QStringLiteral("R"));
    EXPECT_EQ(left.bounds, QRectF(0, 0, 1920, 1080));
    EXPECT_EQ(right.bounds, QRectF(1920, 0, 1920, 1080));
    EXPECT_EQ(right.width, 1920);
    EXPECT_EQ(right.height, 1080);
    EXPECT_EQ(left.id, displayIdForName("L"));
    EXPECT_EQ(mainDisplay(*displays)->id, left.id);
}

TEST(XcbDisplayLayout, FollowsMonitorChangesAndThePrimaryInRootPixels)
{
    XcbDisplayLayout layout;
    ASSERT_EQ(display_test::run(QStringLiteral("xrandr"),
                                {QStringLiteral("--delmonitor"), QStringLiteral("R")}),
              0);
    // Read straight after xrandr returns, with no waiting for events.
    auto displays = layout.displays();
    ASSERT_TRUE(displays);
    ASSERT_EQ(displays->size(), 1u);
    EXPECT_EQ(displays->front().name, QStringLiteral("L"));

    // R again, now primary and listed after L: every monitor keeps its own root rectangle.
    ASSERT_EQ(display_test::run(QStringLiteral("xrandr"),
                                {QStringLiteral("--setmonitor"), QStringLiteral("*R"),
                                 QStringLiteral("1920/508x1080/286+1920+0"), QStringLiteral("none")}),
              0);
    displays = layout.displays();
    ASSERT_TRUE(displays);
    ASSERT_EQ(displays->size(), 2u);
    const auto main = mainDisplay(*displays);
    EXPECT_EQ(main->name, QStringLiteral("R"));
    EXPECT_EQ(main->bounds, QRectF(1920, 0, 1920, 1080));
    // L keeps its own rectangle although R is now primary and listed after it.
    EXPECT_EQ(findDisplay(*displays, displayIdForName("L"))->bounds, QRectF(0, 0, 1920, 1080));
}

// Each change the server makes reaches the handler, after which the list is the new one: a
// monitor deleted, one added, the screen shrunk under a monitor (which then no longer counts).
TEST(XcbDisplayLayout, ReportsMonitorAndScreenChanges)
{
    XcbDisplayLayout layout;
    int reports = 0;
    layout.setOnChanged([&] { ++reports; });
    // An empty list when displays() fails, so a failure shows as a name mismatch.
    const auto names = [&] {
        QStringList listed;
        if (const auto displays = layout.displays()) {
            for (const DisplayInfo &d : *displays)
                listed << d.name;
        }
        return listed;
    };
    struct Step {
        QStringList xrandr;
        QStringList names;
    };
    // Each step gives xrandr's arguments and the names expected once the handler has fired.
    const Step steps[] = {
        {{"--delmonitor", "R"}, {"L"}},
        {{"--setmonitor", "R", "1280/338x720/190+1920+0", "none"}, {"L", "R"}},
        // xrandr fails to fit the old mode into the smaller screen but shrinks it all the same.
        {{"--fb", "2560x1080"}, {"L"}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.xrandr.join(u' ').toStdString());
        const int before = reports;
        // The exit code is ignored, since the --fb step reports a failure even though it takes
        // effect.
        display_test::run(QStringLiteral("xrandr"), step.xrandr);
        EXPECT_TRUE(display_test::waitUntil([&] { return reports > before; }));
        EXPECT_EQ(names(), step.names);
    }
    // With the handler cleared, the next change must still update the list but not reach the old
    // handler.
    layout.setOnChanged({});
    const int stopped = reports;
    display_test::run(QStringLiteral("xrandr"), {QStringLiteral("--delmonitor"), QStringLiteral("R")});
    EXPECT_TRUE(display_test::waitUntil([&] { return names() == QStringList{QStringLiteral("L")}; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(reports, stopped);
}

} // namespace

namespace {

TEST(DisplayServices, ProvidesEveryPieceOverThisDisplay)
{
    const DisplayServices services = createDisplayServices();
    // All six services must exist; then layout, permissions and input are each used once over this
    // display.
    ASSERT_TRUE(services.layout && services.capture && services.input && services.focusedWindow &&
                services.permissions && services.urlOpener);
    const auto displays = services.layout->displays();
    ASSERT_TRUE(displays);
    EXPECT_EQ(displays->size(), 2u);
    EXPECT_TRUE(services.permissions->canPostInput());
    EXPECT_TRUE(services.input->moveMouse({10, 10}, std::nullopt));
}

} // namespace
