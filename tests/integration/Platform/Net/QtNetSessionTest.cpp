// QtNetSession's HTTP side against a local server on 127.0.0.1.
#include "LocalHttpServer.h"

#include "Platform/Net/QtNetSession.h"
#include "support/Await.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

using namespace platform;
using vono_test::await;
using namespace std::chrono_literals;

namespace {

// Each test gets a fresh server and session. The session is held in a unique_ptr so a test can
// destroy it mid-request, and since it is declared after the server it is destroyed first.
class NetSessionHttp : public ::testing::Test {
protected:
    Expected<HttpResponse, Error> send(HttpRequest request)
    {
        return await(session->send(std::move(request)));
    }

    LocalHttpServer server;
    std::unique_ptr<QtNetSession> session = std::make_unique<QtNetSession>();
};

// A port that refuses connections: one a server had and gave back.
quint16 closedPort()
{
    // The probe closes when it goes out of scope, so the returned port had a listener a moment ago
    // and has none now.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

TEST_F(NetSessionHttp, AnyStatusIsAResponseWithItsHeadersAndBody)
{
    // An error status such as 404 or 500 still counts as a successful result that carries the
    // status, headers and body.
    for (const int status : {200, 404, 500}) {
        SCOPED_TRACE(status);
        server.setHandler([status](const LocalHttpServer::Request &) {
            return LocalHttpServer::Reply{
                status, {{"X-Trace", "t-" + QByteArray::number(status)}, {"Set-Cookie", "a=1"}},
                "body " + QByteArray::number(status)};
        });
        const auto result = send({server.url(QStringLiteral("/status"))});

        ASSERT_TRUE(result) << result.error().description.toStdString();
        EXPECT_EQ(result->status, status);
        EXPECT_EQ(result->body, "body " + QByteArray::number(status));
        // The server sent X-Trace, so this lookup by lower-case name checks that header names
        // match regardless of case.
        EXPECT_EQ(result->header("x-trace"), "t-" + QByteArray::number(status));
        const std::pair<QByteArray, QByteArray> cookie{"Set-Cookie", "a=1"};
        // The raw header list keeps the name's original case.
        EXPECT_TRUE(result->headers.contains(cookie));
    }
}

TEST_F(NetSessionHttp, ServerReceivesMethodTargetHeadersAndBody)
{
    server.setHandler([](const LocalHttpServer::Request &) {
        return LocalHttpServer::Reply{200, {}, "answer"};
    });
    struct Case {
        QByteArray method;
        QByteArray body;
    };
    for (const auto &[method, body] :
         {Case{"GET", {}}, Case{"HEAD", {}}, Case{"POST", R"({"a":1})"}, Case{"PUT", "put body"},
          Case{"DELETE", {}}, Case{"PATCH", "patch body"}}) {
        SCOPED_TRACE(method.toStdString());
        // The percent-encoded bytes in the query are checked below to reach the server exactly as
        // written, neither decoded nor re-encoded.
        HttpRequest request{server.url(QStringLiteral("/v1/items?id=7&x=%C3%A9"))};
        request.method = method;
        request.body = body;
        request.setHeader("Authorization", "Bearer token");
        request.setHeader("Content-Type", "application/json");
        request.cachePolicy = CachePolicy::ReloadIgnoringLocalCacheData;

        const auto result = send(request);

        ASSERT_TRUE(result) << result.error().description.toStdString();
        // A HEAD answer announces a length but carries no body.
        EXPECT_EQ(result->body, method == "HEAD" ? QByteArray() : QByteArray("answer"));
        // Each case's request is the newest one the server recorded.
        const LocalHttpServer::Request &seen = server.requests().last();
        EXPECT_EQ(seen.method, method);
        EXPECT_EQ(seen.target, "/v1/items?id=7&x=%C3%A9");
        EXPECT_EQ(seen.header("authorization"), "Bearer token");
        EXPECT_EQ(seen.body, body);
    }
}

TEST_F(NetSessionHttp, BodyLimitKeepsStatusAndCutsTheBody)
{
    struct Case {
        const char *name;
        qsizetype size;
        bool truncated;
    };
    constexpr qsizetype limit = 1024;
    // left(limit) returns the whole body when it is no longer than the limit, e.g. all 10 bytes,
    // or all 1024 at exactly the limit; only the 4 MiB case is cut to 1024 bytes and flagged.
    for (const auto &c : {Case{"shorter", 10, false}, Case{"exactly the limit", limit, false},
                          Case{"much longer", 4 * 1024 * 1024, true}}) {
        SCOPED_TRACE(c.name);
        const QByteArray body(c.size, 'x');
        // The handler holds body by reference; this is valid because send finishes before the
        // iteration ends.
        server.setHandler([&body](const LocalHttpServer::Request &) {
            return LocalHttpServer::Reply{201, {{"X-Trace", "kept"}}, body};
        });
        HttpRequest request{server.url(QStringLiteral("/big"))};
        request.maxResponseBody = limit;

        const auto result = send(request);

        ASSERT_TRUE(result) << result.error().description.toStdString();
        EXPECT_EQ(result->status, 201);
        EXPECT_EQ(result->header("x-trace"), "kept");
        EXPECT_EQ(result->bodyTruncated, c.truncated);
        EXPECT_EQ(result->body, body.left(limit));
    }
}

TEST_F(NetSessionHttp, FollowsRedirects)
{
    server.setHandler([this](const LocalHttpServer::Request &request) {
        if (request.target == "/old") {
            // The Location header carries an absolute URL pointing back at this same server.
            const QByteArray target = server.url(QStringLiteral("/new")).toEncoded();
            return LocalHttpServer::Reply{302, {{"Location", target}}, {}};
        }
        return LocalHttpServer::Reply{200, {}, "moved here"};
    });

    const auto result = send({server.url(QStringLiteral("/old"))});

    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "moved here");
    // The server should see exactly two requests, /old and then /new.
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.requests()[1].target, "/new");
}

TEST_F(NetSessionHttp, TransportFailuresAreUrlErrors)
{
    struct Case {
        const char *name;
        std::function<QUrl()> url;
        std::optional<LocalHttpServer::Reply> reply;
        int code;
    };
    // Reply nullopt holds the connection open with no answer, and status 0 aborts it. The URLs are
    // lambdas so that the refused port is fetched only just before its request is sent.
    const Case cases[] = {
        // 200 ms is the request's own time-out, the behaviour under test, not a wait.
        {"silent server", [&] { return server.url(QStringLiteral("/silent")); }, std::nullopt,
         url_error::TimedOut},
        {"closed without answer", [&] { return server.url(QStringLiteral("/drop")); },
         LocalHttpServer::Reply{0, {}, {}}, url_error::NetworkConnectionLost},
        {"refused", [] { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort())); },
         std::nullopt, url_error::CannotConnectToHost},
        {"unsupported scheme", [] { return QUrl(QStringLiteral("ftp://127.0.0.1/file")); },
         std::nullopt, url_error::UnsupportedURL},
        {"no host", [] { return QUrl(QStringLiteral("http:///path")); }, std::nullopt,
         url_error::BadURL},
        {"relative", [] { return QUrl(QStringLiteral("/just/a/path")); }, std::nullopt,
         url_error::BadURL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that never reach the server leave this handler unused.
        server.setHandler([&c](const LocalHttpServer::Request &) { return c.reply; });
        HttpRequest request{c.url()};
        request.timeout = 200ms;

        const auto result = send(request);

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), urlError(c.code)) << result.error().description.toStdString();
    }
}

// At one byte every 50 ms the 80-byte body would take 4 s; the test checks only that the request
// fails as timed out.
TEST_F(NetSessionHttp, AReplyThatKeepsTricklingInEndsAtTwiceTheTimeout)
{
    // Headers at once, then one byte of the body every 50 ms for 4 s: never silent for the
    // request's 200 ms timeout.
    QTcpServer dripping;
    ASSERT_TRUE(dripping.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&dripping, &QTcpServer::newConnection, &dripping, [&dripping] {
        QTcpSocket *socket = dripping.nextPendingConnection();
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 80\r\n\r\n");
        // The timer is the socket's child, so it stops and is deleted along with the socket.
        auto *drip = new QTimer(socket);
        QObject::connect(drip, &QTimer::timeout, socket, [socket] { socket->write("x"); });
        drip->start(50);
    });
    HttpRequest request{QUrl(QStringLiteral("http://127.0.0.1:%1/slow").arg(dripping.serverPort()))};
    request.timeout = 200ms;

    const auto result = send(request);

    // The failure message reads result only when the assertion fails, and in that case result
    // holds a response.
    ASSERT_FALSE(result) << "a body of " << result->body.size() << " bytes";
    EXPECT_EQ(result.error(), urlError(url_error::TimedOut));
}

TEST_F(NetSessionHttp, DestroyingTheSessionCancelsRequestsInFlight)
{
    // Answering nullopt holds both connections open, so both requests are still in flight when the
    // session goes away.
    server.setHandler([](const LocalHttpServer::Request &) { return std::nullopt; });
    QSignalSpy received(&server, &LocalHttpServer::requestReceived);
    auto awaited = session->send({server.url(QStringLiteral("/a"))});
    // Nobody awaits this one; its coroutine must still end (LeakSanitizer watches).
    session->send({server.url(QStringLiteral("/b"))});
    // The test waits until the server has both requests, so the cancellation falls on requests
    // actually sent; each wait is capped at 30 s.
    while (received.count() < 2) {
        ASSERT_TRUE(received.wait(30'000));
    }

    // Destroying the session while both requests are pending must end the awaited one with
    // Cancelled.
    session.reset();
    const auto result = await(std::move(awaited));
    QCoreApplication::sendPostedEvents(); // the unawaited one's resumption, if still queued

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), urlError(url_error::Cancelled));
}

} // namespace
