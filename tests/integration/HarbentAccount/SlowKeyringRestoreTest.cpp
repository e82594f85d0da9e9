// The account manager's restore and sign-out against a Secret Service that answers late, on a
// session bus of the test's own: the main loop keeps turning while the keyring takes its time.
#include "HarbentAccount/HarbentAccountManager.h"
#include "KeyringControl.h"
#include "Platform/Clock/FakeClock.h"
#include "Platform/Crypto/RandomSource.h"
#include "Platform/Keychain/SecretServiceKeychain.h"
#include "Platform/Net/FakeNetSession.h"
#include "SlowSecretService.h"
#include "support/Waiting.h"

#include <QTimer>

#include <gtest/gtest.h>

using namespace harbent;
using namespace std::chrono_literals;

TEST(SlowKeyringAccount, RestoreAndSignOutLeaveTheMainLoopTurning)
{
    // libsecret fixes the session bus for the process: this executable has this one test.
    keyring_control::BareBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    SlowSecretService service(bus.address(), 300ms);
    ASSERT_TRUE(service.isRunning());

    platform::SecretServiceKeychain keychain{QStringLiteral("com.vevezidu.vonohost.tests")};
    platform::FakeClock clock;
    platform::SystemRandomSource random;
    const auto net = std::make_shared<platform::FakeNetSession>();
    HarbentConfig config{QUrl(QStringLiteral("https://auth.example.test")), QUrl(QStringLiteral("https://id.example.test")),
                         QStringLiteral("it-slow"), QStringLiteral("client"), QStringLiteral("1.0"),
                         HarbentAccountLibrary::libVersion, QUrl(QStringLiteral("vevezidu://auth/callback")),
                         AuthScheme::aswas, std::nullopt, {}, net};
    HarbentAccountManager manager(config, {keychain, clock, random, nullptr, nullptr});

    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(5);

    // Nothing is stored: the late answer is "not found", and restore ends with no account.
    bool restored = false;
    std::optional<HarbentAccount> account;
    const auto restore = [&]() -> QCoro::Task<> {
        account = co_await manager.restore();
        restored = true;
    };
    auto restoring = restore();
    EXPECT_FALSE(restored) << "restore waited on the keyring";
    ASSERT_TRUE(test_wait::waitUntil([&] { return restored; }));
    EXPECT_EQ(account, std::nullopt);
    EXPECT_GT(ticks, 5) << "the main loop stood still while the keyring took its time";

    ticks = 0;
    bool signedOut = false;
    const auto signOut = [&]() -> QCoro::Task<> {
        co_await manager.signOut();
        signedOut = true;
    };
    auto signingOut = signOut();
    EXPECT_FALSE(signedOut) << "sign-out waited on the keyring";
    ASSERT_TRUE(test_wait::waitUntil([&] { return signedOut; }));
    EXPECT_GT(ticks, 5);
    EXPECT_EQ(manager.state(), HarbentAccountManager::State::signedOut());
    EXPECT_EQ(net->requestCount(), 0u); // nothing stored, nothing to revoke
}
