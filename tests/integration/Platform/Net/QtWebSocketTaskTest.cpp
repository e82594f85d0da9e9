// QtWebSocketTask against a QWebSocketServer on 127.0.0.1.
#include "LocalHttpServer.h"

#include "Platform/Net/QtNetSession.h"
#include "support/Await.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <gtest/gtest.h>

#include <functional>

using namespace platform;
using vono_test::await;

namespace {

// The value is in milliseconds, so this is 30 seconds per wait call; waitForCount may spend it
// once per missing emission.
constexpr int SignalWaitMs = 30'000; // a guard against hanging, never expected to run out

// Waits until `spy` has seen `count` emissions.
bool waitForCount(QSignalSpy &spy, qsizetype count)
{
    // A single wait() can return after one emission while more are needed, so it repeats; for
    // example, a count of 3 with one emission per wait takes three rounds. A count already
    // reached, including 0, returns true without waiting.
    while (spy.count() < count) {
        if (!spy.wait(SignalWaitMs)) {
            // One round that times out fails the whole wait, without trying further rounds.
            return false;
        }
    }
    return true;
}

// Each test gets a fresh server, session and peer list; the server listens on a port chosen at
// SetUp, and every connection the tests accept is kept in peers.
class NetSessionWebSocket : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free port; url() reads it back through serverPort(), so it
    // is only meaningful after SetUp.
    void SetUp() override { ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0)); }

    QUrl url() const
    {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1/socket").arg(server.serverPort()));
    }

    // A task connected to the server, and the server's end of it.
    std::pair<std::shared_ptr<WebSocketTask>, QWebSocket *> connectTask()
    {
        // The spy exists before resume(), so a newConnection emitted while the client connects is
        // counted rather than missed.
        QSignalSpy accepted(&server, &QWebSocketServer::newConnection);
        auto task = session.webSocketTask(url());
        task->resume();
        // EXPECT rather than ASSERT: gtest's ASSERT macros can only be used in functions returning
        // void.
        EXPECT_TRUE(waitForCount(accepted, 1));
        QWebSocket *peer = server.nextPendingConnection();
        // The fixture takes ownership of the server-side socket, so peers opened by several cases
        // in one test live until the fixture is torn down.
        peers.emplace_back(peer);
        // The server accepts before the client has read the handshake's answer; a send
        // completes only once the client is open too.
        EXPECT_TRUE(await(task->send(QStringLiteral("hello"))));
        return {task, peer};
    }

    QWebSocketServer server{QStringLiteral("test"), QWebSocketServer::NonSecureMode};
    std::vector<std::unique_ptr<QWebSocket>> peers; // destroyed before the server
    // Declared last, so it is destroyed first, before the peers and the server.
    QtNetSession session;
};

QString textOf(const Expected<WebSocketMessage, Error> &message)
{
    return message && message->kind == WebSocketMessage::Kind::Text ? message->text
                                                                     : QStringLiteral("<none>");
}

TEST_F(NetSessionWebSocket, ReceivesTextAndBinaryInOrderWhetherBufferedOrAwaited)
{
    auto [task, peer] = connectTask();
    // All three messages are sent before the client asks for any, so they must be held on the
    // client side in arrival order.
    peer->sendTextMessage(QStringLiteral("one"));
    // The explicit length 5 keeps every byte; without it the constructor would stop at the leading
    // zero byte.
    peer->sendBinaryMessage(QByteArray("\x00\x02two", 5));
    peer->sendTextMessage(QStringLiteral("three"));
    // The pong comes back after the client has read every frame sent before the ping.
    QSignalSpy pong(peer, &QWebSocket::pong);
    peer->ping();
    ASSERT_TRUE(waitForCount(pong, 1));

    // Once the pong has arrived, the first message is already held, so receive() completes without
    // waiting.
    auto first = task->receive();
    ASSERT_TRUE(first.isReady()); // buffered: no wait
    EXPECT_EQ(textOf(await(std::move(first))), QStringLiteral("one"));
    const auto second = await(task->receive());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, WebSocketMessage::Kind::Binary);
    EXPECT_EQ(second->data, QByteArray("\x00\x02two", 5));
    EXPECT_EQ(textOf(await(task->receive())), QStringLiteral("three"));

    // The held messages are used up, so this receive stays pending until the peer sends another
    // one.
    auto awaited = task->receive();
    EXPECT_FALSE(awaited.isReady());
    peer->sendTextMessage(QStringLiteral("four"));
    EXPECT_EQ(textOf(await(std::move(awaited))), QStringLiteral("four"));

    // 1000 is the WebSocket close code for a normal closure.
    task->cancel(1000, {});
}

TEST_F(NetSessionWebSocket, SendsCompleteInOrderIncludingThoseMadeWhileConnecting)
{
    QSignalSpy accepted(&server, &QWebSocketServer::newConnection);
    auto task = session.webSocketTask(url());
    task->resume();
    // These sends are made before any connection is accepted, so they can only complete once the
    // handshake finishes.
    auto early1 = task->send(QStringLiteral("early 1"));
    auto early2 = task->send(QStringLiteral("early 2"));
    EXPECT_FALSE(early1.isReady());
    ASSERT_TRUE(waitForCount(accepted, 1));
    peers.emplace_back(server.nextPendingConnection());
    QSignalSpy texts(peers.back().get(), &QWebSocket::textMessageReceived);

    EXPECT_TRUE(await(std::move(early1)));
    EXPECT_TRUE(await(std::move(early2)));
    EXPECT_TRUE(await(task->send(QStringLiteral("later"))));

    // The peer must see the queued sends first and the later one last, in the order they were
    // made.
    ASSERT_TRUE(waitForCount(texts, 3));
    EXPECT_EQ(texts[0][0].toString(), QStringLiteral("early 1"));
    EXPECT_EQ(texts[1][0].toString(), QStringLiteral("early 2"));
    EXPECT_EQ(texts[2][0].toString(), QStringLiteral("later"));
    task->cancel(1000, {});
}

TEST_F(NetSessionWebSocket, PeerCloseEndsReceivingAfterEarlierMessages)
{
    struct Case {
        const char *name;
        std::function<void(QWebSocket &)> end;
        QString description;
    };
    // Three ways of ending: an explicit close with code 4000 and a reason, a close with the
    // default code 1000, and a dropped connection without a close frame, which is reported as
    // 1006.
    const Case cases[] = {
        {"close with code and reason",
         [](QWebSocket &peer) {
             peer.close(static_cast<QWebSocketProtocol::CloseCode>(4000), QStringLiteral("bye"));
         },
         QStringLiteral("The network connection was lost. (close code 4000: bye)")},
        {"plain close", [](QWebSocket &peer) { peer.close(); },
         QStringLiteral("The network connection was lost. (close code 1000)")},
        {"dropped without a close frame",
         [](QWebSocket &peer) {
             peer.flush(); // abort() would discard the message still buffered
             peer.abort();
         },
         QStringLiteral("The network connection was lost. (close code 1006)")},
    };
    // Each case opens its own connection through connectTask(); earlier peers stay in the
    // fixture's list.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto [task, peer] = connectTask();
        peer->sendTextMessage(QStringLiteral("last words"));
        c.end(*peer);

        // The message sent before the end still arrives ahead of the failure.
        EXPECT_EQ(textOf(await(task->receive())), QStringLiteral("last words"));
        const auto ended = await(task->receive());
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().code, url_error::NetworkConnectionLost);
        // The description carries the close code and, when one was sent, the reason, e.g. "(close
        // code 4000: bye)".
        EXPECT_EQ(ended.error().description, c.description);

        // From now on everything fails the same way, without waiting.
        auto again = task->receive();
        // After the end has been seen once, receive and send both return futures that are already
        // complete, holding the same error.
        ASSERT_TRUE(again.isReady());
        EXPECT_EQ(await(std::move(again)).error(), ended.error());
        auto send = task->send(QStringLiteral("too late"));
        ASSERT_TRUE(send.isReady());
        EXPECT_EQ(await(std::move(send)).error(), ended.error());
    }
}

TEST_F(NetSessionWebSocket, AMessageOverTheLimitEndsTheConnection)
{
    struct Case {
        const char *name;
        std::function<void(QWebSocket &)> send;
    };
    // A message of exactly MaxWebSocketMessageSize characters must still arrive, so the limit is
    // inclusive; one character more ends the connection.
    const QString atLimit(MaxWebSocketMessageSize, u'a');
    const Case cases[] = {
        {"one text frame", [](QWebSocket &peer) { peer.sendTextMessage(QString(MaxWebSocketMessageSize + 1, u'b')); }},
        {"one binary frame", [](QWebSocket &peer) { peer.sendBinaryMessage(QByteArray(MaxWebSocketMessageSize + 1, 'b')); }},
        {"small frames adding up",
         [](QWebSocket &peer) {
             // With 64 KiB frames no single frame is over the limit; only the frames added
             // together exceed it.
             peer.setOutgoingFrameSize(64 * 1024);
             peer.sendBinaryMessage(QByteArray(MaxWebSocketMessageSize + 1, 'b'));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto [task, peer] = connectTask();
        QSignalSpy disconnected(peer, &QWebSocket::disconnected);
        // The at-limit message goes first, to show that messages before the oversized one are
        // still delivered.
        peer->sendTextMessage(atLimit);
        c.send(*peer);

        EXPECT_EQ(textOf(await(task->receive())).size(), MaxWebSocketMessageSize);
        const auto ended = await(task->receive());
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error(), webSocketMessageTooLargeError());
        ASSERT_TRUE(waitForCount(disconnected, 1));
        // CloseCodeTooMuchData is the WebSocket code 1009, which the client must send as it
        // closes.
        EXPECT_EQ(peer->closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    }
}

TEST_F(NetSessionWebSocket, CancelClosesWithItsCodeAndFailsPendingReceive)
{
    auto [task, peer] = connectTask();
    QSignalSpy disconnected(peer, &QWebSocket::disconnected);
    auto pending = task->receive();

    // 1001 is the WebSocket going-away code, which the peer sees as CloseCodeGoingAway along with
    // the reason.
    task->cancel(1001, "going away");
    task.reset(); // the pending receive keeps the task alive

    // The pending receive fails as cancelled rather than with a connection-lost error.
    const auto result = await(std::move(pending));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), urlError(url_error::Cancelled));
    ASSERT_TRUE(waitForCount(disconnected, 1));
    EXPECT_EQ(peer->closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
    EXPECT_EQ(peer->closeReason(), QStringLiteral("going away"));
}

TEST_F(NetSessionWebSocket, CancelBeforeOpenFailsQueuedWorkAsCancelled)
{
    // Covers a task that was never resumed and one cancelled while its handshake is still in
    // progress; both must fail queued work as cancelled.
    for (const bool resumed : {false, true}) {
        SCOPED_TRACE(resumed ? "while connecting" : "never resumed");
        auto task = session.webSocketTask(url());
        if (resumed) {
            task->resume();
        }
        auto receive = task->receive();
        auto send = task->send(QStringLiteral("queued"));

        // Cancelling before the connection opens fails the receive and the send queued before it.
        task->cancel(1001, {});
        task.reset();

        EXPECT_EQ(await(std::move(receive)).error(), urlError(url_error::Cancelled));
        EXPECT_EQ(await(std::move(send)).error(), urlError(url_error::Cancelled));
    }
}

TEST_F(NetSessionWebSocket, ConnectionFailuresFailReceiveAndSend)
{
    LocalHttpServer notAWebSocketServer;
    notAWebSocketServer.setHandler([](const LocalHttpServer::Request &) {
        // Any request, including the upgrade, gets a 404, so the WebSocket handshake is rejected.
        return LocalHttpServer::Reply{404, {}, "no socket here"};
    });
    // Binding port 0 and then closing gives a local port with nothing listening on it, so
    // connecting there is refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 refusedPort = probe.serverPort();
    probe.close();

    struct Case {
        const char *name;
        QUrl url;
        int code;
    };
    // Two cases fail on the network (refused, rejected handshake) and two fail on the address
    // alone (a scheme other than ws, an empty host).
    const Case cases[] = {
        {"refused", QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(refusedPort)),
         url_error::CannotConnectToHost},
        {"handshake rejected", notAWebSocketServer.url(QStringLiteral("/socket")),
         url_error::BadServerResponse},
        {"unsupported scheme", QUrl(QStringLiteral("ftp://127.0.0.1/")), url_error::UnsupportedURL},
        {"no host", QUrl(QStringLiteral("ws:///path")), url_error::BadURL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto task = session.webSocketTask(c.url);
        auto receive = task->receive();
        auto send = task->send(QStringLiteral("hello"));
        // The receive and the send are requested before resume(), so both must fail with the
        // connection's error.
        task->resume();

        const auto received = await(std::move(receive));
        ASSERT_FALSE(received);
        EXPECT_EQ(received.error().code, c.code) << received.error().description.toStdString();
        // The send fails with exactly the error the receive reported.
        EXPECT_EQ(await(std::move(send)).error(), received.error());
    }
}

} // namespace
