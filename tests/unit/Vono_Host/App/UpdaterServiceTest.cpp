/*
 * Tests the updater service with an injected factory, a fake activation policy, fake defaults and
 * an event recorder. Construction reads the feed and public key from the bundle info, trims and
 * validates them, and asks the factory once. When the pair is invalid the factory gets empty
 * arguments, and its answer supplies the unavailable reason. Checks switch the app to the regular
 * policy and restore the earlier policy once a cycle ends. Only failures outside the updater's own
 * domain set the status message. Each construction records the bundle version and reports a change
 * from the stored one.
 */
#include "Vono_Host/App/UpdaterService.h"

#include "Platform/Defaults/FakeDefaults.h"
#include "Platform/Desktop/ActivationPolicy.h"
#include "Platform/Update/FakeUpdater.h"
#include "Vono_Host/App/Constants.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

using namespace vono;
using platform::FakeActivationPolicy;
using platform::FakeUpdater;
using Policy = platform::ActivationPolicy::Policy;
using Call = FakeActivationPolicy::Call;

namespace {

const QString FeedKey = QString::fromLatin1(Constants::UpdateFeedUrlKey);
const QString PublicKeyKey = QString::fromLatin1(Constants::UpdatePublicKeyKey);
const QString VersionKey = QString::fromLatin1(Constants::VersionKey);
const QString LastKnownKey = QString::fromLatin1(UpdaterService::LastKnownVersionKey);

QVariantMap validInfo()
{
    return {{FeedKey, QStringLiteral("https://updates.example/feed.xml")},
            {PublicKeyKey, QStringLiteral("bXlrZXk=")},
            {VersionKey, QStringLiteral("1.1")}};
}

platform::Error networkError()
{
    // An error from outside the updater's own domain, which is the kind the service displays.
    return {QStringLiteral("URLError"), -1009, QStringLiteral("The Internet connection appears to be offline.")};
}

platform::Error ownError(int code)
{
    // An updater-domain error with the given code. Errors of this kind never reach the status
    // message.
    return platform::updateError(code, QStringLiteral("nothing to report"));
}

struct Event {
    QString name;
    QVariantMap properties;
};

struct Fixture {
    explicit Fixture(QVariantMap info = validInfo(), Policy initial = Policy::accessory)
        : activation(initial)
    {
        service = std::make_unique<UpdaterService>(
            [this](const QString &feed, const QString &key) -> UpdaterService::MadeUpdater {
                factoryArguments.append({feed, key});
                if (feed.isEmpty())
                    return UpdaterService::MadeUpdater::none(QStringLiteral("no feed in this build"));
                auto made = std::make_unique<FakeUpdater>();
                made->setCanCheckForUpdates(true);
                // A raw pointer to the updater the service now owns, valid while service lives.
                updater = made.get();
                return made;
            },
            activation, defaults, info,
            [this](const QString &name, const QVariantMap &properties) {
                events.append({name, properties});
            });
    }

    FakeActivationPolicy activation;
    platform::FakeDefaults defaults;
    QList<QPair<QString, QString>> factoryArguments;
    // Stays null unless the factory made an updater, so tests use it to see whether the
    // configuration was accepted.
    FakeUpdater *updater = nullptr;
    QList<Event> events;
    std::unique_ptr<UpdaterService> service;
};

} // namespace

TEST(UpdaterService, StartsTheUpdaterOnlyWithAFeedAndARealKey)
{
    struct Case { const char *what; QVariant feed; QVariant key; bool valid; };
    // Only a feed and key that are both strings, non-blank after trimming, and not a REPLACE_
    // marker (even behind white space) count as valid. Values of another type count as missing.
    const Case cases[] = {
        {"both present", QStringLiteral("https://u.example/f"), QStringLiteral("a2V5"), true},
        {"surrounding white space is trimmed", QStringLiteral(" \n https://u.example/f\t"), QStringLiteral("\na2V5 "), true},
        {"placeholder key", QStringLiteral("https://u.example/f"), QStringLiteral("REPLACE_WITH_PUBLIC_KEY"), false},
        {"placeholder after white space", QStringLiteral("https://u.example/f"), QStringLiteral("  REPLACE_ME"), false},
        {"no feed", QVariant(), QStringLiteral("a2V5"), false},
        {"blank feed", QStringLiteral(" \n\t"), QStringLiteral("a2V5"), false},
        {"blank key", QStringLiteral("https://u.example/f"), QStringLiteral("   "), false},
        {"no key", QStringLiteral("https://u.example/f"), QVariant(), false},
        {"feed of another type", 42, QStringLiteral("a2V5"), false},
        {"key of another type", QStringLiteral("https://u.example/f"), QByteArray("a2V5"), false},
    };
    for (const Case &c : cases) {
        // A version is always present, so version reporting does not vary between cases.
        QVariantMap info{{VersionKey, QStringLiteral("1.0")}};
        if (c.feed.isValid())
            info.insert(FeedKey, c.feed);
        if (c.key.isValid())
            info.insert(PublicKeyKey, c.key);
        Fixture f(info);
        EXPECT_EQ(f.updater != nullptr, c.valid) << c.what;
        EXPECT_EQ(f.service->canCheckForUpdates(), c.valid) << c.what;
        // Asked once either way: without a valid configuration only for why there are no updates.
        ASSERT_EQ(f.factoryArguments.size(), 1) << c.what;
        if (c.valid) {
            EXPECT_EQ(f.updater->starts(), 1) << c.what;
            // The factory receives the trimmed values, not the raw ones.
            EXPECT_EQ(f.factoryArguments[0].first, QStringLiteral("https://u.example/f")) << c.what;
            EXPECT_EQ(f.factoryArguments[0].second, QStringLiteral("a2V5")) << c.what;
            EXPECT_EQ(f.service->unavailableReason(), QString()) << c.what;
        } else {
            // With an invalid configuration the factory is still called, with two empty strings,
            // and only its reason is used.
            EXPECT_EQ(f.factoryArguments[0], (QPair<QString, QString>{})) << c.what;
            EXPECT_EQ(f.service->unavailableReason(), QStringLiteral("no feed in this build")) << c.what;
        }
        // Without an updater a check leaves the activation policy alone.
        f.service->checkForUpdates();
        // Only with an updater does a check touch the activation policy.
        EXPECT_EQ(f.activation.calls().isEmpty(), !c.valid) << c.what;
    }
}

TEST(UpdaterService, MirrorsTheUpdatersFlagAndNotifiesOnlyOnChange)
{
    Fixture f;
    QSignalSpy changes(f.service.get(), &UpdaterService::canCheckForUpdatesChanged);
    ASSERT_TRUE(f.service->canCheckForUpdates());
    f.updater->setCanCheckForUpdates(false);
    f.updater->setCanCheckForUpdates(true);
    // Each flip of the updater's flag is forwarded as its own notification.
    ASSERT_EQ(changes.count(), 2);
    EXPECT_FALSE(changes.at(0).at(0).toBool());
    EXPECT_TRUE(changes.at(1).at(0).toBool());
    EXPECT_TRUE(f.service->canCheckForUpdates());
}

TEST(UpdaterService, ACheckRunsAsARegularApplicationAndRestoresThePolicyOnce)
{
    // Restoring is checked from both starting policies, including regular, where it still issues
    // one setPolicy call.
    for (const Policy initial : {Policy::accessory, Policy::regular}) {
        Fixture f(validInfo(), initial);
        f.service->checkForUpdates();
        // The second check also sets regular and activates again, but the policy remembered for
        // restoring is still the one from before the first check.
        f.service->checkForUpdates(); // before the first cycle ended
        EXPECT_EQ(f.updater->checks(), 2);
        const QList<Call> checking{
            {Call::Kind::setPolicy, Policy::regular, false},
            {Call::Kind::activate, Policy::regular, true},
            {Call::Kind::setPolicy, Policy::regular, false},
            {Call::Kind::activate, Policy::regular, true},
        };
        EXPECT_EQ(f.activation.calls(), checking);

        f.activation.clearCalls();
        // Ending the cycle, here by cancelling, restores the initial policy with one setPolicy
        // call.
        f.updater->finishCycle(ownError(platform::update_error::Cancelled));
        EXPECT_EQ(f.activation.calls(), (QList<Call>{{Call::Kind::setPolicy, initial, false}}))
            << "the policy from before the first check comes back";
        EXPECT_EQ(f.activation.policy(), initial);

        f.activation.clearCalls();
        f.updater->finishCycle(); // a later scheduled cycle
        // With nothing pending, a later cycle leaves the policy alone.
        EXPECT_TRUE(f.activation.calls().isEmpty()) << "restored once only";
    }
}

TEST(UpdaterService, OnlyFailuresFromOutsideTheUpdaterShowAndStay)
{
    Fixture f;
    QSignalSpy messages(f.service.get(), &UpdaterService::statusMessageChanged);
    struct Step { const char *what; std::optional<platform::Error> error; QString shown; };
    const QString offline = QStringLiteral("Update check failed: The Internet connection appears to be offline.");
    const platform::Error refused{QStringLiteral("URLError"), -1004, QStringLiteral("Could not connect to the server.")};
    // Updater-domain outcomes (no update, cancelled, invalid signature) and success never change
    // the message. A foreign error shows "Update check failed: " plus its description and stays.
    // Repeating it does not notify, and a different one replaces it, giving 2 notifications.
    const Step steps[] = {
        {"no update available", ownError(platform::update_error::NoUpdateAvailable), QString()},
        {"a network failure", networkError(), offline},
        {"then no update", ownError(platform::update_error::NoUpdateAvailable), offline},
        {"then cancelled", ownError(platform::update_error::Cancelled), offline},
        {"then a signature the updater refused", ownError(platform::update_error::SignatureInvalid), offline},
        {"then success", std::nullopt, offline},
        {"the same failure again", networkError(), offline},
        {"another failure replaces it", refused, QStringLiteral("Update check failed: Could not connect to the server.")},
    };
    for (const Step &step : steps) {
        f.updater->finishCycle(step.error);
        EXPECT_EQ(f.service->statusMessage(), step.shown) << step.what;
    }
    EXPECT_EQ(messages.count(), 2) << "only real changes notify";
}

TEST(UpdaterService, ReportsAVersionChangeBetweenLaunches)
{
    struct Case {
        const char *what;
        QVariant stored;
        QVariant current;
        bool reported;
        QVariant storedAfter;
    };
    const QVariant absent;
    // A change is reported only when the stored and current versions are both non-empty strings
    // that differ. The stored value becomes the current one whenever the current version is a
    // non-empty string, and is otherwise left as it was.
    const Case cases[] = {
        {"an update", QStringLiteral("1.0"), QStringLiteral("1.1"), true, QStringLiteral("1.1")},
        {"a downgrade", QStringLiteral("1.2"), QStringLiteral("1.1"), true, QStringLiteral("1.1")},
        {"the same version", QStringLiteral("1.1"), QStringLiteral("1.1"), false, QStringLiteral("1.1")},
        {"first launch", absent, QStringLiteral("1.1"), false, QStringLiteral("1.1")},
        {"empty stored version", QString(), QStringLiteral("1.1"), false, QStringLiteral("1.1")},
        {"empty current version", QStringLiteral("1.0"), QString(), false, QStringLiteral("1.0")},
        {"no current version", QStringLiteral("1.0"), absent, false, QStringLiteral("1.0")},
        {"current version of another type", QStringLiteral("1.0"), 2, false, QStringLiteral("1.0")},
    };
    for (const Case &c : cases) {
        // Also without a valid updater configuration: the report runs either way.
        for (const bool withUpdater : {true, false}) {
            // Runs without a feed or key too, since reporting does not depend on the updater.
            QVariantMap info = withUpdater ? validInfo() : QVariantMap{};
            info.remove(VersionKey);
            if (c.current.isValid())
                info.insert(VersionKey, c.current);
            platform::FakeDefaults defaults;
            FakeActivationPolicy activation;
            if (c.stored.isValid())
                defaults.set(LastKnownKey, c.stored);
            QList<Event> events;
            const auto track = [&events](const QString &name, const QVariantMap &properties) {
                events.append({name, properties});
            };
            const auto factory = [](const QString &, const QString &) {
                return std::make_unique<FakeUpdater>();
            };
            {
                // The service lives only in this scope, so the events and defaults checked below
                // are what it left behind.
                UpdaterService service(factory, activation, defaults, info, track);
            }
            ASSERT_EQ(events.size(), c.reported ? 1 : 0) << c.what;
            if (c.reported) {
                EXPECT_EQ(events[0].name, QStringLiteral("update_installed"));
                EXPECT_EQ(events[0].properties,
                          (QVariantMap{{QStringLiteral("from_version"), c.stored},
                                       {QStringLiteral("to_version"), c.current}}))
                    << c.what;
            }
            EXPECT_EQ(defaults.object(LastKnownKey), std::optional<QVariant>(c.storedAfter)) << c.what;
            // The seeding set counts as one write when a stored value exists, so any write beyond
            // that was made by the service.
            const bool written = defaults.writes().size() > (c.stored.isValid() ? 1 : 0);
            // The service writes only on a change or a missing value. For example, "the same
            // version" (stored 1.1, current 1.1) writes nothing, while "first launch" writes 1.1.
            EXPECT_EQ(written, c.stored != c.storedAfter || !c.stored.isValid()) << c.what;

            // The next launch with the same version reports nothing.
            events.clear();
            {
                // The stored value now matches the current version, or the current one is
                // unusable, so a second construction must report nothing.
                UpdaterService again(factory, activation, defaults, info, track);
            }
            EXPECT_TRUE(events.isEmpty()) << c.what;
        }
    }
}
