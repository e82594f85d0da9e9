/*
 * Drives RelayClient against the local fake relay over real platform services. RealStack builds
 * one relay, one client and one Recorder per test, and only the token "hqs_good" is accepted. The
 * tests cover device registration and fetching ICE servers over HTTP, invites over the presence
 * socket, coming back after the relay restarts, being replaced by a second client for the same
 * device, closing, and a refused token. Each wait polls the client's presence state or the
 * Recorder with the shared WaitMs bound.
 */
#include "FakeRelay.h"
#include "support/Await.h"

#include "Platform/Clock/SystemClock.h"
#include "Platform/Crypto/RandomSource.h"
#include "Platform/Defaults/SettingsDefaults.h"
#include "Platform/Keychain/SecretServiceKeychain.h"
#include "Platform/Net/QtNetSession.h"
#include "Vono_Host/App/Constants.h"
#include "Vono_Host/Relay/RelayClient.h"
#include "Vono_Host/Relay/RelayDeviceOwnerStore.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QTest>

using namespace vono;
using namespace platform;
using State = RelayClient::PresenceState;

// Everything real but the relay: Qt sockets, the Secret Service on the test's private bus, an
// INI preferences file in the test's private HOME, the system clock. The relay is the local
// fake, on 127.0.0.1.
namespace {

// Records every presence state change and every invite's session id, in the order the client
// reports them.
class Recorder : public QObject, public RelayClient::Delegate {
public:
    std::vector<State> states;
    QStringList invites;
    void relayClientPresenceStateDidChange(RelayClient &, const State &state) override { states.push_back(state); }
    void relayClientDidReceiveInvite(RelayClient &, const QString &sessionId) override { invites << sessionId; }
};

// This bound must exceed the reconnection back-off, since the restart test waits through at least
// one.
constexpr int WaitMs = 15'000;

// Members are destroyed in reverse order, so client goes first and the relay last.
struct RealStack {
    FakeRelay relay;
    QtNetSession net;
    SettingsDefaults defaults{SettingsDefaults::standardPath(QStringLiteral("com.example.relaytest"))};
    SecretServiceKeychain keychain{QStringLiteral("com.vevezidu.vonohost.tests")};
    SystemClock clock;
    SystemRandomSource random;
    Recorder delegate;
    std::unique_ptr<RelayClient> client;

    RealStack()
    {
        // Any other token is refused: the HTTP test expects a 401, and the presence test expects
        // 4401 in the message.
        relay.acceptToken(QStringLiteral("hqs_good"));
        EXPECT_TRUE(relay.start());
        client = std::make_unique<RelayClient>(RelayClient::Dependencies{net, defaults, keychain, clock, random},
                                               relay.origin(), vono::Constants::appIdentifier());
        // Setting the delegate before anything opens makes the first state change get recorded.
        client->setDelegate(&delegate);
    }
    ~RealStack()
    {
        client->closePresence();
        QTest::qWait(50); // let the cancelled socket's receive end before the session goes
    }

    // Every call yields the same fixed value, so each reconnection presents the same token.
    RelayClient::TokenProvider token(QString value = QStringLiteral("hqs_good"))
    {
        return [value]() -> QCoro::Task<QString> { co_return value; };
    }
};

} // namespace

TEST(RelayOverSockets, RegistrationAndIceServers)
{
    RealStack s;
    s.relay.setIceServers(QJsonArray{QJsonObject{{QStringLiteral("urls"), QStringLiteral("stun:127.0.0.1:3478")}}});
    // The fake answers with "relay-" followed by the local id. The client stores that answer in
    // the preferences and the owner id in the keychain.
    const QString relayId = vono_test::await(s.client->registerDeviceIfNeeded(
        QStringLiteral("Test Desk"), QStringLiteral("hqs_good"), QStringLiteral("LOCAL-1"), QStringLiteral("ha_1")));
    EXPECT_EQ(relayId, u"relay-LOCAL-1");
    EXPECT_EQ(s.defaults.string(QString::fromLatin1(RelayClient::RelayDeviceIDKey)), u"relay-LOCAL-1");
    EXPECT_EQ(vono_test::await(RelayDeviceOwnerStore::loadOwnerID(s.keychain, vono::Constants::appIdentifier())), u"ha_1") << "the owner is in the real keychain";

    const auto servers = vono_test::await(s.client->fetchIceServers(QStringLiteral("hqs_good"), false));
    ASSERT_EQ(servers.size(), 1);
    EXPECT_EQ(servers[0].urls, QStringList{QStringLiteral("stun:127.0.0.1:3478")});

    // The first request is the registration, which carries the bearer token as JSON.
    ASSERT_GE(s.relay.requests().size(), 2u);
    EXPECT_EQ(s.relay.requests()[0].header("Authorization"), "Bearer hqs_good");
    EXPECT_EQ(s.relay.requests()[0].header("Content-Type"), "application/json");

    // The fake answers an unaccepted token with 401, which surfaces as a thrown RelayError;
    // ADD_FAILURE is reached only when nothing is thrown.
    try {
        vono_test::await(s.client->fetchIceServers(QStringLiteral("hqs_stale"), false));
        ADD_FAILURE() << "a refused token must throw";
    } catch (const RelayClient::RelayError &e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_EQ(e.description(), u"relay 401: unauthorized");
    }
}

TEST(RelayOverSockets, PresenceReceivesInvitesInTextAndBinaryFrames)
{
    RealStack s;
    s.client->openPresence(QStringLiteral("relay-dev"), s.token());
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.client->presenceState() == State::connected(); }, WaitMs));
    ASSERT_TRUE(s.relay.sendInvite(QStringLiteral("relay-dev"), QStringLiteral("session-1")));
    // A binary frame holding the same JSON yields an invite just like a text frame.
    ASSERT_TRUE(s.relay.sendPresenceBinary(QStringLiteral("relay-dev"),
                                           QByteArray(R"({"type":"invite","sessionId":"session-2"})")));
    // The malformed frame adds no invite and does not take presence out of connected, so exactly
    // the two invites arrive, in send order.
    ASSERT_TRUE(s.relay.sendPresenceText(QStringLiteral("relay-dev"), QStringLiteral("{not json")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.delegate.invites.size() == 2; }, WaitMs));
    EXPECT_EQ(s.delegate.invites, (QStringList{QStringLiteral("session-1"), QStringLiteral("session-2")}));
    EXPECT_EQ(s.client->presenceState(), State::connected());
}

TEST(RelayOverSockets, PresenceComesBackAfterTheRelayRestarts)
{
    RealStack s;
    s.client->openPresence(QStringLiteral("relay-dev"), s.token());
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.client->presenceState() == State::connected(); }, WaitMs));
    // The client keeps the origin it was built with, so the relay must come back on the same port.
    const quint16 port = s.relay.port();

    s.relay.stop();
    // Losing the relay shows up as an error state whose message starts with "presence closed: ".
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.client->presenceState().kind == State::Kind::error; }, WaitMs));
    EXPECT_TRUE(s.client->presenceState().message.startsWith(u"presence closed: "))
        << s.client->presenceState().message.toStdString();

    ASSERT_TRUE(s.relay.start(port)) << "port " << port << " was taken in the meantime";
    // The first reconnection comes 2 to 3 s after the failure; later ones (if the first hit
    // the stopped relay) wait longer. No timing is asserted, only that it comes back.
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.client->presenceState() == State::connected(); }, WaitMs));
    // Besides the client's state, the relay itself sees the device present again.
    EXPECT_TRUE(s.relay.isPresent(QStringLiteral("relay-dev")));
    ASSERT_TRUE(s.relay.sendInvite(QStringLiteral("relay-dev"), QStringLiteral("after-restart")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.delegate.invites.contains(QStringLiteral("after-restart")); }, WaitMs));
}

TEST(RelayOverSockets, ASecondHostForTheSameDeviceReplacesTheFirstForGood)
{
    RealStack first;
    first.client->openPresence(QStringLiteral("relay-dev"), first.token());
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.client->presenceState() == State::connected(); }, WaitMs));

    // Another client (another process of the same account) opens presence on the same relay.
    RelayClient second({first.net, first.defaults, first.keychain, first.clock, first.random}, first.relay.origin());
    // The second client uses the same device and the same token as the first.
    second.openPresence(QStringLiteral("relay-dev"), first.token());
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.presenceState() == State::connected(); }, WaitMs));
    // The replaced client ends up disconnected, not in error, and the relay records closing it
    // with 1001.
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.client->presenceState() == State::disconnected(); }, WaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.relay.lastPresenceCloseCode(QStringLiteral("relay-dev")) == 1001; }, WaitMs));
    QTest::qWait(3'500); // longer than the first back-off: a reconnection would have happened by now
    EXPECT_EQ(first.client->presenceState(), State::disconnected());
    // Two connections in all, the first client's and the second's, means the replaced client never
    // reconnected.
    EXPECT_EQ(first.relay.presenceConnectionCount(QStringLiteral("relay-dev")), 2);
    // The second client is a local outside RealStack, so its presence is closed here rather than
    // in the destructor.
    second.closePresence();
}

TEST(RelayOverSockets, ClosingPresenceSaysGoingAway)
{
    RealStack s;
    s.client->openPresence(QStringLiteral("relay-dev"), s.token());
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.client->presenceState() == State::connected(); }, WaitMs));
    // The relay records the client's own close with the going-away code, 1001.
    s.client->closePresence();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s.relay.isPresent(QStringLiteral("relay-dev")); }, WaitMs));
    EXPECT_EQ(s.relay.lastPresenceCloseCode(QStringLiteral("relay-dev")), 1001);
}

TEST(RelayOverSockets, ABadTokenKeepsRetryingWithoutCrashing)
{
    RealStack s;
    s.client->openPresence(QStringLiteral("relay-dev"), s.token(QStringLiteral("hqs_bad")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.client->presenceState().kind == State::Kind::error; }, WaitMs))
        << s.client->presenceState().message.toStdString();
    // The refusal reaches the client as close code 4401, carried in the error message; the device
    // is never counted as present.
    EXPECT_TRUE(s.client->presenceState().message.contains(u"4401")) << s.client->presenceState().message.toStdString();
    EXPECT_FALSE(s.relay.isPresent(QStringLiteral("relay-dev")));
}
