// The keychain's awaited calls against a Secret Service that answers late or never, on a session
// bus of the test's own: the main loop keeps turning while the keyring takes its time, results come
// back on the main thread, and going away does not wait for the keyring.
#include "KeyringControl.h"
#include "SlowSecretService.h"
#include "support/Await.h"
#include "support/Waiting.h"

#include "Platform/Keychain/SecretServiceKeychain.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

using namespace platform;
using namespace std::chrono_literals;
namespace status = platform::keychain_status;

namespace {

const KeychainQuery Query{QStringLiteral("com.example.slow"), QStringLiteral("token"), {}, {}};

class SlowKeyring : public ::testing::Test {
protected:
    // libsecret only ever uses the session bus, and GLib fixes that connection for the life of
    // the process: every test here shares this one bus, set before the first keychain call.
    static void SetUpTestSuite()
    {
        s_bus = new keyring_control::BareBus;
        ASSERT_FALSE(s_bus->address().isEmpty());
        qputenv("DBUS_SESSION_BUS_ADDRESS", s_bus->address().toUtf8());
    }
    static void TearDownTestSuite()
    {
        delete s_bus;
        s_bus = nullptr;
    }

    // Counts turns of the main loop, as a window's repaints would.
    void startTicking()
    {
        QObject::connect(&ticker, &QTimer::timeout, [this] { ++ticks; });
        ticker.start(5);
    }

    static inline keyring_control::BareBus *s_bus = nullptr;
    QTimer ticker;
    int ticks = 0;
};

// Awaits `task` in a coroutine of its own and records the result and the thread it resumed on.
template <typename T>
struct Outcome {
    std::optional<T> value;
    QThread *resumedOn = nullptr;
};
template <typename T>
QCoro::Task<> record(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome)
{
    T value = co_await std::move(task);
    outcome->resumedOn = QThread::currentThread();
    outcome->value = std::move(value);
}

TEST_F(SlowKeyring, LateAnswersComeBackInOrderOnTheMainThreadWhileTheLoopTurns)
{
    SlowSecretService service(s_bus->address(), 300ms);
    ASSERT_TRUE(service.isRunning());
    SecretServiceKeychain keychain(QStringLiteral("com.example.slowkeyring"));
    startTicking();

    auto read = std::make_shared<Outcome<KeychainRead>>();
    auto removal = std::make_shared<Outcome<KeychainStatus>>();
    record(keychain.copyMatchingAsync(Query), read);
    record(keychain.removeAsync(Query), removal);
    EXPECT_FALSE(read->value) << "the call returned before the keyring answered";

    ASSERT_TRUE(test_wait::waitUntil([&] { return read->value && removal->value; }));
    // Each call opens a session and searches: at least two late answers each.
    EXPECT_GE(service.callsReceived(), 4);
    EXPECT_GT(ticks, 20) << "the main loop stood still while the keyring took its time";
    EXPECT_EQ(read->value->status, status::ItemNotFound);
    EXPECT_EQ(*removal->value, status::ItemNotFound);
    EXPECT_EQ(read->resumedOn, QCoreApplication::instance()->thread());
    EXPECT_EQ(removal->resumedOn, QCoreApplication::instance()->thread());
}

TEST_F(SlowKeyring, AKeyringThatNeverAnswersHoldsUpNeitherTheLoopNorTheKeychainGoingAway)
{
    SlowSecretService service(s_bus->address(), std::nullopt);
    ASSERT_TRUE(service.isRunning());
    auto keychain = std::make_unique<SecretServiceKeychain>(QStringLiteral("com.example.slowkeyring"));
    startTicking();

    auto first = std::make_shared<Outcome<KeychainRead>>();
    auto queued = std::make_shared<Outcome<KeychainStatus>>();
    record(keychain->copyMatchingAsync(Query), first);
    record(keychain->addAsync(Query, "never stored"), queued);
    ASSERT_TRUE(test_wait::waitUntil([&] { return service.callsReceived() > 0 && ticks > 20; }));
    EXPECT_FALSE(first->value);
    EXPECT_FALSE(queued->value);

    // Going away cancels the call on the wire and fails the one behind it; both callers resume.
    keychain.reset();
    ASSERT_TRUE(test_wait::waitUntil([&] { return first->value && queued->value; }));
    EXPECT_NE(first->value->status, status::Success);
    EXPECT_NE(first->value->status, status::ItemNotFound);
    EXPECT_EQ(*queued->value, status::NotAvailable);
}

} // namespace
