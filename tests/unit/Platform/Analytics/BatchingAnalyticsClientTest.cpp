// The batching client on virtual time over a scripted HTTP session.
#include "Platform/Analytics/BatchingAnalyticsClient.h"
#include "Platform/Clock/FakeClock.h"
#include "Platform/Log/CapturingLog.h"
#include "Platform/Net/FakeNetSession.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <memory>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// The key every setup passes; the first test checks that the batch body carries it back unchanged
// as api_key.
const QString Key = QStringLiteral("phc_testkey");

// A 200 answer; tests either queue it for the next request with enqueue or return it from a
// handler for every request.
HttpResponse ok() { return HttpResponse{200, {}, R"({"status":1})"}; }

QJsonObject bodyOf(const HttpRequest &request)
{
    // A body that is not a JSON object yields an empty object here, so the helpers below return
    // empty results instead of failing.
    return QJsonDocument::fromJson(request.body).object();
}

QJsonArray batchOf(const HttpRequest &request)
{
    return bodyOf(request).value(QStringLiteral("batch")).toArray();
}

QStringList eventNames(const HttpRequest &request)
{
    QStringList names;
    // Names come out in batch order, so comparing them with numbered() checks both which events
    // were sent and their order.
    for (const auto &event : batchOf(request))
        names << event.toObject().value(QStringLiteral("event")).toString();
    return names;
}

// Both ends are included: numbered(1, 20) gives e1 to e20, twenty names, and from past to yields
// an empty list.
QStringList numbered(int from, int to)
{
    QStringList names;
    for (int i = from; i <= to; ++i)
        names << QStringLiteral("e%1").arg(i);
    return names;
}

class BatchingAnalyticsClientTest : public ::testing::Test {
protected:
    // Each test calls this itself, so it can queue responses or capture first. With lifecycle true
    // the client adds an "Application Opened" event, which the tests show is absent otherwise.
    void setUp(bool lifecycle = false)
    {
        client.setup({Key, QUrl(QStringLiteral("https://ingest.test")), lifecycle});
    }
    void captureNumbered(int from, int to)
    {
        for (const QString &name : numbered(from, to))
            client.capture(name, {});
    }
    // Answers every pending request with `result`, oldest first.
    void answerPending(const FakeNetSession::Result &result)
    {
        // pendingRequests yields the indexes of requests not yet answered; each gets the same
        // result.
        for (const auto index : net.pendingRequests())
            net.respond(index, result);
    }

    FakeClock clock;
    FakeNetSession net;
    CapturingLog log;
    // Its messages land in log, where the queue-bound test looks them up under the "analytics"
    // category.
    Logger logger{log, QStringLiteral("app"), QStringLiteral("analytics")};
    // Declared after the session, clock and logger it is handed, so it is built after them and
    // destroyed before them.
    BatchingAnalyticsClient client{net, clock, &logger};
};

TEST_F(BatchingAnalyticsClientTest, BatchHasTheIngestionShape)
{
    // Queued before setup so the client's first request is answered with success.
    net.enqueue(ok());
    setUp(/*lifecycle*/ true);
    // Moves virtual time so the captured event's timestamp lands 1.5 s after the opening event's:
    // .500 against .000 in the milliseconds.
    clock.advance(1500ms);
    client.capture(QStringLiteral("vono_auth_started"),
                   {{QStringLiteral("source"), QStringLiteral("menu_bar")},
                    {QStringLiteral("distinct_id"), QStringLiteral("ha_1")},
                    {QStringLiteral("nested"), QVariantMap{{QStringLiteral("n"), 2}}}});
    ASSERT_EQ(net.requestCount(), 0u) << "a lone event waits for the periodic flush";

    // Thirty seconds reaches the periodic flush, which sends both held events in one request.
    clock.advance(30s);

    ASSERT_EQ(net.requestCount(), 1u);
    const HttpRequest &request = net.request(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, QUrl(QStringLiteral("https://ingest.test/batch/")));
    EXPECT_EQ(request.headers, (HttpHeaders{{"Content-Type", "application/json"}}));
    // Only the presence of a response size limit is checked, not its value.
    EXPECT_TRUE(request.maxResponseBody.has_value());
    EXPECT_EQ(bodyOf(request).value(QStringLiteral("api_key")).toString(), Key);

    const QJsonArray batch = batchOf(request);
    ASSERT_EQ(batch.size(), 2);
    const QJsonObject opened = batch[0].toObject();
    EXPECT_EQ(opened.value(QStringLiteral("event")).toString(), QStringLiteral("Application Opened"));
    EXPECT_EQ(opened.value(QStringLiteral("timestamp")).toString(),
              QStringLiteral("2026-01-01T00:00:00.000Z"));
    // The opening event carries nothing but the client's own distinct_id.
    EXPECT_EQ(opened.value(QStringLiteral("properties")).toObject(),
              (QJsonObject{{QStringLiteral("distinct_id"), client.distinctId()}}));

    const QJsonObject event = batch[1].toObject();
    EXPECT_EQ(event.value(QStringLiteral("event")).toString(), QStringLiteral("vono_auth_started"));
    EXPECT_EQ(event.value(QStringLiteral("timestamp")).toString(),
              QStringLiteral("2026-01-01T00:00:01.500Z"));
    // The caller's distinct_id is kept as given, and the nested QVariantMap arrives as a nested
    // JSON object.
    EXPECT_EQ(event.value(QStringLiteral("properties")).toObject(),
              (QJsonObject{{QStringLiteral("source"), QStringLiteral("menu_bar")},
                           {QStringLiteral("distinct_id"), QStringLiteral("ha_1")},
                           {QStringLiteral("nested"), QJsonObject{{QStringLiteral("n"), 2}}}}));
    EXPECT_EQ(client.heldEvents(), 0u);
}

TEST_F(BatchingAnalyticsClientTest, TwentyQueuedEventsGoAtOnceWithoutWaitingForTheClock)
{
    // Every request is answered with success, so no responses need queuing.
    net.setHandler([](const HttpRequest &) { return std::optional<FakeNetSession::Result>(ok()); });
    setUp();
    // Nineteen events stay one short of a batch of twenty, so nothing is sent yet.
    captureNumbered(1, 19);
    EXPECT_EQ(net.requestCount(), 0u);

    // The twentieth event fills the batch and sends it at once, with no clock advance.
    captureNumbered(20, 20);

    ASSERT_EQ(net.requestCount(), 1u);
    EXPECT_EQ(eventNames(net.request(0)), numbered(1, 20));
    // Events 21 to 39 are nineteen more, again one short, so no second request follows.
    captureNumbered(21, 39);
    EXPECT_EQ(net.requestCount(), 1u);
}

TEST_F(BatchingAnalyticsClientTest, NothingIsCapturedBeforeSetupNorAfterClose)
{
    // Before setup a capture is dropped, not held for later.
    client.capture(QStringLiteral("early"), {});
    EXPECT_EQ(client.heldEvents(), 0u);

    setUp();
    net.enqueue(ok());
    // With no lifecycle events and an empty queue, close has nothing to deliver and is ready at
    // once.
    auto closing = client.close(2s);
    client.capture(QStringLiteral("late"), {});

    EXPECT_TRUE(closing.isReady());
    EXPECT_EQ(client.heldEvents(), 0u);
    // A minute passes the point where the other tests see a periodic flush, yet no request is
    // made.
    clock.advance(60s);
    EXPECT_EQ(net.requestCount(), 0u);
}

TEST_F(BatchingAnalyticsClientTest, IdentifyAndResetChangeWhoLaterEventsBelongTo)
{
    setUp();
    const QString anonymous = client.distinctId();
    // Emits a "$identify" event whose properties hold the new id and, under "$set", the given
    // traits.
    client.identify(QStringLiteral("ha_42"), {{QStringLiteral("role"), QStringLiteral("host")}});
    client.capture(QStringLiteral("after_identify"), {});
    // Gives the client a fresh anonymous id, different from both the identified one and the id it
    // began with.
    client.reset();
    client.capture(QStringLiteral("after_reset"), {});
    net.enqueue(ok());

    clock.advance(30s);

    ASSERT_EQ(net.requestCount(), 1u);
    const QJsonArray batch = batchOf(net.request(0));
    ASSERT_EQ(batch.size(), 3);
    const auto properties = [&](int i) {
        return batch[i].toObject().value(QStringLiteral("properties")).toObject();
    };
    EXPECT_EQ(batch[0].toObject().value(QStringLiteral("event")).toString(), QStringLiteral("$identify"));
    EXPECT_EQ(properties(0),
              (QJsonObject{{QStringLiteral("distinct_id"), QStringLiteral("ha_42")},
                           {QStringLiteral("$set"), QJsonObject{{QStringLiteral("role"), QStringLiteral("host")}}}}));
    EXPECT_EQ(properties(1).value(QStringLiteral("distinct_id")).toString(), QStringLiteral("ha_42"));
    const QString afterReset = properties(2).value(QStringLiteral("distinct_id")).toString();
    EXPECT_NE(afterReset, QStringLiteral("ha_42"));
    EXPECT_NE(afterReset, anonymous);
    EXPECT_EQ(afterReset, client.distinctId());
}

TEST_F(BatchingAnalyticsClientTest, SettingUpAgainOpensTheApplicationOnlyOnce)
{
    setUp(true);
    // The second setup adds no second opening event.
    setUp(true);
    net.enqueue(ok());
    clock.advance(30s);
    ASSERT_EQ(net.requestCount(), 1u);
    EXPECT_EQ(eventNames(net.request(0)), QStringList{QStringLiteral("Application Opened")});
}

TEST_F(BatchingAnalyticsClientTest, FailedDeliveryKeepsTheBatchOrDropsWhatTheServiceRefused)
{
    struct Case {
        const char *name;
        FakeNetSession::Result result;
        bool kept;
    };
    // Transport failures, 503 and 429 keep the batch for later. For 400 and 401 the service
    // answered and refused it, so it is dropped.
    const Case cases[] = {
        {"no connection", Unexpected{urlError(url_error::CannotConnectToHost)}, true},
        {"timed out", Unexpected{urlError(url_error::TimedOut)}, true},
        {"unavailable", HttpResponse{503, {}, {}}, true},
        {"too many requests", HttpResponse{429, {}, {}}, true},
        {"bad request", HttpResponse{400, {}, {}}, false},
        {"unknown key", HttpResponse{401, {}, {}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session and client per case keeps request counts starting at zero; the fixture's
        // clock and logger are shared, so virtual time carries over between cases.
        FakeNetSession session;
        BatchingAnalyticsClient subject(session, clock, &logger);
        subject.setup({Key, QUrl(QStringLiteral("https://ingest.test")), false});
        for (const QString &name : numbered(1, 20))
            subject.capture(name, {});
        // Twenty captures fill one batch, sent at once and left unanswered until the next line.
        ASSERT_EQ(session.pendingRequests().size(), 1);

        session.respond(0, c.result);
        session.setHandler([](const HttpRequest &) { return std::optional<FakeNetSession::Result>(ok()); });
        for (const QString &name : numbered(21, 40))
            subject.capture(name, {});
        if (c.kept) {
            // Twenty more while the service is unreachable do not send again at once...
            EXPECT_EQ(session.requestCount(), 1u);
            // Forty held: the twenty kept from the failed batch and the twenty captured since.
            EXPECT_EQ(subject.heldEvents(), 40u);
            // ...the next periodic flush sends the kept batch first.
            clock.advance(30s);
            ASSERT_EQ(session.requestCount(), 2u);
            // One request carries all forty, kept events first, so this flush does not cut them
            // into batches of twenty.
            EXPECT_EQ(eventNames(session.request(1)), numbered(1, 40));
        } else {
            // The service answered: the refused batch is gone and sending goes on as usual.
            ASSERT_EQ(session.requestCount(), 2u);
            // The refused batch is not resent; the twentieth new capture sends e21 to e40 straight
            // away.
            EXPECT_EQ(eventNames(session.request(1)), numbered(21, 40));
        }
        EXPECT_EQ(subject.heldEvents(), 0u);
    }
}

TEST_F(BatchingAnalyticsClientTest, StoppingDropsWhatIsQueuedOrKeptAndSendsNothingUntilSetUpAgain)
{
    setUp(/*lifecycle*/ true);
    captureNumbered(1, 19); // with "Application Opened", one batch in flight
    ASSERT_EQ(net.pendingRequests().size(), 1);
    // Six more stay queued behind the batch in flight.
    captureNumbered(20, 25);

    client.stop();
    // The batch on the wire fails after the stop: it is not kept for a retry.
    answerPending(HttpResponse{503, {}, {}});
    // Both the six queued events and the failed batch are gone.
    EXPECT_EQ(client.heldEvents(), 0u);
    client.capture(QStringLiteral("after"), {});
    // Ninety seconds passes several periodic flush points without a send, and the capture just
    // made is not held.
    clock.advance(90s);
    auto closing = client.close(2s);
    EXPECT_TRUE(closing.isReady());
    EXPECT_EQ(net.requestCount(), 1u) << "nothing after the stop, not even \"Application Closed\"";

    // Setting up again starts from an empty queue; the application was opened only once.
    net.setHandler([](const HttpRequest &) { return std::optional<FakeNetSession::Result>(ok()); });
    setUp(true);
    client.capture(QStringLiteral("again"), {});
    clock.advance(30s);
    ASSERT_EQ(net.requestCount(), 2u);
    EXPECT_EQ(eventNames(net.request(1)), QStringList{QStringLiteral("again")});
}

TEST_F(BatchingAnalyticsClientTest, QueueDropsTheOldestPastItsBoundAndKeepsTheBatchInFlight)
{
    setUp();
    // Exactly one batch, so e1 to e20 are on the wire and held until answered.
    captureNumbered(1, 20); // in flight, unanswered
    ASSERT_EQ(net.pendingRequests().size(), 1);
    // 1030 more captures would bring the total to 1050, fifty past the bound of 1000. The oldest
    // queued events, e21 to e70, are dropped, while the twenty in flight stay.
    captureNumbered(21, 1050);
    EXPECT_EQ(client.heldEvents(), 1000u);

    // A connection failure keeps the twenty in flight, so the total stays at the bound.
    answerPending(Unexpected{urlError(url_error::CannotConnectToHost)});
    EXPECT_EQ(client.heldEvents(), 1000u);
    // At least one message must have been logged under the analytics category.
    EXPECT_FALSE(log.messages(CapturingLog::Kind::Unified, QStringLiteral("analytics")).isEmpty());

    // The next flush delivers everything held, oldest first, in batches.
    net.setHandler([](const HttpRequest &) { return std::optional<FakeNetSession::Result>(ok()); });
    clock.advance(30s);
    QStringList delivered;
    // Index 0 is the failed request, so deliveries are gathered from index 1 on.
    for (std::size_t i = 1; i < net.requestCount(); ++i)
        delivered << eventNames(net.request(i));
    // The twenty once in flight plus e71 to e1050, 980 names, make up the 1000 held.
    EXPECT_EQ(delivered, numbered(1, 20) + numbered(71, 1050));
    EXPECT_EQ(client.heldEvents(), 0u);
}

TEST_F(BatchingAnalyticsClientTest, CloseDeliversWhatIsQueuedWithinItsBound)
{
    setUp(true);
    client.capture(QStringLiteral("last"), {});
    // close sends what is queued, plus "Application Closed", in one request and waits up to 2 s
    // for the answer.
    auto closing = client.close(2s);

    ASSERT_EQ(net.pendingRequests().size(), 1);
    EXPECT_EQ(eventNames(net.request(0)),
              (QStringList{QStringLiteral("Application Opened"), QStringLiteral("last"),
                           QStringLiteral("Application Closed")}));
    EXPECT_FALSE(closing.isReady());
    answerPending(ok());
    // Runs the work queued by the answer so the close can complete.
    FakeClock::flush();
    EXPECT_TRUE(closing.isReady());
}

TEST_F(BatchingAnalyticsClientTest, CloseGivesUpAfterItsBoundWhenTheServiceDoesNotAnswer)
{
    setUp();
    client.capture(QStringLiteral("last"), {});
    auto closing = client.close(2s);

    // One millisecond short of the 2 s bound, the close is still waiting.
    clock.advance(1999ms);
    EXPECT_FALSE(closing.isReady());
    clock.advance(1ms);
    EXPECT_TRUE(closing.isReady());
    // The request stays unanswered; the close completed on its bound alone.
    EXPECT_EQ(net.pendingRequests().size(), 1);
}

TEST_F(BatchingAnalyticsClientTest, GoingAwayWithABatchInFlightTouchesNothingLater)
{
    FakeNetSession session;
    // Held by unique_ptr so the test can destroy the client while the session and its pending
    // request outlive it.
    auto subject = std::make_unique<BatchingAnalyticsClient>(session, clock, &logger);
    subject->setup({Key, QUrl(QStringLiteral("https://ingest.test")), false});
    subject->capture(QStringLiteral("x"), {});
    auto closing = subject->close(2s);
    ASSERT_EQ(session.pendingRequests().size(), 1);

    // Destroys the client with a batch in flight and the close still waiting.
    subject.reset();
    session.respond(0, HttpResponse{503, {}, {}});
    FakeClock::flush();
    // The close result still completes after the client is gone, and the late 503 leads to no
    // further request.
    EXPECT_TRUE(closing.isReady());
    clock.advance(60s);
    EXPECT_EQ(session.requestCount(), 1u);
}

} // namespace
