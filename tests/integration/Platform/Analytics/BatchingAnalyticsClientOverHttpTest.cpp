// The batching client over the real HTTP session and clock, against a local ingestion server.
#include "LocalHttpServer.h"

#include "Platform/Analytics/BatchingAnalyticsClient.h"
#include "Platform/Clock/SystemClock.h"
#include "Platform/Log/CapturingLog.h"
#include "Platform/Net/QtNetSession.h"
#include "support/Await.h"
#include "support/Waiting.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <gtest/gtest.h>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// The key the client is set up with; the first test checks that it comes back as api_key in the
// batch body.
const QString Key = QStringLiteral("phc_integration");

// Inclusive at both ends: numbered(1, 3) gives e1, e2, e3, and a from greater than to gives an
// empty list.
QStringList numbered(int from, int to)
{
    QStringList names;
    for (int i = from; i <= to; ++i)
        names << QStringLiteral("e%1").arg(i);
    return names;
}

class AnalyticsOverHttp : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.setHandler([](const LocalHttpServer::Request &) {
            return LocalHttpServer::Reply{200, {{"Content-Type", "application/json"}}, R"({"status":1})"};
        });
    }
    // With lifecycle on, the tests expect an Application Opened event first and an Application
    // Closed event on close; with it off, only the captured events are sent.
    void setUp(bool lifecycle)
    {
        QUrl origin = server.url(QString());
        client.setup({Key, origin, lifecycle});
    }
    // Each event carries its own number as property n, taken from the name after the leading e:
    // e17 gets 17.
    void captureNumbered(int from, int to)
    {
        for (const QString &name : numbered(from, to))
            client.capture(name, {{QStringLiteral("n"), name.mid(1).toInt()}});
    }
    // Event names of every batch the server received, in order of arrival.
    QStringList delivered() const
    {
        QStringList names;
        for (const auto &request : server.requests()) {
            for (const auto &event : request.json().value(QStringLiteral("batch")).toArray())
                names << event.toObject().value(QStringLiteral("event")).toString();
        }
        return names;
    }

    LocalHttpServer server;
    QtNetSession net;
    SystemClock clock;
    CapturingLog log;
    Logger logger{log, QStringLiteral("app"), QStringLiteral("analytics")};
    BatchingAnalyticsClient client{net, clock, &logger};
};

TEST_F(AnalyticsOverHttp, TwentyEventsArriveAsOneBatchOfTheRightShape)
{
    setUp(/*lifecycle*/ true);
    // Nothing calls close here, so twenty queued events alone must start the send, and as a single
    // request.
    captureNumbered(1, 19); // with "Application Opened", twenty

    ASSERT_TRUE(test_wait::waitUntil([&] { return server.requests().size() == 1; }));
    const auto &request = server.requests().first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, QStringLiteral("/batch/"));
    EXPECT_EQ(request.header("content-type"), "application/json");
    const QJsonObject body = request.json();
    EXPECT_EQ(body.value(QStringLiteral("api_key")).toString(), Key);
    EXPECT_EQ(delivered(), QStringList{QStringLiteral("Application Opened")} + numbered(1, 19));
    for (const auto &value : body.value(QStringLiteral("batch")).toArray()) {
        const QJsonObject event = value.toObject();
        const QJsonObject properties = event.value(QStringLiteral("properties")).toObject();
        EXPECT_EQ(properties.value(QStringLiteral("distinct_id")).toString(), client.distinctId());
        const auto timestamp = QDateTime::fromString(event.value(QStringLiteral("timestamp")).toString(),
                                                     Qt::ISODateWithMs);
        EXPECT_TRUE(timestamp.isValid());
        // Each timestamp must parse as ISO 8601 with milliseconds and carry UTC.
        EXPECT_EQ(timestamp.timeSpec(), Qt::UTC);
    }
    // Index 5 is e5, because Application Opened sits at index 0; an n of 5 checks both the order
    // and the property.
    EXPECT_EQ(server.requests().first().json().value(QStringLiteral("batch")).toArray()[5]
                  .toObject().value(QStringLiteral("properties")).toObject()
                  .value(QStringLiteral("n")).toInt(),
              5);
}

TEST_F(AnalyticsOverHttp, CloseDeliversWhatIsQueuedBeforeItCompletes)
{
    setUp(true);
    captureNumbered(1, 3);

    vono_test::await(client.close(5s));

    EXPECT_EQ(delivered(), QStringList{QStringLiteral("Application Opened")} + numbered(1, 3)
                               + QStringList{QStringLiteral("Application Closed")});
}

TEST_F(AnalyticsOverHttp, ADownServerLosesNoMoreThanTheQueueBound)
{
    bool down = true;
    QStringList accepted;
    server.setHandler([&](const LocalHttpServer::Request &request) {
        if (down) // the connection is dropped without a word
            return LocalHttpServer::Reply{0, {}, {}};
        for (const auto &event : request.json().value(QStringLiteral("batch")).toArray())
            accepted << event.toObject().value(QStringLiteral("event")).toString();
        return LocalHttpServer::Reply{200, {}, {}};
    });
    // Counts the analytics log lines that report a failed batch kept for later.
    const auto failures = [&] {
        return log.messages(CapturingLog::Kind::Unified, QStringLiteral("analytics"))
            .filter(QStringLiteral("kept for later"))
            .size();
    };
    setUp(false);
    captureNumbered(1, 20);
    // The delivery of the first twenty events fails once before more are captured.
    ASSERT_TRUE(test_wait::waitUntil([&] { return failures() > 0; }));
    // The 20 held events plus 1030 new ones make 1050 against a bound of 1000, so the oldest 50,
    // e1 to e50, are dropped; lifecycle is off, so no Application Opened takes a place.
    captureNumbered(21, 1050);
    // One turn of the loop, in which a retry would show up as a second failure.
    QCoreApplication::processEvents();
    EXPECT_EQ(failures(), 1) << "a failed delivery waits for the next flush";
    EXPECT_EQ(client.heldEvents(), 1000u);

    down = false;
    // With the server up, close sends all 1000 held events, which are checked below as e51 to
    // e1050.
    vono_test::await(client.close(10s));

    EXPECT_EQ(accepted, numbered(51, 1050));
}

TEST_F(AnalyticsOverHttp, AServerThatNeverAnswersHoldsUpNeitherTheMainThreadNorQuit)
{
    // Returning no reply leaves the request open and unanswered.
    server.setHandler([](const LocalHttpServer::Request &) { return std::nullopt; });
    setUp(false);
    captureNumbered(1, 20);
    // Twenty events again make one request, and this request now hangs.
    ASSERT_TRUE(test_wait::waitUntil([&] { return server.requests().size() == 1; }));

    // The event loop keeps turning while the request hangs.
    bool timerRan = false;
    QTimer::singleShot(0, [&timerRan] { timerRan = true; });
    EXPECT_TRUE(test_wait::waitUntil([&] { return timerRan; }));

    // 300 ms is close()'s own bound, the behaviour under test, not a wait.
    const auto closed = test_wait::awaitFor(
        [](BatchingAnalyticsClient &subject) -> QCoro::Task<bool> {
            co_await subject.close(300ms);
            co_return true;
        }(client));
    // A value means close returned within its own bound while the request still hung.
    EXPECT_TRUE(closed.has_value());
}

} // namespace
