/*
 * Tests the static Analytics front end, wired through configure() to a fake analytics client, a
 * fake defaults store and a fake network session. Every tracked event goes to the client under its
 * client name; some events are also mirrored as a compact JSON POST to the identity origin. The
 * fixture stores a well-formed device id and then configures, and TearDown calls resetForTesting()
 * so static state never leaks into the next test. Auth context, identify, reset and opt-out change
 * what later tracks send, so most tests depend on the order of their calls.
 */
#include "Vono_Host/App/Analytics.h"

#include "Platform/Analytics/FakeAnalyticsClient.h"
#include "Platform/Clock/FakeClock.h"
#include "Platform/Defaults/FakeDefaults.h"
#include "Platform/Net/FakeNetSession.h"
#include "Vono_Host/App/Constants.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSize>
#include <QUrl>
#include <gtest/gtest.h>

#include <limits>

using namespace vono;
using platform::FakeAnalyticsClient;
using Kind = FakeAnalyticsClient::Call::Kind;

namespace {

// The project key passed to configure(); the opt-out test checks that it reaches the client's
// setup configuration unchanged.
const QString Key = QStringLiteral("phc_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ");
// Defaults key under which the device id is read and stored.
const QString DeviceKey = QStringLiteral("vono.host.analyticsDistinctID");
// Has the lowercase "dev_" prefix and a UUID, 40 characters in all, so it counts as well formed
// and is kept. That makes it the anonymous distinct_id the expectations use.
const QString StoredDevice = QStringLiteral("dev_00000000-0000-4000-8000-000000000001");

class AnalyticsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stored before configure so that every test starts with StoredDevice as the device id.
        defaults.setString(DeviceKey, StoredDevice);
        configureWithKey(Key);
    }
    // Analytics holds static state, so each test must clear it or the next one inherits the
    // configuration and identity.
    void TearDown() override { Analytics::resetForTesting(); }

    void configureWithKey(const QString &key)
    {
        // The first URL reaches the client's configuration as ingestionOrigin. The second is the
        // origin of the mirror's /api/app-events request.
        Analytics::configure({&client, &defaults, &net, key,
                              QUrl(QStringLiteral("https://ingest.test")),
                              QUrl(QStringLiteral("https://identity.test"))});
    }
    std::vector<FakeAnalyticsClient::Call> captures() const { return client.callsOf(Kind::Capture); }
    std::vector<platform::HttpRequest> mirrored() const { return net.requests(); }
    // Parses the mirrored request body as a JSON object; a body that does not parse as an object
    // gives an empty QJsonObject.
    static QJsonObject body(const platform::HttpRequest &request)
    {
        return QJsonDocument::fromJson(request.body).object();
    }

    FakeAnalyticsClient client;
    platform::FakeDefaults defaults;
    platform::FakeNetSession net;
};

// A missing "vono_" prefix is added for the client and an existing one is kept, while "$" names
// pass through untouched. The mirror uses the name without the prefix, but not every event is
// mirrored: pairing_code_copied and both "$" names produce no request.
TEST_F(AnalyticsTest, EventNamesForTheClientAndTheMirror)
{
    struct Case {
        QString name;
        QString clientName;
        QString mirroredAs; // empty: not mirrored
    };
    const Case cases[] = {
        {QStringLiteral("auth_started"), QStringLiteral("vono_auth_started"), QStringLiteral("auth_started")},
        {QStringLiteral("vono_auth_started"), QStringLiteral("vono_auth_started"), QStringLiteral("auth_started")},
        {QStringLiteral("settings_viewed"), QStringLiteral("vono_settings_viewed"), QStringLiteral("settings_viewed")},
        {QStringLiteral("pairing_code_copied"), QStringLiteral("vono_pairing_code_copied"), QString()},
        {QStringLiteral("$pageview"), QStringLiteral("$pageview"), QString()},
        {QStringLiteral("$auth_started"), QStringLiteral("$auth_started"), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        client.clear();
        // Requests from earlier iterations stay recorded, so the new request is the one at index
        // before.
        const std::size_t before = net.requestCount();

        Analytics::track(c.name);

        ASSERT_EQ(captures().size(), 1u);
        EXPECT_EQ(captures()[0].name, c.clientName);
        if (c.mirroredAs.isEmpty()) {
            EXPECT_EQ(net.requestCount(), before);
        } else {
            ASSERT_EQ(net.requestCount(), before + 1);
            EXPECT_EQ(body(net.request(before)).value(QStringLiteral("event")).toString(), c.mirroredAs);
        }
    }
}

// Anonymous, distinct_id is the stored device id. Once an "ha_" account is set, it becomes
// distinct_id and harbent_account_id, and auth_state becomes "authenticated".
TEST_F(AnalyticsTest, BaselinePropertiesFollowTheIdentityContext)
{
    const QString version = Constants::version();
    QVariantMap expected{
        {QStringLiteral("app_slug"), QStringLiteral("vono")},
        {QStringLiteral("app_component"), QStringLiteral("linux_host")},
        {QStringLiteral("platform"), QStringLiteral("linux")},
        {QStringLiteral("version"), version},
        {QStringLiteral("app_version"), version},
        {QStringLiteral("build"), Constants::build()},
        {QStringLiteral("install_channel"), QStringLiteral("direct")},
        {QStringLiteral("distinct_id"), StoredDevice},
        {QStringLiteral("$os"), QStringLiteral("Linux")},
        {QStringLiteral("$app_version"), version},
        {QStringLiteral("$lib"), QStringLiteral("vono-linux-host")},
        {QStringLiteral("$lib_version"), version},
        {QStringLiteral("auth_state"), QStringLiteral("anonymous")},
    };
    EXPECT_EQ(Analytics::baselineProperties(), expected);

    Analytics::configureAuthContext(QStringLiteral("ha_7"), QStringLiteral("hqs_t"));
    expected[QStringLiteral("distinct_id")] = QStringLiteral("ha_7");
    expected[QStringLiteral("harbent_account_id")] = QStringLiteral("ha_7");
    expected[QStringLiteral("auth_state")] = QStringLiteral("authenticated");
    EXPECT_EQ(Analytics::baselineProperties(), expected);
}

// A caller property overrides the baseline value of the same name in what the client gets. The
// mirror's own top-level "platform" stays "linux", while its "properties" member is exactly the
// client's properties.
TEST_F(AnalyticsTest, CallerPropertiesReplaceTheBaselineButNotTheMirrorsOwnMembers)
{
    Analytics::track(QStringLiteral("auth_failed"),
                     {{QStringLiteral("platform"), QStringLiteral("custom")},
                      {QStringLiteral("error"), QStringLiteral("cancelled")}});

    ASSERT_EQ(captures().size(), 1u);
    const QVariantMap sent = captures()[0].properties;
    EXPECT_EQ(sent.value(QStringLiteral("platform")), QStringLiteral("custom"));
    EXPECT_EQ(sent.value(QStringLiteral("error")), QStringLiteral("cancelled"));
    EXPECT_EQ(sent.value(QStringLiteral("app_slug")), QStringLiteral("vono"));

    ASSERT_EQ(net.requestCount(), 1u);
    const QJsonObject mirror = body(net.request(0));
    EXPECT_EQ(mirror.value(QStringLiteral("platform")).toString(), QStringLiteral("linux"));
    EXPECT_EQ(mirror.value(QStringLiteral("properties")).toObject(), QJsonObject::fromVariantMap(sent));
}

// Dates come out in UTC to the second: 05:06:07.890 at +01:00 becomes 04:06:07Z. A list of numbers
// or of Booleans is kept, but any other mix turns every element into text, which is why the 3
// beside a map becomes "3". Maps inside lists are converted recursively, hashes become maps,
// unsigned integers become text, other types become their debug description, and an invalid
// variant becomes the text "null".
TEST_F(AnalyticsTest, ValuesAreMadeJsonSafe)
{
    const QDateTime date(QDate(2026, 3, 4), QTime(5, 6, 7, 890), Qt::OffsetFromUTC, 3600);
    const QVariantMap inner{{QStringLiteral("when"), date}, {QStringLiteral("n"), 1}};
    struct Case {
        const char *what;
        QVariant in;
        QVariant out;
    };
    const Case cases[] = {
        {"string", QStringLiteral("s"), QStringLiteral("s")},
        {"bool", true, true},
        {"int", 7, 7},
        {"int64", qint64(1) << 40, qint64(1) << 40},
        {"double", 2.5, 2.5},
        {"float becomes double", QVariant(1.5f), QVariant(1.5)},
        {"string list", QStringList{QStringLiteral("a")}, QStringList{QStringLiteral("a")}},
        {"list of integers", QVariantList{1, qint64(2)}, QVariantList{1, qint64(2)}},
        {"list of Booleans", QVariantList{true, false}, QVariantList{true, false}},
        {"mixed list becomes text", QVariantList{1, QStringLiteral("x"), 2.5},
         QVariantList{QStringLiteral("1"), QStringLiteral("x"), QStringLiteral("2.5")}},
        {"maps inside lists inside maps",
         QVariantMap{{QStringLiteral("list"), QVariantList{inner, 3}}},
         QVariantMap{{QStringLiteral("list"),
                      QVariantList{QVariantMap{{QStringLiteral("when"), QStringLiteral("2026-03-04T04:06:07Z")},
                                               {QStringLiteral("n"), 1}},
                                   QStringLiteral("3")}}}},
        {"hash becomes a map", QVariantHash{{QStringLiteral("u"), QUrl(QStringLiteral("https://x.test/a b"))}},
         QVariantMap{{QStringLiteral("u"), QStringLiteral("https://x.test/a%20b")}}},
        {"date", date, QStringLiteral("2026-03-04T04:06:07Z")},
        {"url", QUrl(QStringLiteral("https://x.test/p?q=1")), QStringLiteral("https://x.test/p?q=1")},
        {"unsigned integer as text", QVariant(5u), QStringLiteral("5")},
        {"other kinds as their description", QSize(3, 4), QStringLiteral("QSize(3, 4)")},
        {"nothing", QVariant(), QStringLiteral("null")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QVariant out = Analytics::sanitizeForJSON(c.in);
        EXPECT_EQ(out, c.out) << out.toString().toStdString();
        // QVariant equality can compare across convertible types, so the type id check pins the
        // exact result type, such as double and not float.
        EXPECT_EQ(out.typeId(), c.out.typeId());
    }
}

TEST_F(AnalyticsTest, OptedOutSendsNothingButIdentifyStillRemembersTheAccount)
{
    // Opting out is stored under "analyticsOptOut", then the client is reset and stopped, in that
    // order.
    Analytics::setOptedOut(true);
    EXPECT_EQ(defaults.values().value(QStringLiteral("analyticsOptOut")), true);
    ASSERT_EQ(client.calls().size(), 2u);
    EXPECT_EQ(client.calls()[0].kind, Kind::Reset);
    EXPECT_EQ(client.calls()[1].kind, Kind::Stop) << "what is queued must not leave after opting out";
    client.clear();

    Analytics::setup();
    Analytics::track(QStringLiteral("auth_started"));
    // Sends nothing while opted out but still records ha_9. The track after opting back in shows
    // this as distinct_id with auth_state "authenticated".
    Analytics::identify(QStringLiteral("ha_9"), {{QStringLiteral("role"), QStringLiteral("host")}});

    EXPECT_TRUE(client.calls().empty());
    EXPECT_EQ(net.requestCount(), 0u);

    // Opting back in calls the client's setup once with the configured key, ingestion origin and
    // lifecycle capture.
    Analytics::setOptedOut(false);
    ASSERT_EQ(client.calls().size(), 1u);
    EXPECT_EQ(client.calls()[0].kind, Kind::Setup);
    EXPECT_EQ(client.calls()[0].configuration.projectKey, Key);
    EXPECT_EQ(client.calls()[0].configuration.ingestionOrigin, QUrl(QStringLiteral("https://ingest.test")));
    EXPECT_TRUE(client.calls()[0].configuration.captureApplicationLifecycleEvents);
    Analytics::track(QStringLiteral("auth_started"));
    ASSERT_EQ(captures().size(), 1u);
    EXPECT_EQ(captures()[0].properties.value(QStringLiteral("auth_state")), QStringLiteral("authenticated"));
    EXPECT_EQ(captures()[0].properties.value(QStringLiteral("distinct_id")), QStringLiteral("ha_9"));
}

TEST_F(AnalyticsTest, WithoutAProjectKeyTheClientIsNeverCalledButTheMirrorStillIs)
{
    // Covers both the placeholder key and an empty key.
    for (const QString &key : {QStringLiteral("REPLACE_WITH_PROJECT_KEY"), QString()}) {
        SCOPED_TRACE(key.toStdString());
        client.clear();
        const std::size_t before = net.requestCount();
        configureWithKey(key);

        Analytics::setup();
        Analytics::track(QStringLiteral("app_relaunched"), {{QStringLiteral("role"), QStringLiteral("host")}});
        Analytics::identify(QStringLiteral("ha_1"));
        Analytics::reset();
        Analytics::setOptedOut(true);
        // Of all these calls, only the track produces a mirror request; identify, reset and the
        // opt-out toggles send nothing to either side.
        Analytics::setOptedOut(false);

        EXPECT_TRUE(client.calls().empty());
        ASSERT_EQ(net.requestCount(), before + 1);
        EXPECT_EQ(body(net.request(before)).value(QStringLiteral("event")).toString(),
                  QStringLiteral("app_relaunched"));

        platform::FakeClock clock;
        // createClient gives no client for a key that setup would ignore, and one for the real
        // key.
        EXPECT_EQ(Analytics::createClient(key, net, clock, nullptr), nullptr);
        EXPECT_NE(Analytics::createClient(Key, net, clock, nullptr), nullptr);
    }
}

// Identify ids are trimmed and lowercased, and an id that is only whitespace is dropped, so only
// two identify calls happen. An "ha_" id also gets harbent_account_id and the device id as
// $anon_distinct_id. Other ids get neither, but their properties are still made JSON safe, as the
// URL shows.
TEST_F(AnalyticsTest, IdentifyTrimsAndLowerCasesAndAddsAccountProperties)
{
    Analytics::identify(QStringLiteral(" \t HA_AbC\n"), {{QStringLiteral("role"), QStringLiteral("host")}});
    Analytics::identify(QStringLiteral("User@Example.COM "), {{QStringLiteral("when"), QUrl(QStringLiteral("https://x.test"))}});
    Analytics::identify(QStringLiteral(" \n\t "));

    const auto identified = client.callsOf(Kind::Identify);
    ASSERT_EQ(identified.size(), 2u);
    EXPECT_EQ(identified[0].name, QStringLiteral("ha_abc"));
    EXPECT_EQ(identified[0].properties,
              (QVariantMap{{QStringLiteral("role"), QStringLiteral("host")},
                           {QStringLiteral("harbent_account_id"), QStringLiteral("ha_abc")},
                           {QStringLiteral("$anon_distinct_id"), StoredDevice}}));
    EXPECT_EQ(identified[1].name, QStringLiteral("user@example.com"));
    EXPECT_EQ(identified[1].properties,
              (QVariantMap{{QStringLiteral("when"), QStringLiteral("https://x.test")}}));
    // Only an account id becomes the identity context.
    EXPECT_EQ(Analytics::baselineProperties().value(QStringLiteral("distinct_id")), QStringLiteral("ha_abc"));
}

// The account is used only with a lowercase "ha_" prefix and the token only with a lowercase
// "hqs_" prefix; each is judged on its own. Each case replaces the previous context, so a rejected
// account falls back to the device id instead of keeping an earlier "ha_1".
TEST_F(AnalyticsTest, AuthContextKeepsOnlyWellFormedValuesAndDecidesTheMirrorsHeaders)
{
    struct Case {
        const char *what;
        std::optional<QString> account;
        std::optional<QString> token;
        QString distinctID;
        QByteArray authorization; // empty: no Authorization and no X-Harbent-App-Session
    };
    const Case cases[] = {
        {"both well formed", QStringLiteral("ha_1"), QStringLiteral("hqs_t1"), QStringLiteral("ha_1"), "Bearer hqs_t1"},
        {"token without its prefix", QStringLiteral("ha_1"), QStringLiteral("bearer_t1"), QStringLiteral("ha_1"), {}},
        {"account without its prefix", QStringLiteral("user_1"), QStringLiteral("hqs_t2"), StoredDevice, "Bearer hqs_t2"},
        {"prefix in the wrong case", QStringLiteral("HA_1"), QStringLiteral("HQS_t"), StoredDevice, {}},
        {"neither", std::nullopt, std::nullopt, StoredDevice, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = net.requestCount();
        Analytics::configureAuthContext(c.account, c.token);

        Analytics::track(QStringLiteral("auth_completed"));

        ASSERT_EQ(net.requestCount(), before + 1);
        const platform::HttpRequest &request = net.request(before);
        EXPECT_EQ(body(request).value(QStringLiteral("distinct_id")).toString(), c.distinctID);
        // Looks the header up case-insensitively and gives an empty value when it is absent.
        const auto header = [&request](QByteArrayView name) -> QByteArray {
            for (const auto &[key, value] : request.headers) {
                if (key.compare(name, Qt::CaseInsensitive) == 0)
                    return value;
            }
            return {};
        };
        EXPECT_EQ(header("Authorization"), c.authorization);
        // mid(7) removes "Bearer ", leaving the bare token, or an empty value when there is no
        // Authorization header.
        EXPECT_EQ(header("X-Harbent-App-Session"), c.authorization.mid(7));
    }
}

// Besides the body, pins the request method, the path appended to the identity origin, the 60 s
// timeout, the cache bypass, and the four headers in their order.
TEST_F(AnalyticsTest, MirrorRequestCarriesExactlyItsEightMembers)
{
    Analytics::configureAuthContext(QStringLiteral("ha_5"), QStringLiteral("hqs_abc"));
    Analytics::track(QStringLiteral("update_installed"),
                     {{QStringLiteral("from_version"), QStringLiteral("0.1.0")},
                      {QStringLiteral("to_version"), QStringLiteral("0.2.0")}});

    ASSERT_EQ(net.requestCount(), 1u);
    const platform::HttpRequest &request = net.request(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, QUrl(QStringLiteral("https://identity.test/api/app-events")));
    EXPECT_EQ(request.timeout, std::chrono::seconds(60));
    EXPECT_EQ(request.cachePolicy, platform::CachePolicy::ReloadIgnoringLocalCacheData);
    EXPECT_EQ(request.headers, (platform::HttpHeaders{{"Accept", "application/json"},
                                                      {"Content-Type", "application/json"},
                                                      {"Authorization", "Bearer hqs_abc"},
                                                      {"X-Harbent-App-Session", "hqs_abc"}}));
    EXPECT_FALSE(request.body.contains('\n')) << "compact JSON";
    const QString version = Constants::version();
    EXPECT_EQ(body(request),
              (QJsonObject{{QStringLiteral("event"), QStringLiteral("update_installed")},
                           {QStringLiteral("app_slug"), QStringLiteral("vono")},
                           {QStringLiteral("platform"), QStringLiteral("linux")},
                           {QStringLiteral("version"), version},
                           {QStringLiteral("app_version"), version},
                           {QStringLiteral("install_channel"), QStringLiteral("direct")},
                           {QStringLiteral("distinct_id"), QStringLiteral("ha_5")},
                           {QStringLiteral("properties"),
                            QJsonObject::fromVariantMap(captures().at(0).properties)}}));
}

TEST_F(AnalyticsTest, ABodyWithANumberJsonCannotCarryIsNotMirrored)
{
    // A NaN or infinity anywhere, however deeply nested, stops the mirror request for that event,
    // while a finite value is mirrored.
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        Analytics::track(QStringLiteral("auth_failed"),
                         {{QStringLiteral("nested"), QVariantList{QVariantMap{{QStringLiteral("x"), bad}}}}});
        Analytics::track(QStringLiteral("auth_failed"), {{QStringLiteral("x"), bad}});
    }
    EXPECT_EQ(net.requestCount(), 0u);
    Analytics::track(QStringLiteral("auth_failed"), {{QStringLiteral("x"), 1.0}});
    EXPECT_EQ(net.requestCount(), 1u);
}

TEST_F(AnalyticsTest, ResetForgetsTheIdentityContextAndResetsTheClient)
{
    Analytics::configureAuthContext(QStringLiteral("ha_5"), QStringLiteral("hqs_abc"));
    Analytics::reset();
    Analytics::track(QStringLiteral("auth_started"));

    // Reset reaches the client before the track.
    EXPECT_EQ(client.calls().front().kind, Kind::Reset);
    ASSERT_EQ(net.requestCount(), 1u);
    // Only Accept and Content-Type remain; reset dropped the session token along with the account.
    EXPECT_TRUE(net.request(0).headers.size() == 2) << "no session headers after reset";
    EXPECT_EQ(body(net.request(0)).value(QStringLiteral("distinct_id")).toString(), StoredDevice);
}

TEST_F(AnalyticsTest, DeviceIdIsKeptWhenWellFormedAndReplacedOtherwise)
{
    struct Case {
        const char *what;
        std::optional<QVariant> stored;
        bool kept;
    };
    // An id is kept only when it is a string with a lowercase "dev_" prefix. Anything else is
    // replaced by "dev_" plus a lowercase UUID, 40 characters in all, and written back to
    // defaults.
    const Case cases[] = {
        {"missing", std::nullopt, false},
        {"well formed", QStringLiteral("dev_kept"), true},
        {"without the prefix", QStringLiteral("abc-123"), false},
        {"prefix in the wrong case", QStringLiteral("DEV_x"), false},
        {"not a string", 42, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removed first so that each case starts from nothing stored, whatever the previous case
        // wrote.
        defaults.remove(DeviceKey);
        if (c.stored)
            defaults.set(DeviceKey, *c.stored);

        const QString id = Analytics::deviceDistinctID();

        if (c.kept) {
            EXPECT_EQ(id, c.stored->toString());
        } else {
            EXPECT_TRUE(id.startsWith(QStringLiteral("dev_")));
            EXPECT_EQ(id.size(), 40);
            EXPECT_EQ(id, id.toLower());
            EXPECT_FALSE(QUuid::fromString(id.mid(4)).isNull());
        }
        EXPECT_EQ(defaults.values().value(DeviceKey), id);
        EXPECT_EQ(Analytics::deviceDistinctID(), id) << "stable once stored";
    }
}

TEST(AnalyticsUnconfigured, EveryCallDoesNothingBeforeConfigure)
{
    // Clears the configuration the fixture-free test would otherwise inherit, so every call here
    // runs unconfigured.
    Analytics::resetForTesting();
    Analytics::setup();
    Analytics::track(QStringLiteral("auth_started"));
    Analytics::identify(QStringLiteral("ha_1"));
    Analytics::setOptedOut(true);
    Analytics::reset();
    EXPECT_TRUE(Analytics::deviceDistinctID().isEmpty());
    // Even unconfigured, baseline properties still report auth_state "anonymous".
    EXPECT_EQ(Analytics::baselineProperties().value(QStringLiteral("auth_state")), QStringLiteral("anonymous"));
}

} // namespace

// The process waits at exit while mirrored events are out: they must count as out until their
// answer, whatever it is, and no longer.
TEST_F(AnalyticsTest, AMirroredEventCountsAsOnItsWayUntilItsAnswer)
{
    // mirroring() counts requests that are still out. It is false before any track and true while
    // either of the two requests is pending.
    EXPECT_FALSE(Analytics::mirroring());
    Analytics::track(QStringLiteral("onboarding_page_viewed"));
    Analytics::track(QStringLiteral("app_relaunched"));
    ASSERT_EQ(net.pendingRequests().size(), 2u);
    EXPECT_TRUE(Analytics::mirroring());

    ASSERT_TRUE(net.respond(0, platform::HttpResponse{202, {}, {}}));
    EXPECT_TRUE(Analytics::mirroring()) << "one is still out";
    // A timeout error ends the request just as the 202 did, so mirroring() turns false once both
    // have their answer.
    ASSERT_TRUE(net.respond(1, platform::Unexpected{platform::urlError(platform::url_error::TimedOut)}));
    EXPECT_FALSE(Analytics::mirroring()) << "a failed delivery is over too";
}
