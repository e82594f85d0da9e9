/*
 * Exercises RelayClient device registration, ICE server fetching and reply decoding on
 * RelayFixture's fake network, defaults store and keychain. It also covers signaling URL building
 * and the keychain-backed RelayDeviceOwnerStore. Before registering, the client compares the
 * stored owner with the account passed in, reading the keychain owner first and the legacy
 * defaults key otherwise. Any mismatch removes the stored relay id before the request goes out. A
 * 200 reply stores the new relay id and owner and drops the legacy key. Other statuses throw
 * RelayError, malformed bodies throw a HostError in the DecodingError domain, and transport errors
 * throw with the URL error's description.
 */
#include "RelayTestSupport.h"

#include "Platform/Log/LogText.h"
#include "Vono_Host/App/Constants.h"
#include "Vono_Host/Relay/RelayDeviceOwnerStore.h"
#include "support/Await.h"

#include <gtest/gtest.h>

#include <QUrlQuery>

using namespace vono;
using namespace platform;

namespace {

// Defaults keys taken from RelayClient's own constants, so lookups hit the same entries the client
// writes.
const QString RelayIdKey = QString::fromLatin1(RelayClient::RelayDeviceIDKey);
const QString LegacyKey = QString::fromLatin1(RelayClient::LegacyOwnerKey);

// Runs a throwing coroutine to completion; the HostError it threw, if any.
template <typename T>
std::optional<HostError> failureOf(QCoro::Task<T> task)
{
    // Only HostError is caught; any other exception escapes and fails the test. A task that
    // completes yields nullopt.
    try {
        vono_test::await(std::move(task));
    } catch (const HostError &e) {
        return e;
    }
    return std::nullopt;
}

// clearCalls wipes the save's own keychain calls, so later call checks see only what the client
// does. ASSERT_TRUE here returns from this helper only.
void storeOwnerInKeychain(FakeKeychain &keychain, const QString &owner)
{
    ASSERT_TRUE(vono_test::await(RelayDeviceOwnerStore::saveOwnerID(keychain, Constants::appIdentifier(), owner)));
    keychain.clearCalls();
}

} // namespace

// When a keychain owner exists it alone decides, so a matching legacy owner cannot save the relay
// id. With no keychain owner, the legacy owner is compared instead, and with neither, the id is
// removed. The comparison is case-sensitive.
TEST(RelayRegistration, OwnerCheckDecidesWhetherTheStoredRelayIdSurvives)
{
    struct Case {
        const char *what;
        std::optional<QString> keychainOwner;
        std::optional<QString> legacyOwner;
        bool relayIdKept;
    };
    const Case cases[] = {
        {"keychain owner matches", QStringLiteral("ha_1"), std::nullopt, true},
        {"keychain owner differs", QStringLiteral("ha_2"), std::nullopt, false},
        {"keychain owner differs, legacy matches", QStringLiteral("ha_2"), QStringLiteral("ha_1"), false},
        {"only the legacy owner, matching", std::nullopt, QStringLiteral("ha_1"), true},
        {"only the legacy owner, differing", std::nullopt, QStringLiteral("ha_9"), false},
        {"no owner anywhere", std::nullopt, std::nullopt, false},
        {"comparison is exact", QStringLiteral("HA_1"), std::nullopt, false},
    };
    for (const Case &c : cases) {
        RelayFixture f;
        if (c.keychainOwner)
            storeOwnerInKeychain(f.keychain, *c.keychainOwner);
        if (c.legacyOwner)
            f.defaults.setString(LegacyKey, *c.legacyOwner);
        f.defaults.setString(RelayIdKey, QStringLiteral("relay-old"));

        // QCoro tasks start running when created, so the call has already done its owner check and
        // sent its request when the next line looks.
        auto task = f.client.registerDeviceIfNeeded(QStringLiteral("Desk"), QStringLiteral("hqs_t"),
                                                    QStringLiteral("LOCAL-1"), QStringLiteral("ha_1"));
        // The request is out and unanswered: this is the state the owner check left behind.
        ASSERT_EQ(f.net.pendingRequests().size(), 1) << c.what;
        EXPECT_EQ(f.defaults.contains(RelayIdKey), c.relayIdKept) << c.what;

        // Answering the pending request lets the awaited task finish.
        f.net.respond(0, RelayFixture::reply(200, R"({"deviceId":"relay-new","registrationToken":"r"})"));
        EXPECT_EQ(vono_test::await(std::move(task)), u"relay-new") << c.what;
        EXPECT_EQ(f.defaults.string(RelayIdKey), u"relay-new") << c.what;
        EXPECT_EQ(vono_test::await(RelayDeviceOwnerStore::loadOwnerID(f.keychain, Constants::appIdentifier())), u"ha_1") << c.what;
        // Success moves the owner into the keychain and drops the legacy key in every case,
        // including cases that never had one.
        EXPECT_FALSE(f.defaults.contains(LegacyKey)) << c.what << ": legacy owner removed once the keychain holds it";
    }
}

// The display name with a quote and a non-ASCII letter must arrive unchanged in the JSON body. The
// local id is sent as deviceId, alongside the fixed platform value.
TEST(RelayRegistration, RequestShape)
{
    RelayFixture f;
    f.net.enqueue(RelayFixture::reply(200, R"({"deviceId":"relay-1"})"));
    vono_test::await(f.client.registerDeviceIfNeeded(QStringLiteral("Büro \"PC\""), QStringLiteral("hqs_abc"),
                                                   QStringLiteral("AAAA-BBBB"), QStringLiteral("ha_1")));
    ASSERT_EQ(f.net.requestCount(), 1u);
    const HttpRequest &r = f.net.request(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url.toString(), u"https://relay.example.test/v1/devices");
    EXPECT_EQ(r.timeout, std::chrono::seconds(60));
    EXPECT_EQ(r.cachePolicy, CachePolicy::UseProtocolCachePolicy);
    // The request headers are wrapped in an HttpResponse to reuse its header lookup. Lowercase
    // names find headers here that the ICE test looks up capitalised.
    const HttpResponse headers{0, r.headers, {}};
    EXPECT_EQ(headers.header("authorization"), QByteArray("Bearer hqs_abc"));
    EXPECT_EQ(headers.header("content-type"), QByteArray("application/json"));
    const QJsonObject body = QJsonDocument::fromJson(r.body).object();
    EXPECT_EQ(body, (QJsonObject{{QStringLiteral("deviceId"), QStringLiteral("AAAA-BBBB")},
                                 {QStringLiteral("platform"), QStringLiteral("mac")},
                                 {QStringLiteral("name"), QStringLiteral("Büro \"PC\"")}}));
}

// Any status but 200, 201 included, throws RelayError with "relay <status>: <body>", and a body
// that is not UTF-8 shows as empty text. A transport failure throws a HostError carrying the URL
// error's description. Every case starts with another account's owner, so the old relay id is
// removed, and the keychain owner is left untouched.
TEST(RelayRegistration, FailuresThrowAndStoreNothing)
{
    struct Case {
        const char *what;
        Expected<HttpResponse, Error> reply;
        QString description;
        int relayStatus; // 0 when not a RelayError
    };
    const Case cases[] = {
        {"server error", RelayFixture::reply(500, "boom"), QStringLiteral("relay 500: boom"), 500},
        {"201 is a refusal too", RelayFixture::reply(201, R"({"deviceId":"x"})"), QStringLiteral("relay 201: {\"deviceId\":\"x\"}"), 201},
        {"conflict", RelayFixture::reply(409, ""), QStringLiteral("relay 409: "), 409},
        {"body not UTF-8", RelayFixture::reply(403, QByteArray("\xff\xfe", 2)), QStringLiteral("relay 403: "), 403},
        {"transport failure", Unexpected{urlError(url_error::TimedOut)}, urlError(url_error::TimedOut).description, 0},
    };
    for (const Case &c : cases) {
        RelayFixture f;
        storeOwnerInKeychain(f.keychain, QStringLiteral("ha_other"));
        f.defaults.setString(RelayIdKey, QStringLiteral("relay-old"));
        f.net.enqueue(c.reply);
        // status stays unset unless a RelayError arrives, so value_or(0) matches the cases marked
        // 0.
        std::optional<int> status;
        try {
            vono_test::await(f.client.registerDeviceIfNeeded(QStringLiteral("n"), QStringLiteral("t"),
                                                           QStringLiteral("L"), QStringLiteral("ha_1")));
            ADD_FAILURE() << c.what << ": did not throw";
        } catch (const RelayClient::RelayError &e) {
            status = e.status();
            EXPECT_EQ(e.description(), c.description) << c.what;
        } catch (const HostError &e) {
            EXPECT_EQ(e.description(), c.description) << c.what;
        }
        EXPECT_EQ(status.value_or(0), c.relayStatus) << c.what;
        EXPECT_FALSE(f.defaults.contains(RelayIdKey)) << c.what << ": another account's relay id stays removed";
        EXPECT_EQ(vono_test::await(RelayDeviceOwnerStore::loadOwnerID(f.keychain, Constants::appIdentifier())), u"ha_other") << c.what;
    }
}

// A 200 reply that is not an object, lacks a string deviceId, or has a non-string
// registrationToken is a decoding error that stores no relay id and saves no owner. The token may
// be absent, as the 200 reply in RequestShape shows.
TEST(RelayRegistration, MalformedSuccessBodiesAreDecodingErrors)
{
    for (const char *body : {"{}", R"({"deviceId":7})", "not json", "[]", R"({"deviceId":"x","registrationToken":5})"}) {
        RelayFixture f;
        f.net.enqueue(RelayFixture::reply(200, body));
        const auto error = failureOf(f.client.registerDeviceIfNeeded(QStringLiteral("n"), QStringLiteral("t"),
                                                                     QStringLiteral("L"), QStringLiteral("ha_1")));
        ASSERT_TRUE(error) << body;
        EXPECT_EQ(error->domain(), u"DecodingError") << body;
        EXPECT_FALSE(f.defaults.contains(RelayIdKey)) << body;
        EXPECT_EQ(vono_test::await(RelayDeviceOwnerStore::loadOwnerID(f.keychain, Constants::appIdentifier())), std::nullopt) << body;
    }
}

// A keychain update refused with InteractionNotAllowed does not fail registration. The legacy key
// stays as the only owner record, and no add is tried after the refused update.
TEST(RelayRegistration, OwnerRecordThatCannotBeSavedKeepsTheLegacyKey)
{
    RelayFixture f;
    f.defaults.setString(LegacyKey, QStringLiteral("ha_1"));
    f.keychain.failNext(FakeKeychain::Operation::Update, keychain_status::InteractionNotAllowed);
    f.net.enqueue(RelayFixture::reply(200, R"({"deviceId":"relay-1"})"));
    EXPECT_EQ(vono_test::await(f.client.registerDeviceIfNeeded(QStringLiteral("n"), QStringLiteral("t"),
                                                             QStringLiteral("L"), QStringLiteral("ha_1"))),
              u"relay-1");
    EXPECT_EQ(f.defaults.string(LegacyKey), u"ha_1");
    for (const auto &call : f.keychain.calls())
        EXPECT_NE(call.operation, FakeKeychain::Operation::Add) << "no add after a refused update";
}

// iceServers must be an array and ttl, when present, an integer. urls is a string or an array of
// strings, and username and credential are optional strings, where null counts as absent. Servers
// keep the reply's order.
TEST(RelayIceServers, RepliesBecomeServersInOrder)
{
    using Servers = QList<RTCIceServer>;
    const Servers twoServers{
        RTCIceServer{{QStringLiteral("stun:a.example:3478")}, std::nullopt, std::nullopt},
        RTCIceServer{{QStringLiteral("turn:b.example:3478?transport=udp"), QStringLiteral("turns:b.example:443")},
                     QStringLiteral("user"), QStringLiteral("secret")}};
    struct Case { const char *body; std::optional<Servers> servers; };
    const Case cases[] = {
        {R"({"iceServers":[]})", Servers{}},
        {R"({"iceServers":[],"ttl":600})", Servers{}},
        {R"({"iceServers":[{"urls":"stun:a.example:3478"},{"urls":["turn:b.example:3478?transport=udp","turns:b.example:443"],"username":"user","credential":"secret"}]})",
         twoServers},
        {R"({"iceServers":[{"urls":"stun:x","username":null}]})",
         Servers{RTCIceServer{{QStringLiteral("stun:x")}, std::nullopt, std::nullopt}}},
        {R"({"iceServers":[{"urls":3}]})", std::nullopt},
        {R"({"iceServers":[{"urls":["stun:x",4]}]})", std::nullopt},
        {R"({"iceServers":[{}]})", std::nullopt},
        {R"({"iceServers":[{"urls":"stun:x","credential":1}]})", std::nullopt},
        {R"({"ttl":5})", std::nullopt},
        {R"({"iceServers":{}})", std::nullopt},
        {R"({"iceServers":[],"ttl":"600"})", std::nullopt},
    };
    for (const Case &c : cases) {
        RelayFixture f;
        f.net.enqueue(RelayFixture::reply(200, c.body));
        auto task = f.client.fetchIceServers(QStringLiteral("hqs_t"), false);
        if (c.servers) {
            EXPECT_EQ(vono_test::await(std::move(task)), *c.servers) << c.body;
        } else {
            const auto error = failureOf(std::move(task));
            ASSERT_TRUE(error) << c.body;
            EXPECT_EQ(error->domain(), u"DecodingError") << c.body;
        }
    }
}

// The decoding error names the first member that is wrong, in the relay's own words.
TEST(RelayReplies, DecodingErrorsNameTheFirstWrongMember)
{
    // Checks run in a fixed order: iceServers before ttl, urls before username, username before
    // credential. So a body with several faults reports the first of these.
    enum class Call { Register, IceServers };
    struct Case { Call call; const char *body; const char *what; };
    const Case cases[] = {
        {Call::Register, "not json", "expected a JSON object"},
        {Call::Register, "{}", "deviceId is missing"},
        {Call::Register, R"({"deviceId":null})", "deviceId is not a string"},
        {Call::Register, R"({"deviceId":7,"registrationToken":5})", "deviceId is not a string"},
        {Call::Register, R"({"deviceId":"x","registrationToken":5})", "registrationToken is not a string"},
        {Call::IceServers, "[]", "expected a JSON object"},
        {Call::IceServers, R"({"ttl":"600"})", "iceServers is missing or not an array"},
        {Call::IceServers, R"({"iceServers":{}})", "iceServers is missing or not an array"},
        {Call::IceServers, R"({"iceServers":[],"ttl":"600"})", "ttl is not an integer"},
        {Call::IceServers, R"({"iceServers":[],"ttl":1.5})", "ttl is not an integer"},
        {Call::IceServers, R"({"iceServers":[3]})", "an ICE server is not an object"},
        {Call::IceServers, R"({"iceServers":[{"username":1}]})", "urls is missing"},
        {Call::IceServers, R"({"iceServers":[{"urls":null}]})", "urls is neither a string nor an array of strings"},
        {Call::IceServers, R"({"iceServers":[{"urls":["stun:x",4]}]})", "urls holds something other than a string"},
        {Call::IceServers, R"({"iceServers":[{"urls":"stun:x","username":1,"credential":2}]})", "username is not a string"},
        {Call::IceServers, R"({"iceServers":[{"urls":"stun:x","credential":2}]})", "credential is not a string"},
    };
    for (const Case &c : cases) {
        RelayFixture f;
        f.net.enqueue(RelayFixture::reply(200, c.body));
        const auto error = c.call == Call::Register
            ? failureOf(f.client.registerDeviceIfNeeded(QStringLiteral("n"), QStringLiteral("t"), QStringLiteral("L"),
                                                        QStringLiteral("ha_1")))
            : failureOf(f.client.fetchIceServers(QStringLiteral("t"), false));
        ASSERT_TRUE(error) << c.body;
        // Each description is the fixed sentence with the failing detail in parentheses.
        EXPECT_EQ(error->description(),
                  u"The data couldn't be read because it isn't in the correct format. (" + QString::fromUtf8(c.what) + u')')
            << c.body;
    }
}

// Both calls send the same body limit with the request. An over-limit reply fails as a decoding
// error even when its JSON prefix is valid, and nothing is stored.
TEST(RelayReplies, BodiesAreReadUpToALimitAndEchoedBoundedInErrors)
{
    // Valid JSON padded past the limit: only the whole reply would decode.
    const QByteArray padded = R"({"deviceId":"rd_1","iceServers":[]})" + QByteArray(RelayClient::MaxReplyBody, ' ');
    // A refusal body with a newline and 2000 filler bytes checks that the error description is cut
    // down to one short line.
    const QByteArray hostile = "denied\n2026-01-01 forged line " + QByteArray(2000, 'x');
    for (const bool registering : {true, false}) {
        SCOPED_TRACE(registering ? "registration" : "ICE servers");
        RelayFixture f;
        const auto call = [&f, registering] {
            return registering ? failureOf(f.client.registerDeviceIfNeeded(QStringLiteral("n"), QStringLiteral("t"),
                                                                           QStringLiteral("L"), QStringLiteral("ha_1")))
                               : failureOf(f.client.fetchIceServers(QStringLiteral("t"), false));
        };
        f.net.enqueue(RelayFixture::reply(200, padded));
        const auto tooLong = call();
        ASSERT_TRUE(tooLong);
        EXPECT_EQ(f.net.request(0).maxResponseBody, RelayClient::MaxReplyBody);
        EXPECT_EQ(tooLong->description(), QStringLiteral("The data couldn't be read because it isn't in the correct "
                                                         "format. (the reply is larger than 1048576 bytes)"));
        EXPECT_EQ(f.defaults.string(RelayIdKey), std::nullopt);

        f.net.enqueue(RelayFixture::reply(403, hostile));
        try {
            if (registering)
                vono_test::await(f.client.registerDeviceIfNeeded(QStringLiteral("n"), QStringLiteral("t"),
                                                                 QStringLiteral("L"), QStringLiteral("ha_1")));
            else
                vono_test::await(f.client.fetchIceServers(QStringLiteral("t"), false));
            ADD_FAILURE() << "a 403 must throw";
        } catch (const RelayClient::RelayError &e) {
            // body() keeps the full text while description() passes it through loggableText, which
            // leaves no newline and stays under 400 characters.
            EXPECT_EQ(e.body(), QString::fromUtf8(hostile));
            EXPECT_EQ(e.description(), QString(u"relay 403: " + platform::loggableText(QString::fromUtf8(hostile))));
            EXPECT_FALSE(e.description().contains(u'\n'));
            EXPECT_LT(e.description().size(), 400);
        }
    }
}

// A 401 throws RelayError with the raw body. The plain fetch is a bodiless GET to /v1/ice carrying
// the bearer token and no content type. Passing true adds stealth=true to the query.
TEST(RelayIceServers, RequestAndRefusal)
{
    RelayFixture f;
    f.net.enqueue(RelayFixture::reply(401, "token expired"));
    f.net.enqueue(RelayFixture::reply(200, R"({"iceServers":[]})"));
    try {
        vono_test::await(f.client.fetchIceServers(QStringLiteral("hqs_old"), false));
        ADD_FAILURE() << "a 401 must throw";
    } catch (const RelayClient::RelayError &e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_EQ(e.body(), u"token expired");
        EXPECT_EQ(e.description(), u"relay 401: token expired");
    }
    vono_test::await(f.client.fetchIceServers(QStringLiteral("hqs_new"), true));

    const HttpRequest &plain = f.net.request(0);
    EXPECT_EQ(plain.method, "GET");
    EXPECT_EQ(plain.url.toString(), u"https://relay.example.test/v1/ice");
    EXPECT_TRUE(plain.body.isEmpty());
    const HttpResponse plainHeaders{0, plain.headers, {}};
    EXPECT_EQ(plainHeaders.header("Authorization"), QByteArray("Bearer hqs_old"));
    EXPECT_EQ(plainHeaders.header("Content-Type"), std::nullopt);
    EXPECT_EQ(f.net.request(1).url.toString(), u"https://relay.example.test/v1/ice?stealth=true");
}

// http becomes ws, and https or no scheme becomes wss, keeping any port. The session goes into the
// path, and the query lists token before role. An empty origin yields nullopt.
TEST(RelayAddresses, SchemesHostsPortsAndQueryOrder)
{
    struct Case { const char *origin; const char *expected; };
    const Case cases[] = {
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/signal/s1?token=t&role=host"},
        {"https://relay.example.test", "wss://relay.example.test/v1/signal/s1?token=t&role=host"},
        {"//relay.example.test:8443", "wss://relay.example.test:8443/v1/signal/s1?token=t&role=host"},
    };
    for (const Case &c : cases) {
        const auto url = RelayClient::signalingURL(QUrl(QString::fromLatin1(c.origin)), QStringLiteral("s1"),
                                                   QStringLiteral("host"), QStringLiteral("t"));
        ASSERT_TRUE(url) << c.origin;
        EXPECT_EQ(url->toString(QUrl::FullyEncoded), QString::fromLatin1(c.expected)) << c.origin;
    }
    EXPECT_EQ(RelayClient::signalingURL(QUrl(), QStringLiteral("s"), QStringLiteral("host"), QStringLiteral("t")),
              std::nullopt);
    // Token characters that mean something in a query are escaped, never split the query.
    const auto tricky = RelayClient::signalingURL(QUrl(QStringLiteral("https://r.test")), QStringLiteral("s"),
                                                  QStringLiteral("host"), QStringLiteral("a+b&role=client#x"));
    ASSERT_TRUE(tricky);
    // The whole token decodes back intact, and role still reads host, so the token's own
    // "&role=client" did not become a separate item.
    EXPECT_EQ(QUrlQuery(*tricky).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded), u"a+b&role=client#x");
    EXPECT_EQ(QUrlQuery(*tricky).queryItemValue(QStringLiteral("role")), u"host");
}

// A first save adds the item and a second updates it in place. The item is keyed by the app
// identifier as service and a fixed account, and is readable after first unlock on this device
// only.
TEST(RelayDeviceOwnerStore, LoadAndSave)
{
    FakeKeychain keychain;
    EXPECT_EQ(vono_test::await(RelayDeviceOwnerStore::loadOwnerID(keychain, Constants::appIdentifier())), std::nullopt);
    EXPECT_TRUE(vono_test::await(RelayDeviceOwnerStore::saveOwnerID(keychain, Constants::appIdentifier(), QStringLiteral("ha_1"))));
    EXPECT_TRUE(vono_test::await(RelayDeviceOwnerStore::saveOwnerID(keychain, Constants::appIdentifier(), QStringLiteral("ha_2"))));
    ASSERT_EQ(keychain.items().size(), 1u) << "the second save updates in place";
    EXPECT_EQ(keychain.items()[0].data, "ha_2");
    EXPECT_EQ(keychain.items()[0].attributes.service, Constants::appIdentifier());
    EXPECT_EQ(keychain.items()[0].attributes.account, u"vono.host.relayDeviceOwnerID");
    EXPECT_EQ(keychain.items()[0].attributes.accessibility, KeychainAccessibility::AfterFirstUnlockThisDeviceOnly);
    EXPECT_EQ(vono_test::await(RelayDeviceOwnerStore::loadOwnerID(keychain, Constants::appIdentifier())), u"ha_2");

    for (const QByteArray &stored : {QByteArray(), QByteArray("\xc3\x28", 2)}) {
        FakeKeychain other;
        // baseQuery gives the service and account the store reads, so adding through it plants raw
        // bytes where loadOwnerID looks.
        KeychainQuery query = RelayDeviceOwnerStore::baseQuery(Constants::appIdentifier());
        ASSERT_EQ(other.add(query, stored), keychain_status::Success);
        EXPECT_EQ(vono_test::await(RelayDeviceOwnerStore::loadOwnerID(other, Constants::appIdentifier())), std::nullopt) << "empty or not UTF-8";
    }

    FakeKeychain locked;
    // With every update refused, saveOwnerID reports false and never falls back to adding a new
    // item.
    locked.failAlways(FakeKeychain::Operation::Update, keychain_status::InteractionNotAllowed);
    EXPECT_FALSE(vono_test::await(RelayDeviceOwnerStore::saveOwnerID(locked, Constants::appIdentifier(), QStringLiteral("ha_1"))));
    for (const auto &call : locked.calls())
        EXPECT_NE(call.operation, FakeKeychain::Operation::Add);
}
