// Faults of the services the host leans on at launch, played against the product itself:
// vono-host-local as a process with the local stack on 127.0.0.1:27800 in a network namespace of
// its own, the desktop's real keyring, and its preferences on a small disk of the test's own. Each drill checks that the host says what went wrong,
// keeps running and answering, and loses nothing it had stored: the session it could not use
// this time is found again once the fault is gone.
#include "KeyringControl.h"
#include "LocalStack.h"
#include "PrivateNetwork.h"
#include "ProductRig.h"
#include "RealParts.h"
#include "ScratchDisk.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <QFile>

#include <algorithm>
#include <chrono>

namespace {

constexpr quint16 StackPort = 27800;
// The identity service's requests give up after 60 s without a byte.
constexpr int RequestGiveUpWaitMs = 90'000;

const QString SessionToken = QStringLiteral("hqs_service-drill-7a31");
const QString RefreshToken = QStringLiteral("hrt_service-drill-42c9");

class ServiceFaultDrill : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(loopbackNamespaceIsolated()) << "the drills need a network namespace of their own (root)";
        ASSERT_TRUE(stack.start(StackPort)) << "port " << StackPort << " is taken in the test's namespace";
    }

    // Launches the host and waits for its launch to have come to `outcome` in its output.
    bool launchUntil(const QByteArray &outcome, const QProcessEnvironment &environment = {},
                     int timeoutMs = test_wait::WaitMs)
    {
        host.stop();
        return host.start(environment)
               && test_wait::waitUntil([&] { return host.output().contains(outcome); }, timeoutMs);
    }

    bool logHas(const QString &text) const
    {
        return std::any_of(log.cbegin(), log.cend(), [&text](const QString &line) { return line.contains(text); });
    }

    std::string diagnostics()
    {
        return host.output().toStdString() + "\n--- stack ---\n" + log.join(u'\n').toStdString();
    }

    QStringList log;
    LocalStack stack{[this](const QString &line) { log << line; }};
    HostProcess host;
};

} // namespace

// The stored session has expired, so the launch refreshes it, and the identity service answers
// with garbage, with a body of 64 MiB, or not at all. The host reads no more than its bound,
// gives up on silence after its transfer time-out, stays signed out saying why, keeps answering
// meanwhile, and keeps the stored session untouched: once the service behaves, the next launch
// refreshes with the same refresh token and goes online.
TEST_F(ServiceFaultDrill, ARefreshAtLaunchMeetingGarbageAHugeBodyOrSilenceKeepsTheStoredSession)
{
    storeLocalSession(stack, SessionToken, RefreshToken, -std::chrono::hours(1));
    const std::optional<QByteArray> stored = storedLocalSession();
    ASSERT_TRUE(stored);
    const QByteArray notRestored = "signed out at launch: the stored session is kept";

    const struct {
        const char *what;
        FakeIdentityService::Reply reply;
        int outcomeWaitMs;
    } faults[] = {
        {"garbage", FakeIdentityService::garbage(), test_wait::WaitMs},
        {"a 64 MiB body", FakeIdentityService::oversized(64 * 1024 * 1024), test_wait::WaitMs},
        {"silence", FakeIdentityService::silence(), RequestGiveUpWaitMs},
    };
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.what);
        const size_t refreshesBefore = stack.identity().requestsTo(FakeIdentityService::RefreshPath).size();
        stack.identity().queueReply(FakeIdentityService::RefreshPath, fault.reply);
        ASSERT_TRUE(host.start()) << diagnostics();
        ASSERT_TRUE(test_wait::waitUntil([&] {
            return stack.identity().requestsTo(FakeIdentityService::RefreshPath).size() > refreshesBefore;
        })) << diagnostics();
        // While the refresh is out (the silent one for a minute), the host's main loop serves.
        EXPECT_TRUE(host.answersALaterLaunch()) << diagnostics();
        EXPECT_TRUE(test_wait::waitUntil([&] { return host.output().contains(notRestored); }, fault.outcomeWaitMs))
            << diagnostics();
        EXPECT_TRUE(host.running()) << diagnostics();
        EXPECT_TRUE(host.answersALaterLaunch()) << diagnostics();
        EXPECT_EQ(storedLocalSession(), stored);
        EXPECT_TRUE(stack.relay().devices().empty()) << "signed out, the host registers nothing";
        host.stop();
    }
    EXPECT_TRUE(logHas(QStringLiteral("unanswered request given up by the client: ") + FakeIdentityService::RefreshPath))
        << diagnostics();

    // The service is back, and the refresh token it issued before is still good.
    stack.identity().acceptRefreshToken(RefreshToken);
    ASSERT_TRUE(host.start());
    EXPECT_FALSE(waitForPresentDevice(stack).isEmpty()) << diagnostics();
    const auto refreshes = stack.identity().requestsTo(FakeIdentityService::RefreshPath);
    ASSERT_FALSE(refreshes.empty());
    EXPECT_EQ(refreshes.back().json().value(u"refresh_token").toString(), RefreshToken);
    EXPECT_NE(storedLocalSession(), stored) << "the refreshed session replaced the old one";
}

// The keyring is locked at launch, or there is no Secret Service on the session bus at all: the
// host cannot read its session, says so, stays signed out and keeps running; it neither deletes
// nor overwrites the item it could not read. Once the keyring is back (unlocked, or on the bus),
// the next launch finds the session and goes online.
TEST_F(ServiceFaultDrill, ALockedOrMissingKeyringAtLaunchLeavesTheSessionForTheNextLaunch)
{
    keyring_control::DefaultCollection collection;
    ASSERT_TRUE(collection.isValid()) << "run under tests/env/desktop-env --keyring";
    storeLocalSession(stack, SessionToken, RefreshToken);
    const std::optional<QByteArray> stored = storedLocalSession();
    ASSERT_TRUE(stored);

    // Locked: the keychain turns every call down rather than prompt (-25308).
    collection.lock();
    ASSERT_TRUE(launchUntil("signed out at launch: the keychain could not be read")) << diagnostics();
    EXPECT_TRUE(host.output().contains("(-25308)")) << diagnostics();
    EXPECT_TRUE(host.answersALaterLaunch()) << diagnostics();
    EXPECT_TRUE(host.running());
    EXPECT_TRUE(stack.relay().devices().empty()) << "signed out, the host registers nothing";
    host.stop();
    collection.unlock();
    EXPECT_EQ(storedLocalSession(), stored);

    // Missing: a session bus with nothing on it (-25291).
    {
        keyring_control::BareBus bareBus;
        ASSERT_FALSE(bareBus.address().isEmpty());
        QProcessEnvironment elsewhere;
        elsewhere.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bareBus.address());
        ASSERT_TRUE(launchUntil("signed out at launch: the keychain could not be read", elsewhere)) << diagnostics();
        EXPECT_TRUE(host.output().contains("(-25291)")) << diagnostics();
        EXPECT_TRUE(host.answersALaterLaunch()) << diagnostics();
        EXPECT_TRUE(host.running());
        host.stop();
    }
    EXPECT_EQ(storedLocalSession(), stored);

    // Back: the same session, as stored, brings the host online without a new sign-in.
    ASSERT_TRUE(host.start());
    EXPECT_FALSE(waitForPresentDevice(stack).isEmpty()) << diagnostics();
    EXPECT_TRUE(stack.identity().requestsTo(FakeIdentityService::RefreshPath).empty());
    EXPECT_EQ(storedLocalSession(), stored);
}

// The preferences live on a disk that is full, or read-only: the host still comes online (what
// it would have written lives on in memory), says in its log that its preferences could not be
// written, and leaves the file it has byte for byte as it was. The first launch of all, with no
// file yet and no room for one, is no different.
TEST_F(ServiceFaultDrill, PreferencesOnAFullOrReadOnlyDiskAreLeftWholeAndTheHostComesOnline)
{
    VONO_REQUIRE_REAL_PART(privateMountsEntered(), "root for a mount namespace of the test's own");
    ScratchDisk disk(256 * 1024);
    ASSERT_TRUE(disk.isMounted());
    QProcessEnvironment onTheDisk;
    onTheDisk.insert(QStringLiteral("XDG_CONFIG_HOME"), disk.path());
    // The host's own file under that folder, as SettingsDefaults::standardPath names it.
    const QString preferences = disk.path() + u'/' + QStringLiteral(VONO_HOST_LOCAL_APP_ID) + u"/defaults.ini";
    const QByteArray refused = "preferences could not be written";
    const auto contents = [&preferences]() -> std::optional<QByteArray> {
        QFile file(preferences);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        return file.readAll();
    };
    storeLocalSession(stack, SessionToken, RefreshToken);

    // The first launch, no room for a file.
    ASSERT_TRUE(disk.fill());
    ASSERT_TRUE(host.start(onTheDisk));
    EXPECT_FALSE(waitForPresentDevice(stack).isEmpty()) << diagnostics();
    EXPECT_TRUE(host.output().contains(refused)) << diagnostics();
    EXPECT_TRUE(host.answersALaterLaunch()) << diagnostics();
    EXPECT_EQ(contents().value_or(QByteArray()), QByteArray());
    host.stop();

    // Room: the file is made and names the device the host registered as.
    ASSERT_TRUE(disk.free());
    ASSERT_TRUE(host.start(onTheDisk));
    const QString device = waitForPresentDevice(stack);
    ASSERT_FALSE(device.isEmpty()) << diagnostics();
    ASSERT_TRUE(test_wait::waitUntil([&] { return contents().value_or(QByteArray()).contains(device.toUtf8()); }))
        << diagnostics();
    EXPECT_FALSE(host.output().contains(refused)) << diagnostics();
    host.stop();
    const std::optional<QByteArray> written = contents();

    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "full");
        ASSERT_TRUE(readOnly ? disk.setReadOnly(true) : disk.fill());
        const int presenceBefore = stack.relay().presenceConnectionCount(device);
        ASSERT_TRUE(host.start(onTheDisk));
        // Online again as the same device: the file was read.
        EXPECT_TRUE(test_wait::waitUntil([&] { return stack.relay().presenceConnectionCount(device) > presenceBefore; }))
            << diagnostics();
        EXPECT_TRUE(test_wait::waitUntil([&] { return host.output().contains(refused); })) << diagnostics();
        EXPECT_TRUE(host.answersALaterLaunch()) << diagnostics();
        EXPECT_TRUE(host.running());
        host.stop();
        EXPECT_EQ(contents(), written);
        ASSERT_TRUE(readOnly ? disk.setReadOnly(false) : disk.free());
    }
}

// The stack that issued the stored session is gone and the one now running never heard of it (a
// run command started again without the first one's state): the relay refuses the session
// (401). The host does not sit on a dead pairing code: it signs out, the stored session goes, and
// it keeps running signed out, registering nothing, so the next launch offers sign-in too.
TEST_F(ServiceFaultDrill, ASessionTheRelayRefusesSignsTheHostOut)
{
    {
        LocalStack earlier;
        storeLocalSession(earlier, SessionToken, RefreshToken);
    }
    ASSERT_TRUE(storedLocalSession());

    ASSERT_TRUE(launchUntil("the relay refused the signed-in session (401): signing out")) << diagnostics();
    EXPECT_TRUE(logHas(QStringLiteral("POST /v1/devices 401"))) << diagnostics();
    EXPECT_TRUE(test_wait::waitUntil([] { return !storedLocalSession(); })) << diagnostics();
    EXPECT_TRUE(host.answersALaterLaunch()) << diagnostics();
    EXPECT_TRUE(host.running());
    EXPECT_TRUE(stack.relay().devices().empty());

    // Restarted: up and signed out before a later launch knocks, or that launch would race it for
    // the instance lock.
    ASSERT_TRUE(launchUntil("signed out at launch: no stored session")) << diagnostics();
    EXPECT_TRUE(host.answersALaterLaunch()) << diagnostics();
    EXPECT_TRUE(stack.identity().requestsTo(FakeIdentityService::RevokePath).size() == 1u) << "one sign-out, one revoke";
    EXPECT_TRUE(stack.relay().devices().empty()) << diagnostics();
}
