// A stack that runs for days: it keeps nothing for tests in service mode, and its log file stays
// under its bound.
#include "LocalStackFixture.h"
#include "RotatingLog.h"

#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>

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
