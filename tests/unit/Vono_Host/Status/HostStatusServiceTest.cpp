/*
 * Tests the host status service driven through HostFixture: first-launch defaults, going online
 * (device registration, then a presence socket that turns online on the relay's ready event), the
 * message each failed attempt ends with, and device id rotation on a 409 conflict. Further tests
 * cover how presence reports map to connection states, invites with and without permissions, going
 * offline, when reconnectIfDesired starts an attempt, pairing codes, and attempts that overlap
 * with going offline or with a newer attempt. Most tests keep the setOnline or reconnectIfDesired
 * future pending and answer registrations by hand, so they can check the state between steps.
 */
#include "HostStatusTestSupport.h"

#include "Platform/Net/Net.h"
#include "Vono_Host/Relay/RelayDeviceOwnerStore.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace host_test;
using namespace std::chrono_literals;
using vono::HostStatusService;
using Op = platform::FakeKeychain::Operation;

namespace {

// The keys are kept as QString so they can index the fake defaults' values map and be passed to
// setString, string and contains.
const QString DeviceKey = QString::fromLatin1(HostStatusService::DeviceIDKey);
const QString AdvertiseKey = QString::fromLatin1(HostStatusService::AdvertiseEnabledKey);
const QString RelayDeviceKey = QString::fromLatin1(vono::RelayClient::RelayDeviceIDKey);
const QString LegacyOwnerKey = QString::fromLatin1(vono::RelayClient::LegacyOwnerKey);

// Accepts only the 8-4-4-4-12 layout in upper-case hex, with version digit 4 and a variant digit
// of 8, 9, A or B, so a lower-case or differently built id fails.
bool isUpperCaseUuid(const QString &text)
{
    // Static, so the pattern is compiled once for all calls.
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"));
    return pattern.match(text).hasMatch();
}

// Online as far as the relay goes: registered as "relay-1", presence ready.
void bringOnline(HostFixture &f)
{
    f.signIn();
    // The scripted 200 reply is queued before setOnline, so the registration is answered at once
    // and the await returns with presence already opened.
    f.registrations.push_back({200, HostFixture::registered(QStringLiteral("relay-1"))});
    vono_test::await(f.host->setOnline(true));
    // ASSERT_* inside this void helper returns only from the helper, so the calling test carries
    // on after a failure here.
    ASSERT_EQ(f.presenceSockets().size(), 1u);
    // Only the relay's ready event moves the state from connecting to online; the socket opening
    // alone leaves it connecting.
    f.relayReady(*f.presenceSockets().back());
    ASSERT_EQ(f.host->state(), ConnectionState::online());
}

} // namespace

// With empty defaults, the service draws an id, saves it and advertising=true, and stays offline
// because it is neither configured nor signed in.
TEST(HostStatusLaunch, FirstLaunchStoresANewDeviceIdAndAdvertising)
{
    HostFixture f;
    HostStatusService &host = f.make();
    EXPECT_TRUE(isUpperCaseUuid(host.deviceID())) << qPrintable(host.deviceID());
    EXPECT_EQ(f.defaults.values().value(DeviceKey), host.deviceID());
    EXPECT_EQ(f.defaults.values().value(AdvertiseKey), QVariant(true));
    EXPECT_TRUE(host.advertiseEnabled());
    EXPECT_EQ(host.state(), ConnectionState::offline());

    HostFixture second; // another installation draws another id
    // Sixteen bytes are queued so that the second fixture's random source yields something other
    // than what the first fixture drew, and the id must follow the draw.
    second.random.queueBytes(QByteArray(16, '\x7f'));
    EXPECT_NE(second.make().deviceID(), host.deviceID());
    EXPECT_TRUE(isUpperCaseUuid(second.host->deviceID()));
}

// A stored id is used as is, and advertising stored as false, whether as a Boolean or as the text
// "false", keeps the host offline.
TEST(HostStatusLaunch, StoredValuesAreUsedAndAdvertisingOffKeepsTheHostOffline)
{
    struct Case {
        const char *what;
        QVariant stored;
    };
    // The preferences file gives Booleans back as text.
    const Case cases[] = {{"Boolean", QVariant(false)}, {"text", QVariant(QStringLiteral("false"))}};
    for (const Case &c : cases) {
        HostFixture f;
        f.defaults.set(DeviceKey, QStringLiteral("11111111-2222-4333-8444-555555555555"));
        f.defaults.set(AdvertiseKey, c.stored);
        // Configured and signed in, so the advertising flag is the only thing that stops the
        // reconnect.
        HostStatusService &host = f.makeConfigured();
        EXPECT_EQ(host.deviceID(), u"11111111-2222-4333-8444-555555555555") << c.what;
        EXPECT_FALSE(host.advertiseEnabled()) << c.what;
        f.signIn();
        vono_test::await(host.reconnectIfDesired());
        // Not even a registration request goes out, not just no presence socket.
        EXPECT_EQ(f.net.requestCount(), 0u) << c.what;
        EXPECT_EQ(host.state(), ConnectionState::offline()) << c.what;
    }
}

// The registration's name is the computer name; an empty computer name falls back to "Vono Host".
TEST(HostStatusOnline, RegistersThenOpensPresenceAndFollowsIt)
{
    struct Case {
        QString computerName;
        QString deviceName;
    };
    const Case cases[] = {{QStringLiteral("Kitchen PC"), QStringLiteral("Kitchen PC")},
                          {QString(), QStringLiteral("Vono Host")}};
    for (const Case &c : cases) {
        HostFixture f;
        f.computerName.name = c.computerName;
        HostStatusService &host = f.makeConfigured();
        f.signIn(QStringLiteral("hqs_tok"), QStringLiteral("ha_owner"));
        // The future is kept pending so the test can look at the registration request and the
        // connecting state before the relay answers.
        auto running = host.setOnline(true);
        EXPECT_EQ(host.state(), ConnectionState::connecting());

        const auto requests = f.registrationRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].url.toString(), u"https://relay.example.test/v1/devices");
        // The token from signIn is sent as a Bearer Authorization header.
        EXPECT_EQ(requests[0].headers.contains({"Authorization", "Bearer hqs_tok"}), true);
        const QJsonObject body = HostFixture::bodyOf(requests[0]);
        EXPECT_EQ(body.value(u"deviceId").toString(), host.deviceID());
        EXPECT_EQ(body.value(u"name").toString(), c.deviceName);

        f.answerRegistration(0, 200, HostFixture::registered(QStringLiteral("relay-1")));
        vono_test::await(std::move(running));
        ASSERT_EQ(f.presenceSockets().size(), 1u);
        // The presence URL is the relay host over wss, with the relay's device id in the path and
        // the token as a query parameter.
        EXPECT_EQ(f.presenceSockets()[0]->url().toString(QUrl::FullyEncoded),
                  u"wss://relay.example.test/v1/presence/relay-1?token=hqs_tok");
        EXPECT_EQ(host.state(), ConnectionState::connecting()) << "until the relay says ready";
        // The last keychain item written holds the signed-in account id as the device's owner.
        EXPECT_EQ(f.keychain.items().back().data, "ha_owner") << "the owner recorded is the signed-in account";

        f.relayReady(*f.presenceSockets()[0]);
        EXPECT_EQ(host.state(), ConnectionState::online());
        // The states vector, filled by stateChanged, shows exactly two transitions, with no
        // offline or error in between.
        EXPECT_EQ(f.states, (std::vector<ConnectionState>{ConnectionState::connecting(), ConnectionState::online()}));
    }
}

TEST(HostStatusOnline, EveryFailureOnTheWayHasItsMessage)
{
    // Taken from the platform error itself, so the expected text follows its description.
    const QString offlineText = platform::urlError(platform::url_error::CannotConnectToHost).description;
    struct Case {
        const char *what;
        bool configured = true;
        bool signedIn = true;
        bool accessibility = true;
        bool screen = true;
        // No reply means no scripted registration; the unreachable case instead enqueues a
        // transport error on the fake network.
        std::optional<std::pair<int, QByteArray>> reply{};
        bool transportFails = false;
        ConnectionState expected = ConnectionState::offline();
        std::size_t requests = 0;
    };
    // Not configured and signed out end quietly offline, with no request sent. Either missing
    // permission gives one shared message, also with no request. Refused, unreachable and
    // malformed replies each send one request and end with the "Device registration failed: "
    // prefix.
    const Case cases[] = {
        {"not configured", false, true, true, true, {}, false, ConnectionState::offline(), 0},
        {"signed out", true, false, true, true, {}, false, ConnectionState::offline(), 0},
        {"no accessibility", true, true, false, true, {}, false,
         ConnectionState::error(QStringLiteral("Allow Screen Recording and Accessibility before going online.")), 0},
        {"no screen recording", true, true, true, false, {}, false,
         ConnectionState::error(QStringLiteral("Allow Screen Recording and Accessibility before going online.")), 0},
        {"refused", true, true, true, true, std::pair{500, QByteArray("boom")}, false,
         ConnectionState::error(QStringLiteral("Device registration failed: relay 500: boom")), 1},
        {"unreachable", true, true, true, true, {}, true,
         ConnectionState::error(u"Device registration failed: " + offlineText), 1},
        {"bad reply", true, true, true, true, std::pair{200, QByteArray("{}")}, false,
         ConnectionState::error(QStringLiteral("Device registration failed: The data couldn't be read because it "
                                               "isn't in the correct format. (deviceId is missing)")),
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HostFixture f;
        f.probe.input = c.accessibility;
        f.probe.screen = c.screen;
        // make() alone skips configure, which is what the not-configured case checks.
        HostStatusService &host = c.configured ? f.makeConfigured() : f.make();
        if (c.signedIn)
            f.signIn();
        if (c.reply)
            f.registrations.push_back(*c.reply);
        if (c.transportFails)
            f.net.enqueue(platform::Unexpected{platform::urlError(platform::url_error::CannotConnectToHost)});
        vono_test::await(host.setOnline(true));
        EXPECT_EQ(host.state(), c.expected);
        // Even attempts stopped before the network show connecting first, so setOnline always
        // signals connecting before deciding.
        EXPECT_EQ(f.states.front(), ConnectionState::connecting()) << "every attempt shows connecting first";
        EXPECT_EQ(f.net.requestCount(), c.requests);
        // No failing case reaches presence.
        EXPECT_TRUE(f.presenceSockets().empty());
    }
}

// The first block covers one conflict followed by success; the second covers a conflict repeated
// after the rotation, which gives up.
TEST(HostStatusOnline, ConflictRotatesTheDeviceIdAndRetriesOnce)
{
    {
        HostFixture f;
        HostStatusService &host = f.makeConfigured();
        const QString oldID = host.deviceID();
        // A legacy owner value present before the attempt must be gone after the rotation.
        f.defaults.setString(LegacyOwnerKey, QStringLiteral("ha_someone"));
        f.registrations = {{409, "taken"}, {200, HostFixture::registered(QStringLiteral("relay-2"))}};
        QSignalSpy idChanged(&host, &HostStatusService::deviceIDChanged);
        // Calls recorded during set-up are cleared, so the Remove found below belongs to this
        // attempt.
        f.keychain.clearCalls();
        f.signIn();
        vono_test::await(host.setOnline(true));

        const auto requests = f.registrationRequests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(HostFixture::bodyOf(requests[0]).value(u"deviceId").toString(), oldID);
        // The second request carries the new id, which is also saved in defaults and announced by
        // exactly one deviceIDChanged.
        EXPECT_NE(host.deviceID(), oldID);
        EXPECT_TRUE(isUpperCaseUuid(host.deviceID()));
        EXPECT_EQ(HostFixture::bodyOf(requests[1]).value(u"deviceId").toString(), host.deviceID());
        EXPECT_EQ(idChanged.count(), 1);
        EXPECT_EQ(f.defaults.values().value(DeviceKey), host.deviceID());
        // The relay's id from the successful reply is stored under the relay device key and used
        // in the presence path.
        EXPECT_EQ(f.defaults.string(RelayDeviceKey), u"relay-2");
        EXPECT_FALSE(f.defaults.contains(LegacyOwnerKey));
        const auto calls = f.keychain.calls();
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const auto &call) {
            // The owner record is removed with the owner store's base query for this application's
            // identifier.
            return call.operation == Op::Remove && call.query == vono::RelayDeviceOwnerStore::baseQuery(vono::Constants::appIdentifier());
        })) << "the owner record of the old id is deleted";
        ASSERT_EQ(f.presenceSockets().size(), 1u);
        EXPECT_TRUE(f.presenceSockets()[0]->url().path().endsWith(u"/relay-2"));
        // Still connecting, because no ready event has been delivered.
        EXPECT_EQ(host.state(), ConnectionState::connecting());
    }
    {
        HostFixture f;
        HostStatusService &host = f.makeConfigured();
        // The third scripted reply would succeed, but it must never be requested: one rotation,
        // one retry, then an error that mentions the account repair.
        f.registrations = {{409, "taken"}, {409, "still taken"}, {200, HostFixture::registered(QStringLiteral("never"))}};
        QSignalSpy idChanged(&host, &HostStatusService::deviceIDChanged);
        f.signIn();
        vono_test::await(host.setOnline(true));
        EXPECT_EQ(f.registrationRequests().size(), 2u) << "no third attempt";
        EXPECT_EQ(idChanged.count(), 1) << "one rotation";
        EXPECT_EQ(host.state(),
                  ConnectionState::error(QStringLiteral("Device registration failed after account repair: relay 409: still taken")));
        EXPECT_TRUE(f.presenceSockets().empty());
    }
}

// A disconnected report turns only online into offline; connecting and error states are kept as
// they were. Connected maps to online and a presence error passes its text through.
TEST(HostStatusPresence, PresenceStatesMapToConnectionStates)
{
    struct Case {
        const char *what;
        std::optional<Presence> before; // brings the service into its starting state
        Presence report;
        ConnectionState expected;
    };
    const Case cases[] = {
        {"disconnected while online", Presence::connected(), Presence::disconnected(), ConnectionState::offline()},
        {"disconnected while connecting", Presence::connecting(), Presence::disconnected(), ConnectionState::connecting()},
        {"disconnected while in error", Presence::error(QStringLiteral("x")), Presence::disconnected(),
         ConnectionState::error(QStringLiteral("x"))},
        {"disconnected while offline", std::nullopt, Presence::disconnected(), ConnectionState::offline()},
        {"connecting", Presence::connected(), Presence::connecting(), ConnectionState::connecting()},
        {"connected", std::nullopt, Presence::connected(), ConnectionState::online()},
        {"error", Presence::connected(), Presence::error(QStringLiteral("presence closed: gone")),
         ConnectionState::error(QStringLiteral("presence closed: gone"))},
    };
    for (const Case &c : cases) {
        HostFixture f;
        HostStatusService &host = f.makeConfigured();
        // Presence changes are fed by calling the delegate method directly with the service's own
        // relay client, with no socket involved.
        if (c.before)
            host.relayClientPresenceStateDidChange(host.relay(), *c.before);
        host.relayClientPresenceStateDidChange(host.relay(), c.report);
        EXPECT_EQ(host.state(), c.expected) << c.what;
    }
}

// A replaced event ends offline and arms no reconnection, even after ten virtual minutes, but an
// explicit reconnectIfDesired still opens a second socket.
TEST(HostStatusPresence, ReplacedByAnotherHostEndsOfflineUntilAskedAgain)
{
    HostFixture f;
    HostStatusService &host = f.makeConfigured();
    bringOnline(f);
    f.presenceSockets().back()->deliverText(QStringLiteral(R"({"type":"system","event":"replaced"})"));
    EXPECT_EQ(host.state(), ConnectionState::offline());
    f.clock.advance(10min);
    EXPECT_EQ(f.presenceSockets().size(), 1u) << "no reconnection after a replacement";

    f.registrations.push_back({200, HostFixture::registered(QStringLiteral("relay-1"))});
    vono_test::await(host.reconnectIfDesired());
    EXPECT_EQ(f.presenceSockets().size(), 2u);
}

TEST(HostStatusPresence, PresenceTokenFailsOnceTheSignInServiceIsGone)
{
    HostFixture f;
    HostStatusService &host = f.makeConfigured();
    bringOnline(f);
    // Destroying the sign-in service makes the token request in the next reconnection fail with
    // the "user authentication required" text.
    f.auth.reset();
    f.presenceSockets().back()->fail(platform::urlError(platform::url_error::NetworkConnectionLost));
    // The flush delivers the socket failure; the three seconds then reach the first reconnection,
    // which fails before opening any socket.
    platform::FakeClock::flush();
    f.clock.advance(3s); // the first reconnection asks for a fresh token
    EXPECT_EQ(host.state(), ConnectionState::error(QStringLiteral("auth token unavailable: user authentication required")));
    EXPECT_EQ(f.presenceSockets().size(), 1u);
}

// With both permissions an invite becomes a session in the coordinator; without them the invite is
// dropped and presence closes.
TEST(HostStatusInvites, AcceptedWithPermissionsDroppedWithout)
{
    {
        HostFixture f;
        HostStatusService &host = f.makeConfigured();
        bringOnline(f);
        f.relayInvite(*f.presenceSockets().back(), QStringLiteral("session-7"));
        EXPECT_EQ(host.pendingSessionID(), u"session-7");
        // The flush runs the queued session start, which asks the ICE endpoint with the same
        // Bearer token.
        platform::FakeClock::flush();
        ASSERT_NE(host.coordinator(), nullptr);
        EXPECT_EQ(host.coordinator()->sessionId(), u"session-7") << "the session engine started it";
        const auto requests = f.net.requests();
        const auto ice = std::find_if(requests.begin(), requests.end(),
                                      [](const auto &r) { return r.url.path() == u"/v1/ice"; });
        ASSERT_NE(ice, requests.end());
        EXPECT_TRUE(ice->headers.contains({"Authorization", "Bearer hqs_tok"})) << "the engine's token provider";
        EXPECT_EQ(host.state(), ConnectionState::online());
    }
    {
        HostFixture f;
        HostStatusService &host = f.makeConfigured();
        bringOnline(f);
        // Screen permission is taken away only after going online, so the invite handling is what
        // sees it missing.
        f.probe.screen = false;
        f.relayInvite(*f.presenceSockets().back(), QStringLiteral("session-8"));
        platform::FakeClock::flush();
        EXPECT_EQ(host.state(), ConnectionState::error(QStringLiteral("Screen Recording or Accessibility permission is missing.")));
        EXPECT_TRUE(f.presenceSockets().back()->isCancelled()) << "presence closed";
        // Advertising stays enabled, yet ten minutes later there is still no new socket: the error
        // does not reconnect.
        EXPECT_TRUE(host.advertiseEnabled());
        EXPECT_FALSE(host.pendingSessionID().has_value());
        EXPECT_FALSE(host.coordinator()->sessionId().has_value()) << "the invite is dropped";
        f.clock.advance(10min);
        EXPECT_EQ(f.presenceSockets().size(), 1u);
    }
}

// Going offline stores advertising=false, clears the pending session, cancels presence and, after
// a flush, ends the running session.
TEST(HostStatusOffline, AdvertiseOffClosesPresenceAndEndsTheSession)
{
    HostFixture f;
    HostStatusService &host = f.makeConfigured();
    bringOnline(f);
    f.relayInvite(*f.presenceSockets().back(), QStringLiteral("session-1"));
    platform::FakeClock::flush();
    ASSERT_EQ(host.coordinator()->sessionId(), u"session-1");

    vono_test::await(host.setOnline(false));
    EXPECT_EQ(host.state(), ConnectionState::offline());
    EXPECT_FALSE(host.advertiseEnabled());
    EXPECT_EQ(f.defaults.values().value(AdvertiseKey), QVariant(false));
    EXPECT_FALSE(host.pendingSessionID().has_value());
    EXPECT_TRUE(f.presenceSockets().back()->isCancelled());
    platform::FakeClock::flush();
    EXPECT_EQ(host.coordinator()->state(), vono::SessionCoordinator::State::ended());

    // A reply is queued so that, if reconnectIfDesired did register, a socket would open and the
    // count check would catch it.
    f.registrations.push_back({200, HostFixture::registered(QStringLiteral("relay-1"))});
    vono_test::await(host.reconnectIfDesired());
    EXPECT_EQ(f.presenceSockets().size(), 1u) << "advertising is off";
}

// A reconnect starts only from offline or error, and only when configured and signed in; the
// connecting and online states are reached through presence reports.
TEST(HostStatusOffline, ReconnectIfDesiredOnlyWhenAdvertisingSignedInAndNotOnTheWay)
{
    struct Case {
        const char *what;
        std::optional<Presence> presence; // the state before, reached through presence
        bool configured = true;
        bool signedIn = true;
        bool goes = false;
    };
    const Case cases[] = {
        {"offline", std::nullopt, true, true, true},
        {"error", Presence::error(QStringLiteral("x")), true, true, true},
        {"connecting", Presence::connecting(), true, true, false},
        {"online", Presence::connected(), true, true, false},
        {"not configured", std::nullopt, false, true, false},
        {"signed out", std::nullopt, true, false, false},
    };
    for (const Case &c : cases) {
        HostFixture f;
        HostStatusService &host = c.configured ? f.makeConfigured() : f.make();
        if (c.signedIn)
            f.signIn();
        if (c.presence)
            host.relayClientPresenceStateDidChange(host.relay(), *c.presence);
        const ConnectionState before = host.state();
        // Left pending: whether a registration went out synchronously is all that is checked, and
        // states that do not go must stay unchanged.
        auto running = host.reconnectIfDesired();
        EXPECT_EQ(f.registrationRequests().size(), c.goes ? 1u : 0u) << c.what;
        if (!c.goes) {
            EXPECT_EQ(host.state(), before) << c.what;
        }
    }
}

// The code is the first eight characters of the relay id with hyphens removed, upper-cased and
// split 4-4, for example "abcd1234-ffff-0000" to "ABCD-1234". An empty or missing relay id falls
// back to the local id. An id shorter than eight is returned whole, upper-cased with its hyphens.
// Characters are counted as user-perceived ones, so "e" with its combining accent counts as one.
TEST(HostStatusPairing, CodeFromTheRelayIdElseTheLocalId)
{
    struct Case {
        const char *what;
        std::optional<QString> relayID;
        QString localID;
        QString expected;
    };
    const Case cases[] = {
        {"relay id, lower case", QStringLiteral("abcd1234-ffff-0000"), QStringLiteral("11112222-3333"), QStringLiteral("ABCD-1234")},
        {"no relay id: the local id", std::nullopt, QStringLiteral("0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3"), QStringLiteral("0A1B-2C3D")},
        {"exactly eight", QStringLiteral("ab-cd-ef-gh"), QStringLiteral("x"), QStringLiteral("ABCD-EFGH")},
        {"too short: whole, hyphens kept", QStringLiteral("ab-cd"), QStringLiteral("x"), QStringLiteral("AB-CD")},
        {"empty relay id: the local id", QString(), QStringLiteral("99998888-7777"), QStringLiteral("9999-8888")},
        {"user-perceived characters", QStringLiteral("e\u0301bcd1234"), QStringLiteral("x"), QStringLiteral("E\u0301BCD-1234")},
    };
    for (const Case &c : cases) {
        HostFixture f;
        f.defaults.setString(DeviceKey, c.localID);
        if (c.relayID)
            f.defaults.setString(RelayDeviceKey, *c.relayID);
        // The defaults are read by make() alone, without configure or sign-in.
        EXPECT_EQ(f.make().pairingCode(), c.expected) << c.what;
    }
}

// A go-online waits on the relay; meanwhile the user or the application changes its mind.
TEST(HostStatusOverlap, GoingOfflineDuringRegistrationKeepsPresenceClosed)
{
    // Each case runs while the first registration is still waiting for its answer.
    struct Case {
        const char *what;
        std::function<void(HostFixture &)> meanwhile;
    };
    const Case cases[] = {
        {"advertising switched off", [](HostFixture &f) { vono_test::await(f.host->setOnline(false)); }},
        {"signed out", [](HostFixture &f) { f.host->handleSignedOut(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HostFixture f;
        HostStatusService &host = f.makeConfigured();
        f.signIn();
        auto running = host.setOnline(true);
        ASSERT_EQ(f.registrationRequests().size(), 1u);

        c.meanwhile(f);
        // Going offline shows at once, before the pending registration resolves.
        EXPECT_EQ(host.state(), ConnectionState::offline());
        f.answerRegistration(0, 200, HostFixture::registered(QStringLiteral("relay-1")));
        // The pending attempt finishes once answered, but it must not open presence or change the
        // state.
        EXPECT_TRUE(running.isReady());
        EXPECT_TRUE(f.presenceSockets().empty()) << "presence must not open behind the user's back";
        EXPECT_EQ(host.state(), ConnectionState::offline());
        // The ten minutes show that no deferred retry was armed either.
        f.clock.advance(10min);
        EXPECT_TRUE(f.presenceSockets().empty());
    }
}

// A 409 arriving after sign-out neither rotates the id nor sends a retry.
TEST(HostStatusOverlap, ConflictAnsweredAfterGoingOfflineRotatesNothing)
{
    HostFixture f;
    HostStatusService &host = f.makeConfigured();
    const QString id = host.deviceID();
    f.signIn();
    auto running = host.setOnline(true);
    host.handleSignedOut();
    f.answerRegistration(0, 409, "taken");
    EXPECT_TRUE(running.isReady()) << "no retry after going offline";
    EXPECT_EQ(host.deviceID(), id);
    EXPECT_EQ(f.registrationRequests().size(), 1u);
    EXPECT_EQ(host.state(), ConnectionState::offline());
}

TEST(HostStatusOverlap, TheNewerGoOnlineWinsWhicheverAnswerComesFirst)
{
    // Both answer orders are run to show that only the newer attempt's reply counts.
    for (const bool olderAnswersFirst : {true, false}) {
        SCOPED_TRACE(olderAnswersFirst ? "older answered first" : "newer answered first");
        HostFixture f;
        HostStatusService &host = f.makeConfigured();
        f.signIn();
        auto older = host.setOnline(true);
        // A reconnect while still connecting does nothing; the error report below lets the next
        // one start a second registration.
        auto newer = host.reconnectIfDesired(); // still connecting: does nothing
        EXPECT_EQ(f.registrationRequests().size(), 1u);
        host.relayClientPresenceStateDidChange(host.relay(), Presence::error(QStringLiteral("blip")));
        newer = host.reconnectIfDesired();
        ASSERT_EQ(f.registrationRequests().size(), 2u);

        if (olderAnswersFirst) {
            // Index 0 means the first still-pending registration, so once the older one is
            // answered the second call with index 0 answers the newer one.
            f.answerRegistration(0, 200, HostFixture::registered(QStringLiteral("relay-old")));
            EXPECT_TRUE(f.presenceSockets().empty()) << "the older attempt was overtaken";
            f.answerRegistration(0, 200, HostFixture::registered(QStringLiteral("relay-new")));
        } else {
            f.answerRegistration(1, 200, HostFixture::registered(QStringLiteral("relay-new")));
            // The older attempt fails after the newer succeeded; its error must not replace the
            // newer attempt's connecting state.
            f.answerRegistration(0, 500, "late failure");
        }
        EXPECT_TRUE(older.isReady() && newer.isReady());
        ASSERT_EQ(f.presenceSockets().size(), 1u);
        EXPECT_TRUE(f.presenceSockets()[0]->url().path().endsWith(u"/relay-new"));
        EXPECT_EQ(host.state(), ConnectionState::connecting()) << "the late failure of the older attempt shows nowhere";
    }
}
