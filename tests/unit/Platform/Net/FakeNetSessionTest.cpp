// The fakes' own behaviour where a mistake would let later services' tests pass wrongly.
#include "Platform/Net/FakeNetSession.h"
#include "support/Await.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

using namespace platform;
using vono_test::await;

namespace {

// A 200 response with no headers and the given body.
HttpResponse ok(QByteArray body)
{
    return HttpResponse{200, {}, std::move(body)};
}

// The handler is asked first; a request it declines (nullopt) takes the next scripted result, and
// with the script empty it stays pending until respond() is called with its number.
TEST(FakeNetSession, AnswersFromHandlerThenScriptThenByHand)
{
    FakeNetSession session;
    session.setHandler([](const HttpRequest &request) -> std::optional<FakeNetSession::Result> {
        if (request.url.path() == QLatin1String("/handled")) {
            return ok("from handler");
        }
        return std::nullopt;
    });
    // One scripted failure, taken by the first request the handler declines.
    session.enqueue(Unexpected{urlError(url_error::TimedOut)});

    auto scripted = session.send({QUrl(QStringLiteral("https://x.test/other"))});
    auto handled = session.send({QUrl(QStringLiteral("https://x.test/handled"))});
    HttpRequest post{QUrl(QStringLiteral("https://x.test/post")), "POST", {{"A", "1"}}, "body"};
    auto byHand = session.send(post);

    ASSERT_TRUE(scripted.isReady());
    EXPECT_EQ(await(std::move(scripted)).error(), urlError(url_error::TimedOut));
    ASSERT_TRUE(handled.isReady());
    EXPECT_EQ(await(std::move(handled))->body, "from handler");
    EXPECT_FALSE(byHand.isReady());
    // Every sent request takes the next number from 0, whether it is answered or not, so the POST,
    // sent third, is 2.
    EXPECT_EQ(session.pendingRequests(), QList<std::size_t>{2});
    EXPECT_EQ(session.request(2).method, "POST");
    EXPECT_EQ(session.request(2).body, "body");

    EXPECT_TRUE(session.respond(2, ok("by hand")));
    ASSERT_TRUE(byHand.isReady());
    EXPECT_EQ(await(std::move(byHand))->body, "by hand");
    // A request is answered once only; a second answer or an unknown number is refused with false.
    EXPECT_FALSE(session.respond(2, ok("twice")));
    EXPECT_FALSE(session.respond(3, ok("no such request")));
    EXPECT_TRUE(session.pendingRequests().isEmpty());
}

TEST(FakeNetSession, PendingRequestsFailAsCancelledWhenTheSessionGoes)
{
    // Destroying the session completes every pending request with a Cancelled error straight away
    // rather than leaving it suspended.
    auto session = std::make_unique<FakeNetSession>();
    auto pending = session->send({QUrl(QStringLiteral("https://x.test/"))});

    session.reset();

    ASSERT_TRUE(pending.isReady());
    EXPECT_EQ(await(std::move(pending)).error(), urlError(url_error::Cancelled));
}

class FakeWebSocket : public ::testing::Test {
protected:
    // Each test starts with one WebSocket task made by the session, read back through
    // webSockets(), the list of tasks it has made.
    void SetUp() override
    {
        session.webSocketTask(QUrl(QStringLiteral("wss://relay.test/ws")));
        ASSERT_EQ(session.webSockets().size(), 1u);
        task = session.webSockets().front();
    }

    FakeNetSession session;
    std::shared_ptr<FakeWebSocketTask> task;
};

TEST_F(FakeWebSocket, MessagesArriveInOrderOnlyWhileOpenThenTheFailure)
{
    // Before resume() the task is not open, so a delivery is refused.
    EXPECT_FALSE(task->deliverText(QStringLiteral("before resume")));
    task->resume();
    auto waiting = task->receive();
    EXPECT_TRUE(task->isReceiving());

    EXPECT_TRUE(task->deliverText(QStringLiteral("one")));
    ASSERT_TRUE(waiting.isReady());
    EXPECT_EQ(await(std::move(waiting))->text, QStringLiteral("one"));

    // Messages queue in arrival order and the close queues behind them: the two are read first,
    // and the close failure then repeats on every later receive.
    task->deliverBinary("two");
    task->deliverText(QStringLiteral("three"));
    EXPECT_TRUE(task->closeFromPeer(1000));
    EXPECT_FALSE(task->deliverText(QStringLiteral("after close")));

    EXPECT_EQ(await(task->receive())->data, "two");
    EXPECT_EQ(await(task->receive())->text, QStringLiteral("three"));
    for (int i = 0; i < 2; ++i) {
        auto failed = task->receive();
        ASSERT_TRUE(failed.isReady());
        EXPECT_EQ(await(std::move(failed)).error(), webSocketClosedError(1000, {}));
    }
}

TEST_F(FakeWebSocket, AMessageOverTheLimitEndsTheConnectionAfterEarlierOnes)
{
    task->resume();
    EXPECT_TRUE(task->deliverText(QString(MaxWebSocketMessageSize, u'a')));
    // Counted in UTF-8 bytes, as on the wire.
    EXPECT_FALSE(task->deliverText(QString(MaxWebSocketMessageSize / 2 + 1, QChar(0xe9))));
    // é takes two UTF-8 bytes, so MaxWebSocketMessageSize / 2 + 1 of them is over the limit with
    // fewer characters; the connection has then failed, so even a short message is refused, yet
    // the earlier message is still read before the too-large error.
    EXPECT_FALSE(task->deliverText(QStringLiteral("after")));
    EXPECT_EQ(await(task->receive())->text.size(), MaxWebSocketMessageSize);
    EXPECT_EQ(await(task->receive()).error(), webSocketMessageTooLargeError());

    // Binary messages meet the same byte limit, and failure() exposes the error the connection
    // ended with.
    FakeNetSession other;
    auto binary = other.webSocketTask(QUrl(QStringLiteral("wss://relay.test/ws")));
    other.webSockets().front()->resume();
    EXPECT_FALSE(other.webSockets().front()->deliverBinary(QByteArray(MaxWebSocketMessageSize + 1, 'b')));
    EXPECT_EQ(other.webSockets().front()->failure(), webSocketMessageTooLargeError());
}

TEST_F(FakeWebSocket, SendsWaitForResumeAndFailAsScripted)
{
    // A send before resume() is held and completes through a posted event once resumed, hence the
    // sendPostedEvents call.
    auto early = task->send(QStringLiteral("early"));
    EXPECT_FALSE(early.isReady());
    task->resume();
    QCoreApplication::sendPostedEvents();
    ASSERT_TRUE(early.isReady());
    EXPECT_TRUE(await(std::move(early)));

    // setSendError makes later sends fail with that error, and a failed send is absent from
    // sentTexts; nullopt restores success.
    task->setSendError(urlError(url_error::NetworkConnectionLost));
    EXPECT_EQ(await(task->send(QStringLiteral("lost"))).error(),
              urlError(url_error::NetworkConnectionLost));
    task->setSendError(std::nullopt);
    EXPECT_TRUE(await(task->send(QStringLiteral("late"))));

    EXPECT_EQ(task->sentTexts(), (QStringList{QStringLiteral("early"), QStringLiteral("late")}));
}

TEST_F(FakeWebSocket, CancelRecordsItsCodeAndFailsWaitersFromTheEventLoop)
{
    task->resume();
    auto waiting = task->receive();

    // cancel() records its code and reason and fails waiters through the event loop; afterwards
    // deliveries are refused and sends fail as Cancelled.
    task->cancel(1001, "going away");
    EXPECT_FALSE(waiting.isReady()); // not inside the canceller's call
    QCoreApplication::sendPostedEvents();

    ASSERT_TRUE(waiting.isReady());
    EXPECT_EQ(await(std::move(waiting)).error(), urlError(url_error::Cancelled));
    EXPECT_EQ(task->cancelCode(), 1001);
    EXPECT_EQ(task->cancelReason(), "going away");
    EXPECT_FALSE(task->deliverText(QStringLiteral("after cancel")));
    EXPECT_EQ(await(task->send(QStringLiteral("x"))).error(), urlError(url_error::Cancelled));
}

TEST(FakeNetSession, CutsBodiesPastTheRequestsLimitAsARealSessionReadsThem)
{
    FakeNetSession session;
    session.enqueue(ok("0123456789"));
    // The body limit applies to scripted and hand-made answers alike: 10 bytes under a limit of 4
    // keep "0123" and are flagged truncated, while exactly 4 bytes are kept whole and not flagged.
    HttpRequest limited{QUrl(QStringLiteral("https://x.test/a"))};
    limited.maxResponseBody = 4;

    const auto scripted = await(session.send(limited));
    // The scripted answer was used by the first send, so this one waits and is request 1.
    auto byHand = session.send(limited);
    session.respond(1, ok("abcd"));

    ASSERT_TRUE(scripted);
    EXPECT_EQ(scripted->body, "0123");
    EXPECT_TRUE(scripted->bodyTruncated);
    const auto answered = await(std::move(byHand));
    EXPECT_EQ(answered->body, "abcd");
    EXPECT_FALSE(answered->bodyTruncated);
}

} // namespace
