// The statistics loop of a running session.
#include "SessionTestSupport.h"

#include <gtest/gtest.h>

using namespace session_test;

TEST(SessionStatistics, TheLoopSamplesAtOnceThenEveryTwoSecondsAndLogsOneLine)
{
    RunningFixture f;
    platform::RTCStatisticsReport report;
    report.statistics = {
        {QStringLiteral("out"), QStringLiteral("outbound-rtp"), 0,
         {{"kind", "video"}, {"bytesSent", 1200}, {"framesPerSecond", 30.0}, {"codecId", "c1"}}},
        {QStringLiteral("c1"), QStringLiteral("codec"), 0, {{"mimeType", "video/H264"}}},
    };
    f.peer().setStatisticsResult(report);
    const int before = int(f.peer().statisticsRequests().size());
    EXPECT_EQ(before, 1); // the first sample is taken at once
    f.advance(1999ms);
    EXPECT_EQ(int(f.peer().statisticsRequests().size()), 1);
    f.advance(1ms);
    EXPECT_EQ(int(f.peer().statisticsRequests().size()), 2);
    EXPECT_EQ(f.peer().statisticsRequests().back(), f.coordinator->videoSender());
    const QStringList lines = f.lines().filter(QStringLiteral("Outbound video bytesSent=1200 "));
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.back().contains(QStringLiteral(" fps=30 ")));
    EXPECT_TRUE(lines.back().contains(QStringLiteral(" encoder=n/a codec=video/H264 rtt=n/a ")));
    // Opening the channel later does not start a second loop.
    f.openChannel();
    f.advance(2s);
    EXPECT_EQ(int(f.peer().statisticsRequests().size()), 3);
}
