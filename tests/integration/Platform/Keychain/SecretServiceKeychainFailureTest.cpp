// SecretServiceKeychain when the Secret Service cannot serve: a locked collection, no service
// on the bus, no bus at all. None of these may prompt, hang or crash.
#include "KeyringControl.h"

#include "Platform/Keychain/SecretServiceKeychain.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace platform;
namespace status = platform::keychain_status;

namespace {

void expectEveryCallFailsWith(SecretServiceKeychain &keychain, const KeychainQuery &query,
                              KeychainStatus expected)
{
    QByteArray data = "untouched";
    EXPECT_EQ(keychain.add(query, "new"), expected);
    EXPECT_FALSE(keychain.lastErrorMessage().isEmpty());
    EXPECT_EQ(keychain.update(query, "new"), expected);
    EXPECT_EQ(keychain.copyMatching(query, &data), expected);
    EXPECT_EQ(data, "untouched");
    EXPECT_EQ(keychain.remove(query), expected);
    EXPECT_FALSE(keychain.lastErrorMessage().isEmpty());
}

// The four statuses (add update copyMatching remove) the probe reports on the given bus.
std::string probeStatuses(const QString &busAddress)
{
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral(KEYCHAIN_STATUS_PROBE), {});
    if (!probe.waitForFinished(60000)) {
        probe.kill();
        probe.waitForFinished();
        ADD_FAILURE() << "the probe did not finish";
        return {};
    }
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_FALSE(probe.readAllStandardError().trimmed().isEmpty()) << "no error message";
    return probe.readAllStandardOutput().trimmed().toStdString();
}

const std::string allNotAvailable = "-25291 -25291 -25291 -25291";

TEST(SecretServiceKeychainFailure, NoSecretServiceOnTheBusIsNotAvailable)
{
    keyring_control::BareBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    EXPECT_EQ(probeStatuses(bus.address()), allNotAvailable);
}

TEST(SecretServiceKeychainFailure, NoBusIsNotAvailable)
{
    QTemporaryDir dir;
    EXPECT_EQ(probeStatuses(QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("no-bus"))),
              allNotAvailable);
    EXPECT_EQ(probeStatuses(QStringLiteral("not a bus address")), allNotAvailable);
}

// Locking is allowed without a prompt; everything after it would need one (an unlock), which
// the keychain turns down. The collection is unlocked again with desktop-env's password.
TEST(SecretServiceKeychainFailure, LockedCollectionIsInteractionNotAllowed)
{
    keyring_control::DefaultCollection collection;
    ASSERT_TRUE(collection.isValid()) << "run under tests/env/desktop-env --keyring";

    SecretServiceKeychain keychain{QStringLiteral("com.vevezidu.vonohost.tests")};
    const KeychainQuery stored{QStringLiteral("test.locked"), QStringLiteral("kept"), {}, {}};
    ASSERT_EQ(keychain.add(stored, "kept data"), status::Success);

    collection.lock();
    expectEveryCallFailsWith(keychain, stored, status::InteractionNotAllowed);
    EXPECT_EQ(keychain.add({QStringLiteral("test.locked"), QStringLiteral("new"), {}, {}}, "x"),
              status::InteractionNotAllowed);

    collection.unlock();
    QByteArray data;
    EXPECT_EQ(keychain.copyMatching(stored, &data), status::Success)
        << keychain.lastErrorMessage().toStdString();
    EXPECT_EQ(data, "kept data");
}

} // namespace
