/*
 * Exercises the fake relay's signalling sockets over real Qt websockets, all in session "s-1".
 * join opens a socket for a role, and nextJson blocks until the next message and parses it,
 * turning a receive error into a "failed" object. The first test walks the order of the system
 * events, the verbatim relaying of an offer and an answer, and the peer_left sent when one side
 * closes. The second stops the relay and checks that both sockets fail and that each was closed
 * with 1001.
 */
#include "FakeRelay.h"
#include "support/Await.h"

#include "Platform/Net/QtNetSession.h"
#include "Vono_Host/Relay/RelayClient.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

using namespace platform;

// The signalling side of the fake relay, as the session engine and the viewer page will meet
// it: pairing by session id, system events, frames relayed verbatim.
namespace {

// Turning an error into an object lets callers compare every outcome as JSON. Text that is not a
// JSON object parses to an empty object.
QJsonObject nextJson(WebSocketTask &socket)
{
    const auto message = vono_test::await(socket.receive());
    if (!message)
        return {{QStringLiteral("failed"), message.error().description}};
    return QJsonDocument::fromJson(message->text.toUtf8()).object();
}

// resume starts the connection; any messages are read later through nextJson.
std::shared_ptr<WebSocketTask> join(QtNetSession &net, const FakeRelay &relay, const QString &role)
{
    const auto url = vono::RelayClient::signalingURL(relay.origin(), QStringLiteral("s-1"), role, QStringLiteral("hqs_t"));
    auto socket = net.webSocketTask(*url);
    socket->resume();
    return socket;
}

} // namespace

TEST(FakeRelaySignalling, PairsHostAndClientAndRelaysTheirFrames)
{
    FakeRelay relay;
    ASSERT_TRUE(relay.start());
    QtNetSession net;

    auto host = join(net, relay, QStringLiteral("host"));
    // Alone in the session, the host is the only role listed.
    EXPECT_EQ(nextJson(*host), (QJsonObject{{QStringLiteral("type"), QStringLiteral("system")},
                                            {QStringLiteral("event"), QStringLiteral("ready")},
                                            {QStringLiteral("roles"), QJsonArray{QStringLiteral("host")}}}));

    auto client = join(net, relay, QStringLiteral("client"));
    const QJsonObject clientReady = nextJson(*client);
    EXPECT_EQ(clientReady.value(u"event").toString(), u"ready");
    // The second peer to join sees both roles.
    EXPECT_EQ(clientReady.value(u"roles").toArray().size(), 2);
    EXPECT_EQ(nextJson(*host), (QJsonObject{{QStringLiteral("type"), QStringLiteral("system")},
                                            {QStringLiteral("event"), QStringLiteral("peer_joined")},
                                            {QStringLiteral("role"), QStringLiteral("client")}}));

    ASSERT_TRUE(vono_test::await(host->send(QStringLiteral(R"({"type":"offer","sdp":"v=0"})"))));
    EXPECT_EQ(nextJson(*client).value(u"sdp").toString(), u"v=0");
    ASSERT_TRUE(vono_test::await(client->send(QStringLiteral(R"({"type":"answer","sdp":"v=1"})"))));
    EXPECT_EQ(nextJson(*host).value(u"sdp").toString(), u"v=1");
    // Only the offer counts as a signal frame from the host.
    EXPECT_EQ(relay.signalFramesFrom(QStringLiteral("s-1"), QStringLiteral("host")).size(), 1);

    // A normal close (1000) from the client makes the relay tell the host with peer_left.
    client->cancel(1000, {});
    EXPECT_EQ(nextJson(*host), (QJsonObject{{QStringLiteral("type"), QStringLiteral("system")},
                                            {QStringLiteral("event"), QStringLiteral("peer_left")},
                                            {QStringLiteral("role"), QStringLiteral("client")}}));
    host->cancel(1001, {});
    // Processing events lets the close go out before the sockets, session and relay are destroyed.
    QCoreApplication::processEvents();
}

// A relay that goes away closes every socket (1001) and tells neither peer that the other left:
// a "peer_left" would end a session whose media needs no relay.
TEST(FakeRelaySignalling, StoppingClosesBothSidesWithoutAPeerLeft)
{
    FakeRelay relay;
    ASSERT_TRUE(relay.start());
    QtNetSession net;
    auto client = join(net, relay, QStringLiteral("client"));
    EXPECT_EQ(nextJson(*client).value(u"event").toString(), u"ready");
    auto host = join(net, relay, QStringLiteral("host"));
    EXPECT_EQ(nextJson(*host).value(u"event").toString(), u"ready");
    EXPECT_EQ(nextJson(*client).value(u"event").toString(), u"peer_joined");

    relay.stop();
    // After the stop, each side's next receive is an error, not a system message.
    for (auto *side : {host.get(), client.get()}) {
        const QJsonObject next = nextJson(*side);
        EXPECT_TRUE(next.contains(u"failed")) << QJsonDocument(next).toJson().toStdString();
    }
    EXPECT_EQ(relay.lastSignalCloseCode(QStringLiteral("s-1"), QStringLiteral("host")), 1001);
    EXPECT_EQ(relay.lastSignalCloseCode(QStringLiteral("s-1"), QStringLiteral("client")), 1001);
}
