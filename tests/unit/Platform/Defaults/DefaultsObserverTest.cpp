#include "Platform/Defaults/FakeDefaults.h"
#include "Platform/Defaults/SettingsDefaults.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

// Observers hear the key of every write and removal through the store until they let go of
// their handle, on the INI store as on the fake; one observer releasing another mid-call is safe.
TEST(DefaultsObserver, HearsWritesAndRemovalsUntilReleased)
{
    QTemporaryDir dir;
    platform::SettingsDefaults ini(dir.filePath(QStringLiteral("defaults.ini")));
    platform::FakeDefaults fake;
    for (platform::Defaults *store : {static_cast<platform::Defaults *>(&ini), static_cast<platform::Defaults *>(&fake)}) {
        QStringList heard;
        auto handle = store->observe([&](const QString &key) { heard << key; });
        store->setBool(QStringLiteral("a"), true);
        store->setString(QStringLiteral("b"), QStringLiteral("x"));
        store->remove(QStringLiteral("a"));
        EXPECT_EQ(heard, (QStringList{"a", "b", "a"}));

        handle.reset();
        store->setBool(QStringLiteral("a"), false);
        EXPECT_EQ(heard.size(), 3);
    }
}

TEST(DefaultsObserver, AnObserverMayReleaseAnotherWhileCalled)
{
    platform::FakeDefaults defaults;
    int secondCalls = 0;
    std::shared_ptr<platform::Defaults::Observer> second;
    auto first = defaults.observe([&](const QString &) { second.reset(); });
    second = defaults.observe([&](const QString &) { ++secondCalls; });
    defaults.setBool(QStringLiteral("k"), true);
    defaults.setBool(QStringLiteral("k"), false);
    EXPECT_EQ(secondCalls, 1) << "called in the round it was released in, never after";
}
