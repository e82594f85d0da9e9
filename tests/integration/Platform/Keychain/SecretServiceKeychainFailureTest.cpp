// SecretServiceKeychain when the Secret Service cannot serve: a locked collection, no service
// on the bus, no bus at all. None of these may prompt, hang or crash.
#include "KeyringControl.h"

#include "Platform/Keychain/SecretServiceKeychain.h"

#include <QDir>
#include <QFile>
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

// A session bus of the test's own, without the keyring on it and without service activation
// (the standard session configuration would start gnome-keyring on demand).
class BareBus {
public:
    BareBus()
    {
        const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                       .arg(m_dir.path())
                       .toUtf8());
        file.close();
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                        QStringLiteral("--nopidfile"), QStringLiteral("--nosyslog"),
                        QStringLiteral("--print-address=1")});
        while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(10000)) {
        }
        m_address = QString::fromUtf8(m_daemon.readLine().trimmed());
    }

    ~BareBus()
    {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(10000))
            m_daemon.kill();
        m_daemon.waitForFinished();
    }

    const QString &address() const { return m_address; }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
};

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
    BareBus bus;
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
    const QByteArray password = qgetenv("DESKTOP_ENV_KEYRING_PASSWORD");
    ASSERT_FALSE(password.isEmpty()) << "run under tests/env/desktop-env --keyring";
    const auto bus = keyring_control::sessionBus();
    ASSERT_TRUE(bus);
    const QString collection = keyring_control::defaultCollectionPath(bus.get());
    ASSERT_FALSE(collection.isEmpty());

    SecretServiceKeychain keychain{QStringLiteral("com.vevezidu.vonohost.tests")};
    const KeychainQuery stored{QStringLiteral("test.locked"), QStringLiteral("kept"), {}, {}};
    ASSERT_EQ(keychain.add(stored, "kept data"), status::Success);

    keyring_control::lockCollection(bus.get(), collection);
    expectEveryCallFailsWith(keychain, stored, status::InteractionNotAllowed);
    EXPECT_EQ(keychain.add({QStringLiteral("test.locked"), QStringLiteral("new"), {}, {}}, "x"),
              status::InteractionNotAllowed);

    keyring_control::unlockCollection(bus.get(), collection, password);
    QByteArray data;
    EXPECT_EQ(keychain.copyMatching(stored, &data), status::Success)
        << keychain.lastErrorMessage().toStdString();
    EXPECT_EQ(data, "kept data");
}

} // namespace
