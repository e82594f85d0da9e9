/*
 * Feeds pixel scroll distances to a fresh ScrollAccumulator per case, then compares the whole
 * notches each add returns and the remainder left at the end.
 */
#include "Platform/Display/ScrollAccumulator.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

using platform::ScrollAccumulator;

namespace {

TEST(ScrollAccumulator, TurnsPixelsIntoNotchesCarryingTheRest)
{
    struct Case {
        const char *what;
        std::vector<qint64> pixels;
        std::vector<int> notches;
        qint64 remainder;
    };
    // The cases imply 40 pixels per notch. Six steps of 15 reach 45 and then 90, giving a notch on
    // the third and sixth step and leaving 90 - 80 = 10. After 39, a step of -1 drops the 39, and
    // -39 then makes -40, one notch down.
    const std::vector<Case> cases{
        {"whole notches", {120}, {3}, 0},
        {"small steps add up", {15, 15, 15, 15, 15, 15}, {0, 0, 1, 0, 0, 1}, 10},
        {"downwards", {-50, -35}, {-1, -1}, -5},
        {"direction change drops the leftover", {39, -1, -39}, {0, 0, -1}, 0},
        {"zero changes nothing", {30, 0, 10}, {0, 0, 1}, 0},
        {"huge distances are capped", {qint64(INT_MAX)}, {ScrollAccumulator::kMaxNotches}, 0},
        {"huge negative too", {qint64(INT_MIN)}, {-ScrollAccumulator::kMaxNotches}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScrollAccumulator acc;
        std::vector<int> got;
        for (const qint64 p : c.pixels)
            got.push_back(acc.add(p));
        EXPECT_EQ(got, c.notches);
        EXPECT_EQ(acc.remainder(), c.remainder);
    }
}

} // namespace
