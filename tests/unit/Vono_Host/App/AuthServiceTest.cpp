/*
 * Tests AuthService, the application's sign-in model, alone and attached to a
 * HarbentAccountBridge, plus the configuration that bridge gives the account manager. Each test
 * builds an AuthFixture from fakes: makeAuth() gives a service with no bridge, which fills its
 * model only from keychain reads made by getIdToken, while launch() attaches a bridge so the
 * stored session is restored. Work queued by the manager reaches the service only when the test
 * calls platform::FakeClock::flush(), so a flush follows each manager action before the model is
 * checked. Holding the fake keychain's async calls models a slow keyring, and the fake clock's
 * advance() drives timers.
 */
#include "support/Await.h"
#include "AuthTestSupport.h"
#include "Platform/Analytics/FakeAnalyticsClient.h"
#include "Vono_Host/App/Analytics.h"
#include "Vono_Host/App/Constants.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace auth_test;
using namespace std::chrono_literals;
using harbent::HarbentError;
using vono::AuthError;
using vono::AuthService;
using AuthState = AuthService::AuthState;
using Op = platform::FakeKeychain::Operation;
using FakeAnalyticsCall = platform::FakeAnalyticsClient::Call;

namespace {

const QString NewEmail = QStringLiteral("new@example.test"); // what hqsBody() signs in as
// Account id that goes with NewEmail: after a sign-in that replies with hqsBody(), the tests
// expect signedIn(NewEmail, NewID).
const QString NewID = QStringLiteral("ha_new");

// Runs the task to the end and returns the AuthError it throws. If it finishes without throwing, a
// non-fatal failure is recorded and unavailable() is returned so the caller's comparison still
// runs. Exceptions of any other type are not caught here and reach the test.
AuthError awaitAuthError(QCoro::Task<> task)
{
    try {
        vono_test::await(std::move(task));
    } catch (const AuthError &error) {
        return error;
    }
    ADD_FAILURE() << "expected an AuthError";
    return AuthError::unavailable();
}

} // namespace

TEST(AuthServiceState, FollowsTheManagerThroughSignInAndSignOut)
{
    AuthFixture f;
    AuthService &auth = f.launch();
    QSignalSpy signedIn(&auth, &AuthService::isSignedInChanged);
    QSignalSpy stateChanged(&auth, &AuthService::stateChanged);
    // Observers of isSignedIn (the host going online or offline) see the whole model in place.
    QList<AuthState> stateSeen;
    // Uses auth as the context object, so the lambda runs at the moment the signal fires. The
    // state it records proves the state was already updated when isSignedIn changed, not
    // afterwards.
    QObject::connect(&auth, &AuthService::isSignedInChanged, &auth, [&] { stateSeen << auth.state(); });
    EXPECT_EQ(auth.state(), AuthState::signedOut());
    EXPECT_EQ(stateChanged.count(), 0) << "the manager's first signedOut changes nothing";

    // Holding the driver keeps the authorization from finishing, so the in-between signingIn state
    // can be observed.
    f.driver->hold = true;
    // The next network answer is a session body with token hqs_new, which the sign-in needs once
    // the driver is released.
    f.net->enqueue(harbent_test::json(200, harbent_test::hqsBody(QStringLiteral("hqs_new"))));
    auto running = f.bridge->manager().signIn(&f.window);
    // The manager's move to signing in only reaches the service through queued work, so it has to
    // be flushed before the check.
    platform::FakeClock::flush();
    EXPECT_EQ(auth.state(), AuthState::signingIn());
    EXPECT_FALSE(auth.isSignedIn());

    f.driver->release();
    vono_test::await(std::move(running));
    // The signed-in change is queued as well, so without this flush the state checked below would
    // be stale.
    platform::FakeClock::flush();
    EXPECT_EQ(auth.state(), AuthState::signedIn(NewEmail, NewID));
    EXPECT_EQ(auth.appSessionToken(), u"hqs_new") << "the token comes from the keychain copy";
    EXPECT_EQ(auth.harbentAccountID(), NewID);
    EXPECT_EQ(auth.accountEmail(), NewEmail);
    ASSERT_EQ(signedIn.count(), 1) << "once, after token and id are both in place";
    EXPECT_EQ(signedIn.at(0).at(0).toBool(), true);

    f.net->enqueue(harbent_test::json(200, {{QStringLiteral("ok"), true}})); // the revocation
    vono_test::await(f.bridge->manager().signOut());
    platform::FakeClock::flush();
    EXPECT_EQ(auth.state(), AuthState::signedOut());
    EXPECT_TRUE(auth.appSessionToken().isEmpty() && auth.harbentAccountID().isEmpty() && auth.accountEmail().isEmpty());
    ASSERT_EQ(signedIn.count(), 2);
    EXPECT_EQ(signedIn.at(1).at(0).toBool(), false);
    // The observer saw exactly two states, in order, each already complete when isSignedIn
    // flipped.
    EXPECT_EQ(stateSeen, (QList<AuthState>{AuthState::signedIn(NewEmail, NewID), AuthState::signedOut()}));
}

TEST(AuthServiceState, FailedSignInMapsByErrorAndKeepsTheAccount)
{
    struct Case {
        const char *what;
        bool signedInBefore;
        HarbentError error;
        AuthState expected;
    };
    // One error value is shared by two cases, so the expected description in the table matches the
    // one the service derives.
    const HarbentError failed = HarbentError::authorizationFailed(QStringLiteral("bad state"));
    const Case cases[] = {
        {"cancelled while signed out", false, HarbentError::authorizationCancelled(), AuthState::signedOut()},
        {"cancelled while signed in", true, HarbentError::authorizationCancelled(),
         AuthState::signedIn(QStringLiteral("old@example.test"), QStringLiteral("ha_old"))},
        {"another error while signed out", false, failed, AuthState::error(failed.errorDescription())},
        {"another error while signed in", true, failed, AuthState::error(failed.errorDescription())},
    };
    // Each case gets a fresh fixture, so no keychain contents or model state carry over from the
    // previous case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AuthFixture f;
        // Stored before launch() so the launch restores this old account. That makes cancellation
        // keep a signed-in state rather than a signed-out one.
        if (c.signedInBefore)
            f.store(QStringLiteral("hqs_old"), QStringLiteral("ha_old"), QStringLiteral("old@example.test"));
        AuthService &auth = f.launch();
        ASSERT_EQ(auth.isSignedIn(), c.signedInBefore);
        // Captured here so the check below can show that a failed sign-in leaves the token in
        // memory untouched.
        const QString token = auth.appSessionToken();

        f.driver->fail(c.error);
        // The manager rethrows the same error the driver failed with.
        EXPECT_EQ(harbent_test::awaitError(f.bridge->manager().signIn(&f.window)), c.error);
        platform::FakeClock::flush();
        // Cancellation leaves the prior state as it was (signedOut, or signedIn with the old
        // account). Any other error becomes error(description) whether or not an account was
        // signed in.
        EXPECT_EQ(auth.state(), c.expected);
        EXPECT_EQ(auth.isSignedIn(), c.signedInBefore) << "token, id and e-mail are left as they are";
        EXPECT_EQ(auth.appSessionToken(), token);
    }
}

// isSignedIn needs a token starting with hqs_ and an id starting with ha_, and the prefix test is
// case-sensitive, so "HA_1" fails. The state stays signedOut because nothing here drives state
// changes.
TEST(AuthServiceState, IsSignedInNeedsBothPrefixesAndIgnoresTheState)
{
    struct Case {
        const char *what;
        QString token;
        QString id;
        bool signedIn;
    };
    const Case cases[] = {
        {"both prefixes", QStringLiteral("hqs_t"), QStringLiteral("ha_1"), true},
        {"upper-case account prefix", QStringLiteral("hqs_t"), QStringLiteral("HA_1"), false},
        {"no account", QStringLiteral("hqs_t"), QString(), false},
    };
    for (const Case &c : cases) {
        AuthFixture f;
        f.store(c.token, c.id, QString());
        AuthService &auth = f.makeAuth(); // no bridge: the model is filled from the keychain only
        // Without a bridge, this read of the keychain is the only thing that loads token and id
        // into the model.
        vono_test::await(auth.getIdToken(false));
        EXPECT_EQ(auth.isSignedIn(), c.signedIn) << c.what;
        EXPECT_EQ(auth.state(), AuthState::signedOut()) << c.what;
    }
}

TEST(AuthServiceToken, KeychainCopyWinsAndNeverOverwritesTheAccount)
{
    struct Stored {
        QString token, id, email;
    };
    struct Case {
        const char *what;
        bool signedInFirst; // as ha_new / new@example.test with hqs_new
        std::optional<Stored> stored;
        std::optional<QString> expected;
        QString token, id, email; // the model afterwards
    };
    const Case cases[] = {
        {"keychain fills an empty model", false, Stored{"hqs_k", "ha_k", "k@example.test"}, QStringLiteral("hqs_k"),
         "hqs_k", "ha_k", "k@example.test"},
        {"keychain token replaces the one in memory, account kept", true, Stored{"hqs_k", "ha_k", "k@example.test"},
         QStringLiteral("hqs_k"), "hqs_k", NewID, NewEmail},
        {"a token without the prefix is ignored while signed in", true, Stored{"legacy_k", "ha_k", "k@example.test"},
         QStringLiteral("hqs_new"), "hqs_new", NewID, NewEmail},
        {"a token without the prefix is ignored while signed out", false, Stored{"legacy_k", "ha_k", "k@example.test"},
         std::nullopt, "", "", ""},
        {"nothing stored, signed in", true, std::nullopt, QStringLiteral("hqs_new"), "hqs_new", NewID, NewEmail},
        {"nothing stored, signed out", false, std::nullopt, std::nullopt, "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AuthFixture f;
        AuthService &auth = f.launch();
        if (c.signedInFirst) {
            f.signInThroughManager();
            ASSERT_TRUE(auth.isSignedIn());
        }
        // The sign-in stored its own session. Deleting it leaves exactly what the case stores
        // next, or nothing at all.
        vono_test::await(f.storage.deleteDataAsync(harbent::KeychainStorage::Keys::session));
        if (c.stored)
            f.store(c.stored->token, c.stored->id, c.stored->email);

        // The result is the keychain token when it has the hqs_ prefix. Otherwise it is the token
        // already in memory, and when there is none, nullopt.
        EXPECT_EQ(vono_test::await(auth.getIdToken(false)), c.expected);
        EXPECT_EQ(vono_test::await(auth.getIdToken(true)), c.expected) << "the flag changes nothing";
        // The token is replaced, but id and e-mail are only filled in when empty. In case two the
        // token becomes hqs_k while the id stays NewID.
        EXPECT_EQ(auth.appSessionToken(), c.token);
        EXPECT_EQ(auth.harbentAccountID(), c.id);
        EXPECT_EQ(auth.accountEmail(), c.email);
    }
}

TEST(AuthServiceToken, AnEmailIsFilledInWhenOnlyTheIdWasKnown)
{
    AuthFixture f;
    f.store(QStringLiteral("hqs_a"), QStringLiteral("ha_a"), QString());
    AuthService &auth = f.makeAuth();
    vono_test::await(auth.getIdToken(false));
    // The first stored session had no e-mail, so the model has none yet.
    ASSERT_TRUE(auth.accountEmail().isEmpty());
    f.store(QStringLiteral("hqs_b"), QStringLiteral("ha_b"), QStringLiteral("b@example.test"));
    vono_test::await(auth.getIdToken(false));
    // The id read first is kept even though the keychain now holds ha_b. Only the empty e-mail is
    // filled from the second read, while the token is replaced as usual.
    EXPECT_EQ(auth.harbentAccountID(), u"ha_a");
    EXPECT_EQ(auth.accountEmail(), u"b@example.test");
    EXPECT_EQ(auth.appSessionToken(), u"hqs_b");
}

TEST(AuthServiceToken, TheKeychainReadIsAwaitedAndTheServiceMayGoMeanwhile)
{
    AuthFixture f;
    f.store(QStringLiteral("hqs_slow"), QStringLiteral("ha_slow"), QStringLiteral("s@example.test"));
    AuthService &auth = f.makeAuth();
    QSignalSpy signedIn(&auth, &AuthService::isSignedInChanged);

    // A slow keyring: the caller waits, nothing changes until it answers.
    f.keychain.holdAsyncCalls(true);
    auto token = auth.getIdToken(false);
    // Exactly one keychain read is outstanding: the one getIdToken started.
    ASSERT_EQ(f.keychain.heldAsyncCalls(), 1u);
    // The task cannot finish and the model stays empty until the keychain answers.
    EXPECT_FALSE(token.isReady());
    EXPECT_TRUE(auth.appSessionToken().isEmpty());
    f.keychain.releaseAsyncCalls();
    EXPECT_EQ(vono_test::await(std::move(token)), QStringLiteral("hqs_slow"));
    EXPECT_EQ(auth.appSessionToken(), u"hqs_slow");
    // Filling token and id from the read flips isSignedIn exactly once.
    EXPECT_EQ(signedIn.count(), 1);

    // The service goes while the keyring still has the read: the answer touches nothing.
    f.keychain.holdAsyncCalls(true);
    auto orphan = auth.getIdToken(false);
    // Destroying the service while its read is still pending is allowed.
    f.auth.reset();
    f.keychain.releaseAsyncCalls();
    // The pending read then resolves to nullopt and writes into nothing.
    EXPECT_EQ(vono_test::await(std::move(orphan)), std::nullopt);
}

TEST(AuthServiceToken, ALaunchWithAHeldKeychainSignsInOnceItAnswers)
{
    AuthFixture f;
    f.store(QStringLiteral("hqs_held"), QStringLiteral("ha_held"), QStringLiteral("h@example.test"));
    // Holding before launch() makes the restore's keychain read stall.
    f.keychain.holdAsyncCalls(true);
    AuthService &auth = f.launch();
    QSignalSpy signedIn(&auth, &AuthService::isSignedInChanged);

    // The launch returned and its queued work ran with the keyring still silent.
    EXPECT_GE(f.keychain.heldAsyncCalls(), 1u);
    EXPECT_FALSE(auth.isSignedIn());
    // Neither the service nor the manager has moved while the keyring stays silent.
    EXPECT_EQ(f.bridge->manager().state(), harbent::HarbentAccountManager::State::signedOut());

    f.keychain.releaseAsyncCalls();
    // After the release, the restore and the state changes it queues complete only once the queued
    // work is flushed.
    platform::FakeClock::flush();
    EXPECT_TRUE(auth.isSignedIn());
    EXPECT_EQ(auth.appSessionToken(), u"hqs_held");
    EXPECT_EQ(auth.accountEmail(), u"h@example.test");
    EXPECT_EQ(signedIn.count(), 1); // once, with every field in place
}

// With an e-mail, the display name is the e-mail. Otherwise it is the id, which is shortened once
// it exceeds 13 user-perceived characters to its first 9, then "...", then its last 4. For
// example, "ha_01234567890" (14) becomes "ha_012345" + "..." + "7890". Counting is by grapheme, so
// the 14-grapheme accented id keeps "ha_" plus 6 accents and "abcd", while the 13-grapheme one
// stays whole although it has more code units.
TEST(AuthServiceDisplay, AccountDisplayNamePrefersTheEmailThenShortensLongIds)
{
    const QString Accent = QStringLiteral("e\u0301");
    struct Case {
        QString id, email, expected;
    };
    const Case cases[] = {
        {QStringLiteral("ha_0123456789"), QString(), QStringLiteral("ha_0123456789")},        // 13: unchanged
        {QStringLiteral("ha_01234567890"), QString(), QStringLiteral("ha_012345...7890")},    // 14: 9 + ... + 4
        {QStringLiteral("ha_01234567890"), QStringLiteral("a@b.test"), QStringLiteral("a@b.test")},
        {QString(), QString(), QString()},
        // User-perceived characters: a decomposed "é" (two code units) counts once, never cut in two.
        {u"ha_" + Accent.repeated(7) + u"abcd", QString(), u"ha_" + Accent.repeated(6) + u"...abcd"},
        {u"ha_" + Accent.repeated(6) + u"abcd", QString(), u"ha_" + Accent.repeated(6) + u"abcd"},
    };
    for (const Case &c : cases) {
        AuthFixture f;
        f.store(QStringLiteral("hqs_t"), c.id, c.email);
        AuthService &auth = f.makeAuth();
        vono_test::await(auth.getIdToken(false));
        EXPECT_EQ(auth.accountDisplayName(), c.expected) << qPrintable(c.id);
    }
}

TEST(AuthServiceUrls, RecognisesOnlyTheTwoCallbackHosts)
{
    AuthFixture f;
    AuthService &auth = f.makeAuth();
    const std::pair<const char *, bool> cases[] = {
        {"vevezidu://app-auth", true},
        {"vevezidu://signed-in?x=1", true},
        {"VEVEZIDU://Signed-In/path", true},
        {"vevezidu://auth/callback", false},
        {"vevezidu:signed-in", false},
        {"vevezidu:///signed-in", false},
        {"https://signed-in", false},
        {"signed-in", false},
        {"", false},
    };
    for (const auto &[url, expected] : cases)
        EXPECT_EQ(vono_test::await(auth.handleOpenURL(QUrl(QString::fromLatin1(url)))), expected) << url;
}

TEST(AuthServiceLegacy, CleanUpRemovesOldDataAndOnboardingOnlyWhenAnOldKeyHeldAValue)
{
    const QString onboarding = QString::fromLatin1(AuthService::OnboardingCompletedKey);
    // Keys that, if any of them holds a value, show that an earlier sign-in happened, so the
    // onboarding flag is cleared as well.
    const QStringList legacy = {"vono.auth.email", "vono.auth.uid", "vono.auth.idToken", "vono.auth.refreshToken",
                                "vono.auth.issuedAt"};
    // Pending sign-in keys: always removed, but their presence alone keeps the onboarding flag.
    const QStringList pending = {"vono.host.pendingAuthState", "vono.host.pendingAuthNonce",
                                 "vono.host.pendingAuthCodeVerifier", "vono.host.pendingAuthStartedAt",
                                 "vono.host.pendingAuthLoopbackPort"};
    // Each case pairs the key given a value with whether the onboarding flag should be removed.
    // The empty key means no old key is set.
    const std::pair<QString, bool> cases[] = {
        {QStringLiteral("vono.auth.uid"), true},
        {QStringLiteral("vono.auth.issuedAt"), true},
        {QString(), false},
        {QStringLiteral("vono.host.pendingAuthNonce"), false}, // removed, but not a sign of an old sign-in
    };
    // The keychain service the old items live under: the application identifier plus ".auth".
    const QString service = vono::Constants::appIdentifier() + u".auth";
    for (const auto &[present, onboardingRemoved] : cases) {
        SCOPED_TRACE(qPrintable(present));
        AuthFixture f;
        f.defaults.setBool(onboarding, true);
        f.defaults.set(QStringLiteral("vono.host.deviceID"), QStringLiteral("keep"));
        if (!present.isEmpty())
            f.defaults.set(present, 0); // any object counts, a zero included
        // Three items are stored under the old service, but only the first two accounts are
        // targeted for removal.
        for (const char *account : {"harbent-app-session", "firebase-session", "other"})
            f.keychain.insertItem({platform::KeychainItemAttributes::forNewItem({service, QString::fromLatin1(account), {}, {}}), {}, "old"});

        // The clean-up runs while the service is built, before any method is called.
        f.makeAuth();
        EXPECT_EQ(f.defaults.contains(onboarding), !onboardingRemoved);
        // All legacy and pending keys are gone in every case, while the device id key is kept.
        for (const QString &key : legacy + pending)
            EXPECT_FALSE(f.defaults.contains(key)) << qPrintable(key);
        EXPECT_TRUE(f.defaults.contains(QStringLiteral("vono.host.deviceID")));

        const auto calls = f.keychain.calls();
        // Exactly two keychain calls, one per old account, in this order: the first is a removal,
        // and nothing else touches the keychain.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].operation, Op::Remove);
        EXPECT_EQ(calls[0].query, (platform::KeychainQuery{service, QStringLiteral("harbent-app-session"), {}, {}}));
        EXPECT_EQ(calls[1].query, (platform::KeychainQuery{service, QStringLiteral("firebase-session"), {}, {}}));
        // The unrelated "other" item survives.
        ASSERT_EQ(f.keychain.items().size(), 1u);
        EXPECT_EQ(f.keychain.items().front().attributes.account, u"other");
    }
}

TEST(AuthServiceLegacy, FailingRemovalsDoNotStopTheCleanUp)
{
    AuthFixture f;
    // Every removal fails, yet both are still attempted and the defaults clean-up still runs.
    f.keychain.failAlways(Op::Remove, platform::keychain_status::InteractionNotAllowed);
    f.defaults.set(QStringLiteral("vono.auth.email"), QStringLiteral("old@example.test"));
    AuthService &auth = f.makeAuth();
    EXPECT_EQ(f.keychain.calls().size(), 2u);
    EXPECT_FALSE(f.defaults.contains(QStringLiteral("vono.auth.email")));
    EXPECT_EQ(auth.state(), AuthState::signedOut());
}

TEST(AuthServiceRestore, RestoredSessionSignsInAndRaisesTheFlagForFiveSeconds)
{
    AuthFixture f;
    f.store(QStringLiteral("hqs_old"), QStringLiteral("ha_old"), QStringLiteral("old@example.test"));
    // The service is made first so the spy sees every change, and only then are the bridge made
    // and attached.
    f.makeAuth();
    QSignalSpy signedIn(f.auth.get(), &AuthService::isSignedInChanged);
    f.makeBridge();
    QSignalSpy flag(f.bridge.get(), &vono::HarbentAccountBridge::didJustRestoreChanged);
    f.auth->attach(f.bridge.get());
    EXPECT_FALSE(f.auth->isSignedIn()) << "the restore runs from the event loop";
    platform::FakeClock::flush();

    EXPECT_EQ(f.auth->state(), AuthState::signedIn(QStringLiteral("old@example.test"), QStringLiteral("ha_old")));
    EXPECT_EQ(f.auth->appSessionToken(), u"hqs_old");
    EXPECT_EQ(signedIn.count(), 1) << "never flips back to signed out on the way";
    EXPECT_TRUE(f.bridge->didJustRestore());

    // The restore flag lasts exactly five seconds: still raised at 4999 ms, lowered at 5000 ms.
    f.clock.advance(4999ms);
    EXPECT_TRUE(f.bridge->didJustRestore());
    f.clock.advance(1ms);
    EXPECT_FALSE(f.bridge->didJustRestore());
    // Two changes: raised by the restore, lowered by the timer.
    EXPECT_EQ(flag.count(), 2);
}

TEST(AuthServiceRestore, FlagLoweredEarlyStaysDownAndNoSessionRaisesNothing)
{
    {
        AuthFixture f;
        f.store(QStringLiteral("hqs_old"), QStringLiteral("ha_old"), QString());
        f.launch();
        QSignalSpy flag(f.bridge.get(), &vono::HarbentAccountBridge::didJustRestoreChanged);
        ASSERT_TRUE(f.bridge->didJustRestore());
        // Setting the flag to false twice emits one change. When the timer fires later, it emits
        // nothing, because the flag is already down.
        f.bridge->setDidJustRestore(false); // the toast took it
        f.bridge->setDidJustRestore(false);
        f.clock.advance(10s);
        EXPECT_FALSE(f.bridge->didJustRestore());
        EXPECT_EQ(flag.count(), 1);
    }
    {
        AuthFixture f;
        AuthService &auth = f.launch();
        EXPECT_FALSE(f.bridge->didJustRestore());
        EXPECT_EQ(auth.state(), AuthState::signedOut());
        // Without a stored session, no restore timer is ever scheduled.
        EXPECT_EQ(f.clock.pendingSleeps(), 0u);
    }
}

// A launch that ends signed out says why in one line: the person reading the log can tell an
// empty keychain from one that could not be read, and from a session kept for a later launch.
TEST(AuthServiceRestore, ALaunchThatEndsSignedOutSaysWhy)
{
    // Every reason below starts with this prefix, and a successful restore logs nothing at all.
    const QString prefix = QStringLiteral("[vonohost-auth] signed out at launch: ");
    {
        AuthFixture f;
        f.launch();
        EXPECT_EQ(f.log.messages(platform::CapturingLog::Kind::SystemLine), QStringList{prefix + u"no stored session (never signed in, signed out, or the session ended)"});
    }
    {
        AuthFixture f;
        f.store(QStringLiteral("hqs_old"), QStringLiteral("ha_old"), QStringLiteral("old@example.test"));
        // Every keychain read fails, so the restore cannot load the session. The message carries
        // the error text, and the state ends signedOut.
        f.keychain.failAlways(Op::CopyMatching, platform::keychain_status::InteractionNotAllowed);
        f.launch();
        EXPECT_EQ(f.log.messages(platform::CapturingLog::Kind::SystemLine),
                  QStringList{prefix + u"the keychain could not be read, the stored session is left as it is: "
                              u"Couldn't read your stored sign-in (-25308)."});
        EXPECT_EQ(f.auth->state(), AuthState::signedOut());
    }
    {
        // Expired, and the refresh cannot reach the service.
        AuthFixture f;
        // The extra argument stores a session that is already expired when the launch restores it.
        f.store(QStringLiteral("hqs_old"), QStringLiteral("ha_old"), QStringLiteral("old@example.test"),
                "2025-12-31T23:00:00Z");
        // The refresh of the expired session meets an offline network.
        f.net->enqueue(harbent_test::offline());
        f.launch();
        EXPECT_EQ(f.log.messages(platform::CapturingLog::Kind::SystemLine),
                  QStringList{prefix + u"the stored session is kept but could not be used now (expired, or the "
                              u"identity service gave no new one)"});
        // The session that could not be refreshed stays in the keychain for a later launch.
        EXPECT_TRUE(f.sessionStored());
    }
    {
        AuthFixture f;
        f.store(QStringLiteral("hqs_old"), QStringLiteral("ha_old"), QStringLiteral("old@example.test"));
        f.launch();
        EXPECT_TRUE(f.log.messages(platform::CapturingLog::Kind::SystemLine).isEmpty()) << "restored: nothing to say";
    }
}

TEST(AuthServiceSignIn, RefusesWithoutBridgeOrWindowBeforeAnythingStarts)
{
    {
        AuthFixture f;
        AuthService &auth = f.makeAuth();
        QSignalSpy stateChanged(&auth, &AuthService::stateChanged);
        // Without a bridge the sign-in fails as unavailable before any state change. Only the
        // entry line is logged.
        EXPECT_EQ(awaitAuthError(auth.beginSignIn(QStringLiteral("popover"))), AuthError::unavailable());
        EXPECT_EQ(stateChanged.count(), 0);
        EXPECT_EQ(f.log.messages(platform::CapturingLog::Kind::SystemLine),
                  QStringList{QStringLiteral("[vonohost-auth] beginSignIn entered source=popover")});
    }
    {
        AuthFixture f;
        AuthService &auth = f.launch();
        // Without a window to anchor the browser, the sign-in fails with browserOpenFailed before
        // the driver or the network is used.
        f.hasWindow = false;
        QSignalSpy stateChanged(&auth, &AuthService::stateChanged);
        const AuthError error = awaitAuthError(auth.beginSignIn(QStringLiteral("onboarding")));
        EXPECT_EQ(error, AuthError::browserOpenFailed());
        EXPECT_STREQ(error.what(), "Couldn't open your browser for Harbent Account sign-in.");
        EXPECT_EQ(stateChanged.count(), 0);
        EXPECT_TRUE(f.driver->anchors.isEmpty());
        EXPECT_EQ(f.net->requestCount(), 0u);
    }
    {
        // The application's own lookup, in a process without a GUI application: no window.
        AuthFixture f;
        f.makeBridge();
        // Built with only defaults, keychain and log, so the service uses the application's own
        // window lookup, which finds no window in this process.
        AuthService auth({f.defaults, f.keychain, f.log});
        auth.attach(f.bridge.get());
        EXPECT_EQ(awaitAuthError(auth.beginSignIn(QStringLiteral("popover"))), AuthError::browserOpenFailed());
    }
    EXPECT_STREQ(AuthError::unavailable().what(),
                 "Harbent Account is temporarily unavailable. Please try again in a minute.");
}

TEST(AuthServiceSignIn, SucceedsAnchoredToTheWindow)
{
    AuthFixture f;
    AuthService &auth = f.launch();
    f.driver->hold = true;
    f.net->enqueue(harbent_test::json(200, harbent_test::hqsBody(QStringLiteral("hqs_new"))));
    auto running = auth.beginSignIn(QStringLiteral("popover"));
    EXPECT_EQ(auth.state(), AuthState::signingIn()) << "set before the browser opens";
    f.driver->release();
    vono_test::await(std::move(running));

    EXPECT_EQ(auth.state(), AuthState::signedIn(NewEmail, NewID)) << "applied without waiting for the subscription";
    EXPECT_EQ(auth.appSessionToken(), u"hqs_new");
    ASSERT_EQ(f.driver->anchors.size(), 1);
    // The driver was anchored once, to the fixture's window.
    EXPECT_EQ(f.driver->anchors.front(), &f.window);
    platform::FakeClock::flush();
    EXPECT_EQ(auth.state(), AuthState::signedIn(NewEmail, NewID)) << "the queued states end where the manager is";
}

TEST(AuthServiceSignIn, CompletedEventCarriesTheAccountWhenTheKeychainAnswersLate)
{
    platform::FakeAnalyticsClient client;
    platform::FakeDefaults analyticsDefaults;
    platform::FakeNetSession mirror;
    // Analytics is global, so it is configured before the fixture so that the service's events go
    // to the fake client.
    vono::Analytics::configure({&client, &analyticsDefaults, &mirror,
                                QStringLiteral("phc_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ"),
                                QUrl(QStringLiteral("https://ingest.test")), QUrl(QStringLiteral("https://identity.test"))});
    // Resets the global analytics at scope exit, including when an ASSERT returns early, so later
    // tests start unconfigured.
    struct ForgetAnalytics {
        ~ForgetAnalytics() { vono::Analytics::resetForTesting(); }
    } forget;
    {
        AuthFixture f;
        AuthService &auth = f.launch();
        f.driver->hold = true;
        f.net->enqueue(harbent_test::json(200, harbent_test::hqsBody(QStringLiteral("hqs_new"))));
        auto running = auth.beginSignIn(QStringLiteral("onboarding"));

        // A slow keyring from the moment the account is signed in: the reads of the session for
        // the new state (the sign-in's own and the one the manager's change queued) wait.
        using Kind = harbent::HarbentAccountManager::State::Kind;
        // The subscription holds every keychain call from the moment the manager reports signedIn.
        // The returned handle is kept for the whole block.
        const auto slowFromHere = f.bridge->manager().onStateChange([&f](const auto &state) {
            if (state.kind() == Kind::signedIn)
                f.keychain.holdAsyncCalls(true);
        });
        f.driver->release();
        platform::FakeClock::flush();
        // Two reads wait: the sign-in's own and the one queued by the manager's change. The
        // sign-in cannot finish until they answer.
        ASSERT_EQ(f.keychain.heldAsyncCalls(), 2u);
        EXPECT_FALSE(running.isReady());
        // Stop holding new calls, then let the two waiting reads answer.
        f.keychain.holdAsyncCalls(false);
        f.keychain.releaseAsyncCalls();
        vono_test::await(std::move(running));

        std::optional<FakeAnalyticsCall> completed;
        // Keeps the last capture whose name ends in auth_completed.
        for (const auto &call : client.callsOf(FakeAnalyticsCall::Kind::Capture))
            if (call.name.endsWith(u"auth_completed"))
                completed = call;
        ASSERT_TRUE(completed);
        // The completed event carries the account id even though the keychain answered late, so
        // the event waits for the read.
        EXPECT_EQ(completed->properties.value(QStringLiteral("harbent_account_id")), NewID);
        EXPECT_EQ(auth.harbentAccountID(), NewID);
    }
}

TEST(AuthServiceSignIn, CancelledReturnsNormallyOtherErrorsAreRethrown)
{
    {
        AuthFixture f;
        AuthService &auth = f.launch();
        f.driver->fail(HarbentError::authorizationCancelled());
        // Cancellation returns normally and leaves the service signedOut, before and after the
        // queued work runs.
        vono_test::await(auth.beginSignIn(QStringLiteral("popover")));
        EXPECT_EQ(auth.state(), AuthState::signedOut());
        platform::FakeClock::flush();
        EXPECT_EQ(auth.state(), AuthState::signedOut());
    }
    {
        AuthFixture f;
        AuthService &auth = f.launch();
        const HarbentError failure = HarbentError::authorizationFailed(QStringLiteral("discovery failed"));
        f.driver->fail(failure);
        // Any other error reaches the caller unchanged, and the state ends as error(description).
        EXPECT_EQ(harbent_test::awaitError(auth.beginSignIn(QStringLiteral("popover"))), failure);
        platform::FakeClock::flush();
        EXPECT_EQ(auth.state(), AuthState::error(failure.errorDescription()));
    }
}

TEST(AuthServiceSignOut, EndsSignedOutEvenWhenTheServiceIsUnreachable)
{
    AuthFixture f;
    AuthService &auth = f.launch();
    f.signInThroughManager();
    ASSERT_TRUE(auth.isSignedIn());
    // The revocation request meets an offline network.
    f.net->enqueue(harbent_test::offline());
    vono_test::await(auth.signOut());
    platform::FakeClock::flush();
    // Even so, the service ends signed out and the stored session is gone.
    EXPECT_EQ(auth.state(), AuthState::signedOut());
    EXPECT_FALSE(auth.isSignedIn());
    EXPECT_FALSE(f.sessionStored());

    AuthFixture alone;
    vono_test::await(alone.makeAuth().signOut()); // without a bridge: nothing to do, no failure
}

TEST(HarbentAccountBridge, BuildsTheLibraryConfigurationOnce)
{
    AuthFixture f;
    std::optional<harbent::HarbentConfig> driverConfig;
    // The driver factory receives the configuration the bridge builds, which lets the test compare
    // it with the manager's copy.
    vono::HarbentAccountBridge bridge({f.net, f.keychain, f.clock, f.random,
                                       [&](const harbent::HarbentConfig &config) {
                                           driverConfig = config;
                                           return f.driver;
                                       },
                                       {}});
    const harbent::HarbentConfig &config = bridge.manager().config();
    // The manager's configuration comes from the application's constants and the library version
    // rather than from the fixture.
    EXPECT_EQ(config.authorityURL, vono::Constants::authorityOrigin());
    EXPECT_EQ(config.identityURL, vono::Constants::identityOrigin());
    EXPECT_EQ(config.appSlug, u"vono") << "the reader looks under the same keychain service";
    EXPECT_EQ(config.appSlug, QString::fromLatin1(vono::HarbentAccountSessionReader::AppSlug));
    EXPECT_EQ(config.clientID, u"vono");
    EXPECT_EQ(config.clientVersion, vono::Constants::version());
    EXPECT_EQ(config.libVersion, harbent::HarbentAccountLibrary::libVersion);
    EXPECT_EQ(config.redirectURI, QUrl(QStringLiteral("vevezidu://auth/callback")));
    EXPECT_EQ(config.scopes, QStringList{QStringLiteral("harbent.account")});
    // No keychain access group is set.
    EXPECT_FALSE(config.keychainAccessGroup.has_value());
    // The manager shares the fixture's network session object itself.
    EXPECT_EQ(config.urlSession, f.net);
    ASSERT_TRUE(driverConfig);
    EXPECT_EQ(driverConfig->redirectURI, config.redirectURI) << "the driver gets the same configuration";
}
