// A stack that runs for days: it keeps nothing for tests in service mode, and its log file stays
// under its bound.
#include "LocalStackFixture.h"
#include "RotatingLog.h"

#include <QFile>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <chrono>

using LocalStackBounds = LocalStackFixture;

TEST_F(LocalStackBounds, InServiceModeNothingIsKeptOfRequestsFramesOrEndedSessions)
{
    stack.setServiceMode();
    Host host = registerDevice(QStringLiteral("b0a1c2d3-e4f5-4a6b-8c7d-8e9f0a1b2c3d"), QStringLiteral("Desk"));
    ASSERT_FALSE(host.deviceId.isEmpty());
    ASSERT_TRUE(goOnline(host));
    const Answer invited = post(QStringLiteral("/local/invite"), R"({"pairingCode":")" + host.code.toLatin1() + R"("})",
                                "application/json", {}, ownOrigin());
    ASSERT_EQ(invited.status, 200);
    const QString session = invited.json().value(u"sessionId").toString();

    QStringList hostFrames;
    QStringList viewerFrames;
    auto hostSignal = joinAsHost(session, hostFrames);
    QWebSocket viewer;
    QObject::connect(&viewer, &QWebSocket::textMessageReceived, [&viewerFrames](const QString &text) { viewerFrames << text; });
    QUrl viewerUrl = url(u"/v1/signal/" + session + u"?role=client&token=" + invited.json().value(u"token").toString());
    viewerUrl.setScheme(QStringLiteral("ws"));
    viewer.open(viewerUrl);
    // Open on the test's side too: a message sent before the handshake's answer is lost.
    ASSERT_TRUE(test_wait::waitUntil([&] { return viewer.state() == QAbstractSocket::ConnectedState; }));
    ASSERT_TRUE(test_wait::waitUntil([&] { return stack.relay().isSignalConnected(session, QStringLiteral("host")); }));
    viewer.sendTextMessage(QStringLiteral(R"({"type":"bye"})"));
    ASSERT_TRUE(test_wait::waitUntil([&] { return hostFrames.contains(QStringLiteral(R"({"type":"bye"})")); }));

    EXPECT_TRUE(stack.relay().requests().empty());
    EXPECT_TRUE(stack.relay().signalFramesFrom(session, QStringLiteral("client")).isEmpty());
    EXPECT_TRUE(stack.identity().requests().empty());
    EXPECT_TRUE(stack.identity().issuedSecrets().isEmpty());

    // Both sides gone, the session leaves nothing behind.
    viewer.close();
    hostSignal->close();
    ASSERT_TRUE(test_wait::waitUntil([&] {
        return !stack.relay().isSignalConnected(session, QStringLiteral("host"))
               && !stack.relay().isSignalConnected(session, QStringLiteral("client"));
    }));
    EXPECT_EQ(stack.relay().lastSignalCloseCode(session, QStringLiteral("client")), std::nullopt);
    EXPECT_EQ(stack.relay().lastSignalCloseCode(session, QStringLiteral("host")), std::nullopt);
}

TEST(RotatingLog, StaysUnderItsBoundKeepingTheLatestLinesAndThePartBefore)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("stack.log"));
    RotatingLog log(path, 1000);
    ASSERT_TRUE(log.open());
    const auto contents = [](const QString &file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    for (int i = 0; i < 200; ++i)
        log.write(QStringLiteral("line %1 ").arg(i, 4, 10, QLatin1Char('0')) + QString(40, u'x'));
    EXPECT_LE(contents(path).size(), 1000);
    EXPECT_LE(contents(path + u".1").size(), 1000);
    EXPECT_TRUE(contents(path).contains("line 0199 ")) << contents(path).toStdString();
    EXPECT_FALSE(contents(path + u".1").isEmpty());

    log.write(QString(5000, u'y')); // longer than the whole file: cut, not dropped
    log.write(QStringLiteral("the last line"));
    EXPECT_EQ(contents(path), "the last line\n");
    EXPECT_EQ(contents(path + u".1"), QByteArray(999, 'y') + '\n');
    EXPECT_FALSE(QFile::exists(path + u".2"));
}

// A peer's frame larger than any signalling needs is refused from its header: not buffered,
// not relayed. Written by hand, as a peer that means harm would write it.
TEST_F(LocalStackBounds, AnOversizedSignallingFrameClosesItsSocketUnrelayed)
{
    Host host = registerDevice(QStringLiteral("d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6"), QStringLiteral("Desk"));
    ASSERT_TRUE(goOnline(host));
    const Answer invited = post(QStringLiteral("/local/invite"), R"({"pairingCode":")" + host.code.toLatin1() + R"("})",
                                "application/json", {}, ownOrigin());
    ASSERT_EQ(invited.status, 200);
    const QString session = invited.json().value(u"sessionId").toString();
    QStringList hostFrames;
    auto hostSignal = joinAsHost(session, hostFrames);

    QTcpSocket viewer;
    viewer.connectToHost(QHostAddress::LocalHost, stack.port());
    ASSERT_TRUE(viewer.waitForConnected(5'000));
    viewer.write("GET /v1/signal/" + session.toLatin1() + "?role=client&token=" + invited.json().value(u"token").toString().toLatin1()
                 + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(stack.port())
                 + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    QByteArray received;
    ASSERT_TRUE(test_wait::waitUntil([&] {
        received += viewer.readAll();
        return received.contains("\r\n\r\n");
    }));
    ASSERT_TRUE(received.startsWith("HTTP/1.1 101")) << received.toStdString();
    received = received.mid(received.indexOf("\r\n\r\n") + 4);
    ASSERT_TRUE(test_wait::waitUntil([&] { return stack.relay().isSignalConnected(session, QStringLiteral("client")); }));

    // A text frame that says it carries 2 MiB (masked, as a client's must be), and its first bytes.
    QByteArray frame("\x81\xff", 2);
    const quint64 length = 2 * 1024 * 1024;
    for (int shift = 56; shift >= 0; shift -= 8)
        frame += char((length >> shift) & 0xff);
    frame += QByteArray("\x01\x02\x03\x04", 4) + QByteArray(64 * 1024, 'x');
    viewer.write(frame);

    // The relay answers with a close frame saying 1009 (too big).
    ASSERT_TRUE(test_wait::waitUntil([&] {
        received += viewer.readAll();
        return received.contains(QByteArray("\x88", 1));
    })) << "no close frame";
    const QByteArray close = received.mid(received.indexOf(QByteArray("\x88", 1)));
    ASSERT_GE(close.size(), 4);
    EXPECT_EQ((quint8(close[2]) << 8) | quint8(close[3]), int(QWebSocketProtocol::CloseCodeTooMuchData));
    EXPECT_TRUE(stack.relay().signalFramesFrom(session, QStringLiteral("client")).isEmpty());
    for (const QString &text : hostFrames)
        EXPECT_LT(text.size(), 1024) << "relayed to the host";
}

// What another program on the machine can open: connections that never finish their request,
// heads and bodies larger than any of the stack's own. Past the cap the oldest go, and a normal
// request still answers.
TEST_F(LocalStackBounds, HalfOpenConnectionsPastTheCapLeaveRoomForANormalRequest)
{
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(stack.port()) + "\r\n";
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    // Connected and written from the event loop, which the stack shares with the test.
    const auto open = [&](const QByteArray &bytes) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, stack.port());
        socket->write(bytes);
        flood.push_back(std::move(socket));
    };
    for (int i = 0; i < 150; ++i)
        open("GET /index.html HTTP/1.1\r\n" + host + "X-Unfinished: "); // a head that never ends
    for (int i = 0; i < 50; ++i) // bodies that never end, each as large as the stack takes
        open("POST /local/invite HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 262144\r\n\r\n"
             + QByteArray(200 * 1024, ' '));
    ASSERT_TRUE(test_wait::waitUntil([&] {
        return std::all_of(flood.begin(), flood.end(), [](const auto &socket) { return socket->bytesToWrite() == 0 || socket->state() == QAbstractSocket::UnconnectedState; })
               && local_http::connectionsReading(&stack) >= 60;
    }));
    EXPECT_LE(local_http::connectionsReading(&stack), 64);

    const Answer normal = get(QStringLiteral("/viewer.css"));
    EXPECT_EQ(normal.status, 200);
    EXPECT_FALSE(normal.body.isEmpty());
    EXPECT_LE(local_http::connectionsReading(&stack), 64);
    // The first of the flood were closed to make room.
    EXPECT_TRUE(test_wait::waitUntil([&] { return flood.front()->state() == QAbstractSocket::UnconnectedState; }));

    // A body or head larger than the stack takes is not read at all: the connection goes.
    const auto refused = [&](const QByteArray &request) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, stack.port());
        if (!socket.waitForConnected(5'000))
            return false;
        socket.write(request);
        QByteArray received;
        const bool closed = test_wait::waitUntil([&] {
            received += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        });
        return closed && received.isEmpty();
    };
    EXPECT_TRUE(refused("POST /local/invite HTTP/1.1\r\n" + host + "Content-Length: 262145\r\n\r\n{"));
    EXPECT_TRUE(refused("GET / HTTP/1.1\r\n" + host + "X-Long: " + QByteArray(65 * 1024, 'x') + "\r\n\r\n"));
}

// The same limits on a server of the test's own, with short times: a silent connection and one
// that trickles its head for longer than the whole may take are both closed; one request read in
// time is answered.
TEST(LocalHttpLimits, SilentAndSlowConnectionsAreClosedWhileAPromptOneIsAnswered)
{
    QTcpServer listener;
    QObject owner;
    const local_http::ConnectionLimits limits{8, std::chrono::milliseconds(300), std::chrono::milliseconds(1'500), 4096};
    QObject::connect(&listener, &QTcpServer::newConnection, &owner, [&] {
        local_http::acceptConnections(listener, &owner, [](QTcpSocket *socket) {
            if (local_http::readRequest(*socket, local_http::Upgrades::Answer, 1024, 1024).state == local_http::ReadState::Complete)
                local_http::writeReply(*socket, 200, {}, "ok");
        }, limits);
    });
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    const auto connect = [&](QTcpSocket &socket) {
        socket.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        return socket.waitForConnected(5'000);
    };

    QTcpSocket silent;
    ASSERT_TRUE(connect(silent));
    silent.write("GET / HT");
    QTcpSocket trickling;
    ASSERT_TRUE(connect(trickling));
    QTimer trickle;
    QObject::connect(&trickle, &QTimer::timeout, &trickling, [&trickling] { trickling.write("X-A: b\r\n"); });
    trickling.write("GET / HTTP/1.1\r\n");
    trickle.start(100); // never silent for the idle time, never done
    EXPECT_TRUE(test_wait::waitUntil([&] { return silent.state() == QAbstractSocket::UnconnectedState; }, 20'000));
    EXPECT_TRUE(test_wait::waitUntil([&] { return trickling.state() == QAbstractSocket::UnconnectedState; }, 20'000));
    trickle.stop();

    QTcpSocket prompt;
    ASSERT_TRUE(connect(prompt));
    prompt.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray received;
    ASSERT_TRUE(test_wait::waitUntil([&] {
        received += prompt.readAll();
        return received.endsWith("ok");
    }));
    EXPECT_TRUE(received.startsWith("HTTP/1.1 200"));
}

// Devices: names are bounded, and the devices the relay knows too; when every one it knows is
// online, another is refused rather than kept.
TEST_F(LocalStackBounds, DevicesAndTheirNamesAreBounded)
{
    const auto registration = [this](const QString &id, const QString &name) {
        return post(QStringLiteral("/v1/devices"),
                    QJsonDocument(QJsonObject{{QStringLiteral("deviceId"), id},
                                              {QStringLiteral("platform"), QStringLiteral("mac")},
                                              {QStringLiteral("name"), name}})
                        .toJson(QJsonDocument::Compact),
                    "application/json", HostToken.toUtf8());
    };
    EXPECT_EQ(registration(QStringLiteral("a1a1a1a1-0000-4000-8000-000000000000"), QString(257, u'n')).status, 400);
    EXPECT_EQ(registration(QStringLiteral("a1a1a1a1-0000-4000-8000-000000000000"), QString(256, u'n')).status, 200);

    std::vector<Host> online;
    online.reserve(64); // goOnline keeps a reference to each
    for (int i = 0; i < 64; ++i) {
        online.push_back(registerDevice(QStringLiteral("%1-0000-4000-8000-000000000000").arg(0xb0000000u + i, 8, 16),
                                        QStringLiteral("Desk %1").arg(i)));
        ASSERT_FALSE(online.back().deviceId.isEmpty()) << i;
        ASSERT_TRUE(goOnline(online.back())) << i;
    }
    // The offline one went to make room; with all 64 online, a 65th gets none.
    EXPECT_EQ(stack.relay().devices().size(), 64u);
    const Answer full = registration(QStringLiteral("c0c0c0c0-0000-4000-8000-000000000000"), QStringLiteral("One more"));
    EXPECT_EQ(full.status, 503) << full.body.toStdString();
    EXPECT_EQ(stack.relay().devices().size(), 64u);
    // One of them goes offline: the next device takes its place.
    online.front().presence->close();
    ASSERT_TRUE(test_wait::waitUntil([&] { return !stack.relay().isPresent(online.front().deviceId); }));
    EXPECT_EQ(registration(QStringLiteral("c0c0c0c0-0000-4000-8000-000000000000"), QStringLiteral("One more")).status, 200);
    EXPECT_EQ(stack.relay().devices().size(), 64u);
}

// A page of another site can make the stack hand out cookies (a cookie-less GET /) as often as
// it likes, but never send one back: a real page's cookie, which its page did send back, stays.
TEST_F(LocalStackBounds, CookieLessRequestsCannotPushOutARealPagesCookie)
{
    std::chrono::milliseconds now{9'000'000};
    stack.setClock([&now] { return now; });
    ASSERT_EQ(get(QStringLiteral("/")).status, 200);
    QByteArray cookie;
    for (const QNetworkCookie &c : net.cookieJar()->cookiesForUrl(url(QStringLiteral("/"))))
        cookie = c.name() + '=' + c.value();
    ASSERT_FALSE(cookie.isEmpty());
    ASSERT_EQ(get(QStringLiteral("/viewer.js")).status, 200); // the page loads its script with it
    const auto guess = [&] {
        net.setCookieJar(new QNetworkCookieJar(&net)); // only the page's own cookie goes with it
        return post(QStringLiteral("/local/invite"), R"({"pairingCode":"ZZZZ-0000"})", "application/json", {},
                    local_http::Headers{{"Origin", stack.origin().toString().toLatin1()}, {"Cookie", cookie}})
            .status;
    };
    // The page's own wait tells that the stack still knows it: a page it forgot would be a
    // stranger whose code is looked at.
    for (int i = 0; i < 6; ++i) // five free, and the one that starts the wait
        ASSERT_EQ(guess(), 404);
    ASSERT_EQ(guess(), 429);

    // Each with no cookie at all, as from a page of another site.
    for (int i = 0; i < 1100; ++i) {
        net.setCookieJar(new QNetworkCookieJar(&net));
        ASSERT_EQ(get(QStringLiteral("/")).status, 200);
    }
    EXPECT_EQ(guess(), 429) << "the page's cookie was forgotten";
}
