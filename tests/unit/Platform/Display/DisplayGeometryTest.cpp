/*
 * Checks how XcbDisplayLayout turns XCB monitors into DisplayInfo records, and the free helpers
 * that pick, find, name and fit displays. toDisplays keeps the input order and copies each
 * monitor's root-window rectangle as its bounds, at a scale of 1 and with an id derived from its
 * name. onScreen then filters those records by the current screen size. mainDisplay and
 * findDisplay return optionals that are empty when nothing matches.
 */
#include "Platform/Display/DisplayInfo.h"
#include "Platform/Display/XcbDisplayLayout.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace platform;

namespace {

// The root window is the global space: a monitor's bounds are its own rectangle, whichever
// monitor is primary or comes first, so they stay put when the others come, go or reorder.
TEST(DisplayGeometry, MonitorsKeepTheirRootRectangleWhateverTheOrderAndThePrimary)
{
    struct Case {
        const char *what;
        std::vector<XcbMonitor> monitors;
        std::optional<std::size_t> main;
    };
    // With no primary, the main display is the first in list order, not the leftmost: in the
    // reversed listing, index 0 is the right-hand monitor at x 1920. A primary flag overrides list
    // order wherever that monitor sits.
    const std::vector<Case> cases{
        {"side by side, no primary: the first is main",
         {{"L", QRect(0, 0, 1920, 1080), false}, {"R", QRect(1920, 0, 1280, 800), false}}, 0},
        {"the same, listed the other way round",
         {{"R", QRect(1920, 0, 1280, 800), false}, {"L", QRect(0, 0, 1920, 1080), false}}, 0},
        {"primary on the right",
         {{"L", QRect(0, 0, 1920, 1080), false}, {"R", QRect(1920, 200, 1280, 800), true}}, 1},
        {"stacked, primary below",
         {{"TOP", QRect(0, 0, 1280, 720), false}, {"BOTTOM", QRect(0, 720, 1920, 1080), true}}, 1},
        {"the left one gone: the right stays where it was",
         {{"R", QRect(1920, 0, 1280, 800), false}, {"screen", QRect(0, 0, 3200, 1080), false}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto displays = XcbDisplayLayout::toDisplays(c.monitors);
        ASSERT_EQ(displays.size(), c.monitors.size());
        for (std::size_t i = 0; i < displays.size(); ++i) {
            // Bounds are the monitor rectangle unchanged, so a monitor at x 1920 keeps that origin
            // whether or not a monitor at x 0 exists.
            EXPECT_EQ(displays[i].bounds, QRectF(c.monitors[i].rect));
            EXPECT_EQ(displays[i].width, c.monitors[i].rect.width());
            EXPECT_EQ(displays[i].height, c.monitors[i].rect.height());
            EXPECT_EQ(displays[i].pointPixelScale, 1.0);
            EXPECT_EQ(displays[i].name, QString::fromUtf8(c.monitors[i].name));
            EXPECT_EQ(displays[i].id, displayIdForName(c.monitors[i].name));
        }
        EXPECT_EQ(mainDisplay(displays)->id, displays[*c.main].id);
    }
}

TEST(DisplayGeometry, OnlyMonitorsWhollyOnTheScreenCount)
{
    // UP starts at y -10, above the root window, so it never counts whatever the screen size.
    const auto displays = XcbDisplayLayout::toDisplays({{"L", QRect(0, 0, 1920, 1080), false},
                                                        {"R", QRect(1920, 0, 1920, 1080), false},
                                                        {"UP", QRect(0, -10, 100, 100), false}});
    struct Case {
        QSize screen;
        QStringList names;
    };
    // A monitor counts only if its whole rectangle fits between 0,0 and the screen size. At 3839
    // wide, R's right edge of 3840 is one pixel out; at 1079 high, both 1080-high monitors are
    // out; and an empty size admits none.
    const Case cases[] = {
        {{3840, 1080}, {"L", "R"}},
        {{2560, 1080}, {"L"}},      // shrunk under R: R lies past the edge
        {{3839, 1080}, {"L"}},      // one pixel is enough
        {{3840, 1079}, {}},
        {{}, {}},
    };
    for (const Case &c : cases) {
        QStringList names;
        for (const DisplayInfo &d : XcbDisplayLayout::onScreen(displays, c.screen))
            names << d.name;
        EXPECT_EQ(names, c.names) << c.screen.width() << "x" << c.screen.height();
    }
}

TEST(DisplayGeometry, NamelessMonitorsGetTheSizeNameAndDistinctIds)
{
    // The two unnamed monitors share the empty name, yet they must still get different non-zero
    // ids.
    const auto displays = XcbDisplayLayout::toDisplays(
        {{"", QRect(0, 0, 1512, 982), false}, {"", QRect(1512, 0, 1512, 982), false}});
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0].name, QStringLiteral("Display 1512\u00D7982"));
    EXPECT_NE(displays[0].id, displays[1].id);
    EXPECT_NE(displays[0].id, 0u);
    // Fractional sizes are truncated, not rounded, so 1512.9 becomes 1512.
    EXPECT_EQ(fallbackDisplayName(1512.9, 982.2), QStringLiteral("Display 1512\u00D7982"));
}

TEST(DisplayGeometry, IdsAreStableAndDifferByName)
{
    EXPECT_EQ(displayIdForName("HDMI-1"), displayIdForName("HDMI-1"));
    EXPECT_NE(displayIdForName("HDMI-1"), displayIdForName("HDMI-2"));
    // An empty list has no main display, and looking up an id that is not in the list gives
    // nullopt.
    EXPECT_FALSE(mainDisplay({}).has_value());
    EXPECT_FALSE(findDisplay({DisplayInfo{}}, 42).has_value());
}

TEST(DisplayGeometry, FitKeepsTheAspectRatioCentred)
{
    struct Case {
        QSize source, target;
        QRect fitted;
    };
    // The source is scaled by the smaller of the two ratios and centred. Pillarbox: min(1920/1920,
    // 1080/1200) = 0.9 gives 1728x1080, placed at x (1920 - 1728) / 2 = 96. Letterbox: 1000/1920
    // gives a height of 562.5, kept as 563 and placed at y 437 / 2 = 218. A 10000x1 source would
    // scale to 0.01 pixels high, so it is held at 1 and placed at y 49. An empty source or target
    // gives an empty rectangle.
    const Case cases[] = {
        {{1920, 1080}, {1440, 810}, QRect(0, 0, 1440, 810)},    // same shape
        {{1920, 1080}, {1920, 1080}, QRect(0, 0, 1920, 1080)},  // identity
        {{1920, 1200}, {1920, 1080}, QRect(96, 0, 1728, 1080)}, // pillarbox
        {{1920, 1080}, {1000, 1000}, QRect(0, 218, 1000, 563)}, // letterbox
        {{1280, 800}, {2560, 1600}, QRect(0, 0, 2560, 1600)},   // upscale fills
        {{10000, 1}, {100, 100}, QRect(0, 49, 100, 1)},         // never below one pixel
        {{0, 1080}, {1920, 1080}, QRect()},
        {{1920, 1080}, {0, 0}, QRect()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.source.width() << "x" << c.source.height() << " in "
                                        << c.target.width() << "x" << c.target.height());
        EXPECT_EQ(fitKeepingAspect(c.source, c.target), c.fitted);
    }
}

} // namespace
