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

namespace {

// A connection whose statistics arrive when the test says.
class HeldStatisticsPeer : public platform::FakeRTCPeerConnection {
public:
    HeldStatisticsPeer() : FakeRTCPeerConnection(platform::RTCConfiguration{}, platform::RTCMediaConstraints{}) {}

    QCoro::Task<platform::Expected<platform::RTCStatisticsReport, platform::Error>>
    statistics(std::shared_ptr<platform::RTCRtpSender>) override
    {
        auto waiting = std::make_shared<platform::completion::Completion<platform::RTCStatisticsReport>>();
        m_waiting.push_back(waiting);
        co_return co_await waiting->wait();
    }
    std::size_t waiting() const { return m_waiting.size(); }
    void answer(const platform::RTCStatisticsReport &report)
    {
        for (const auto &waiting : std::exchange(m_waiting, {})) {
            waiting->complete(report, platform::completion::Resume::Now);
        }
    }

private:
    std::vector<std::shared_ptr<platform::completion::Completion<platform::RTCStatisticsReport>>> m_waiting;
};

} // namespace

// A report asked for in the session and delivered after it ended is nobody's: not logged.
TEST(SessionStatisticsPart, AReportThatArrivesAfterThePartIsGoneIsNotLogged)
{
    platform::RTCStatisticsReport report;
    report.statistics = {{QStringLiteral("out"), QStringLiteral("outbound-rtp"), 0, {{"kind", "video"}, {"bytesSent", 1200}}}};
    for (const bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "dropped" : "kept");
        platform::FakeClock clock;
        platform::CapturingLog log;
        auto peer = std::make_shared<HeldStatisticsPeer>();
        auto sender = std::make_shared<platform::FakeRTCRtpSender>(QStringLiteral("video"), nullptr);
        auto part = std::make_unique<vono::SessionStatistics>(
            peer, sender, clock, platform::Logger(log, QStringLiteral("test"), QStringLiteral("test")));
        ASSERT_TRUE(part->startIfNeeded());
        ASSERT_EQ(peer->waiting(), 1u); // the first sample is asked for at once
        if (dropped) {
            part.reset();
        }
        peer->answer(report);
        EXPECT_EQ(log.messages(platform::CapturingLog::Kind::Unified).filter(QStringLiteral("Outbound video bytesSent=1200")).size(),
                  dropped ? 0 : 1);
        clock.advance(std::chrono::seconds(2)); // the next sample, for a part that is still there
        platform::FakeClock::flush();
        EXPECT_EQ(peer->waiting(), dropped ? 0u : 1u);
        // A waiting request holds the connection: answer it, or neither would ever go.
        part.reset();
        peer->answer({});
    }
}
