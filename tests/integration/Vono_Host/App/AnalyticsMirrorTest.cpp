// The identity mirror over the real HTTP session and preferences file, against the local fake
// identity service on 127.0.0.1.
#include "FakeIdentityService.h"
#include "support/Waiting.h"

#include "Platform/Analytics/FakeAnalyticsClient.h"
#include "Platform/Defaults/SettingsDefaults.h"
#include "Platform/Net/QtNetSession.h"
#include "Vono_Host/App/Analytics.h"

#include <QJsonObject>
#include <gtest/gtest.h>

using namespace vono;
using namespace platform;

namespace {

// Every test gets a freshly started fake identity service and an Analytics configured with the
// fake client, the settings file and a real HTTP session. The identity origin points at the fake.
// Analytics is set up through static calls, so TearDown resets it and no test inherits the
// previous test's configuration.
class AnalyticsMirror : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here ends SetUp before configure runs, and gtest then skips the test
        // body.
        ASSERT_TRUE(identity.start());
        // The ingest host is under the reserved .invalid domain and never resolves. What the tests
        // can observe is the fake client's calls and the requests to the identity service.
        Analytics::configure({&client, &defaults, &net,
                              QStringLiteral("phc_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ"),
                              QUrl(QStringLiteral("https://ingest.invalid")), identity.origin()});
    }
    void TearDown() override { Analytics::resetForTesting(); }

    // Only requests to the app-events path count, in the order the fake recorded them.
    std::vector<FakeIdentityService::Request> events() const
    {
        return identity.requestsTo(FakeIdentityService::AppEventsPath);
    }
    // The wait uses at least rather than exactly, so a request arriving after the wait starts does
    // not make it miss.
    bool waitForEvents(std::size_t count)
    {
        return test_wait::waitUntil([&] { return events().size() >= count; });
    }

    FakeIdentityService identity;
    QtNetSession net;
    // The stored device id from the anonymous test is read back from this file.
    SettingsDefaults defaults{SettingsDefaults::standardPath(QStringLiteral("com.example.analyticstest"))};
    FakeAnalyticsClient client;
};

TEST_F(AnalyticsMirror, MirroredEventsArriveWithTheSessionHeadersAndTheirBody)
{
    Analytics::configureAuthContext(QStringLiteral("ha_e2e"), QStringLiteral("hqs_live"));
    Analytics::track(QStringLiteral("pairing_code_copied"), {{QStringLiteral("source"), QStringLiteral("menu_bar")}});
    Analytics::track(QStringLiteral("auth_completed"),
                     {{QStringLiteral("source"), QStringLiteral("onboarding")},
                      {QStringLiteral("auth_transport"), QStringLiteral("browser")}});

    // One request is enough here. front() must be auth_completed, so pairing_code_copied, tracked
    // first, produced no request.
    ASSERT_TRUE(waitForEvents(1));
    const auto received = events();
    const auto &request = received.front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("authorization"), "Bearer hqs_live");
    EXPECT_EQ(request.header("x-harbent-app-session"), "hqs_live");
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_EQ(request.header("content-type"), "application/json");
    const QJsonObject body = request.json();
    // QJsonObject::keys returns its keys sorted, so this compares against the alphabetical list
    // and fails on any extra or missing field.
    EXPECT_EQ(body.keys(), (QStringList{"app_slug", "app_version", "distinct_id", "event", "install_channel",
                                        "platform", "properties", "version"}));
    EXPECT_EQ(body.value(QStringLiteral("event")).toString(), QStringLiteral("auth_completed"));
    EXPECT_EQ(body.value(QStringLiteral("distinct_id")).toString(), QStringLiteral("ha_e2e"));
    EXPECT_EQ(body.value(QStringLiteral("platform")).toString(), QStringLiteral("linux"));
    const QJsonObject properties = body.value(QStringLiteral("properties")).toObject();
    EXPECT_EQ(properties.value(QStringLiteral("auth_transport")).toString(), QStringLiteral("browser"));
    // The caller never passed auth_state; it comes from the auth context set on the first line of
    // the test.
    EXPECT_EQ(properties.value(QStringLiteral("auth_state")).toString(), QStringLiteral("authenticated"));
    // The event that is not mirrored went to the analytics client only.
    EXPECT_EQ(client.callsOf(FakeAnalyticsClient::Call::Kind::Capture).size(), 2u);
}

// No auth context is configured here, so the event goes out as anonymous.
TEST_F(AnalyticsMirror, AnonymousEventsCarryTheStoredDeviceIdAndNoSessionHeaders)
{
    Analytics::track(QStringLiteral("app_relaunched"), {{QStringLiteral("role"), QStringLiteral("host")}});

    ASSERT_TRUE(waitForEvents(1));
    const auto received = events();
    const auto &request = received.front();
    EXPECT_FALSE(request.hasHeader("authorization"));
    EXPECT_FALSE(request.hasHeader("x-harbent-app-session"));
    const QString device = request.json().value(QStringLiteral("distinct_id")).toString();
    EXPECT_TRUE(device.startsWith(QStringLiteral("dev_")));
    // Matching the persisted value shows the id that was sent is the stored one, not one made up
    // for a single request.
    EXPECT_EQ(defaults.string(QStringLiteral("vono.host.analyticsDistinctID")), device);
}

TEST_F(AnalyticsMirror, AFailingIdentityServiceIsIgnored)
{
    // The queued 500 answers the first request only.
    identity.queueReply(FakeIdentityService::AppEventsPath, {500, "oops", {}});
    Analytics::track(QStringLiteral("auth_started"));
    // Waiting here makes the failed request come first, so the index 1 checked below belongs to
    // the event sent after the failure.
    ASSERT_TRUE(waitForEvents(1));

    Analytics::track(QStringLiteral("auth_failed"), {{QStringLiteral("error"), QStringLiteral("cancelled")}});

    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(events()[1].json().value(QStringLiteral("event")).toString(), QStringLiteral("auth_failed"));
}

} // namespace
