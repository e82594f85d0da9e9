// Opting out over the real batching client and HTTP session, against a local ingestion server and
// the local fake identity service on 127.0.0.1: from the switch on nothing leaves, quit included.
#include "FakeIdentityService.h"
#include "LocalHttpServer.h"
#include "support/Await.h"
#include "support/Waiting.h"

#include "Platform/Analytics/BatchingAnalyticsClient.h"
#include "Platform/Clock/SystemClock.h"
#include "Platform/Defaults/SettingsDefaults.h"
#include "Platform/Net/QtNetSession.h"
#include "Vono_Host/App/Analytics.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace vono;
using namespace platform;
using namespace std::chrono_literals;

namespace {

const QString Key = QStringLiteral("phc_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ");

class AnalyticsOptOut : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(identity.start());
        Analytics::configure({&client, &defaults, &net, Key, ingestion.url(QString()), identity.origin()});
    }
    void TearDown() override { Analytics::resetForTesting(); }

    // Event names of each batch the ingestion server received, in order of arrival.
    QList<QStringList> batches() const
    {
        QList<QStringList> out;
        for (const auto &request : ingestion.requests()) {
            QStringList names;
            for (const auto &event : request.json().value(QStringLiteral("batch")).toArray())
                names << event.toObject().value(QStringLiteral("event")).toString();
            out << names;
        }
        return out;
    }
    QStringList mirrored() const
    {
        QStringList names;
        for (const auto &request : identity.requestsTo(FakeIdentityService::AppEventsPath))
            names << request.json().value(QStringLiteral("event")).toString();
        return names;
    }

    LocalHttpServer ingestion;
    FakeIdentityService identity;
    QtNetSession net;
    SystemClock clock;
    SettingsDefaults defaults{SettingsDefaults::standardPath(QStringLiteral("com.example.analyticsoptout"))};
    BatchingAnalyticsClient client{net, clock};
};

TEST_F(AnalyticsOptOut, NothingLeavesAfterTheSwitchAndOptingBackInStartsAfresh)
{
    int answered = 0;
    ingestion.setHandler([&answered](const LocalHttpServer::Request &) {
        // The first batch finds the service busy, so it is kept for a retry.
        return LocalHttpServer::Reply{answered++ == 0 ? 503 : 200, {}, {}};
    });
    Analytics::setup(); // "Application Opened"
    for (int i = 0; i < 19; ++i)
        Analytics::track(QStringLiteral("pairing_code_copied"), {{QStringLiteral("i"), i}});
    ASSERT_TRUE(test_wait::waitUntil([&] { return client.heldEvents() == 20 && answered == 1; }));
    Analytics::track(QStringLiteral("auth_started")); // queued, and mirrored
    ASSERT_TRUE(test_wait::waitUntil([&] { return mirrored().size() == 1; }));

    Analytics::setOptedOut(true);
    Analytics::track(QStringLiteral("auth_completed"));
    Analytics::identify(QStringLiteral("ha_optedout"), {{QStringLiteral("role"), QStringLiteral("host")}});
    // Quit: the bounded last delivery has nothing to send, not even "Application Closed".
    const auto quit = test_wait::awaitFor(
        [](BatchingAnalyticsClient &subject) -> QCoro::Task<bool> {
            co_await subject.close(2s);
            co_return true;
        }(client));
    EXPECT_TRUE(quit.has_value());
    EXPECT_EQ(client.heldEvents(), 0u);

    // Back in: only what is tracked from now on goes out; each server records in order of
    // arrival, so the new events arriving shows nothing older was still on its way.
    Analytics::setOptedOut(false);
    Analytics::track(QStringLiteral("onboarding_completed"));
    ASSERT_TRUE(test_wait::waitUntil([&] { return mirrored().size() == 2; }));
    vono_test::await(client.close(5s));

    EXPECT_EQ(mirrored(), (QStringList{QStringLiteral("auth_started"), QStringLiteral("onboarding_completed")}));
    const auto received = batches();
    ASSERT_EQ(received.size(), 2) << "the kept batch and the queued events were dropped";
    EXPECT_EQ(received[0].size(), 20);
    EXPECT_EQ(received[1], (QStringList{QStringLiteral("vono_onboarding_completed"),
                                        QStringLiteral("Application Closed")}));
}

} // namespace
