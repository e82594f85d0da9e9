// The manager's state, observation and flows, with fake sign-in drivers over a scripted
// identity service and a fake keychain.
#include "support/Await.h"
#include "HarbentAccount/HarbentAccountManager.h"
#include "HarbentAccount/KeychainStorage.h"
#include "HarbentAccount/OAuthDriver.h"
#include "HarbentAccount/SignInWithAppleDriver.h"
#include "HarbentAccount/StoredSession.h"
#include "HarbentTestSupport.h"
#include "Platform/Clock/FakeClock.h"
#include "Platform/Crypto/FakeRandomSource.h"
#include "Platform/Keychain/FakeKeychain.h"
#include "Platform/Core/Completion.h"

#include <QEventLoop>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <variant>

using namespace harbent;
using namespace harbent_test;
using State = HarbentAccountManager::State;
using Op = platform::FakeKeychain::Operation;

namespace {

// Answers with the scripted outcome, or waits for release() when told to hold.
class FakeOAuthDriver final : public OAuthDriver {
public:
    using Outcome = std::variant<OAuthAuthorizationResult, std::exception_ptr>;

    // The default outcome is a success whose code and verifier the browser sign-in test expects in
    // the exchange body. Assigning an exception_ptr instead makes authorize rethrow it.
    Outcome next = OAuthAuthorizationResult{QStringLiteral("code-1"), QStringLiteral("verifier-1"), QStringLiteral("st")};
    // When true, each authorize call suspends on a fresh gate until release() completes it, so a
    // test can act while a sign-in is in flight.
    bool hold = false;
    // Counts every authorize call, including ones that end by throwing.
    int calls = 0;

    QCoro::Task<OAuthAuthorizationResult> authorize(QPointer<QObject>) override
    {
        ++calls;
        // Copied before any hold, so changing `next` while a call is suspended doesn't alter that
        // call's result.
        Outcome outcome = next;
        if (hold) {
            // The coroutine frame owns the gate and only a weak reference is kept. Once the frame
            // is gone, release() finds nothing to complete.
            auto gate = std::make_shared<platform::completion::Completion<bool>>();
            m_gate = gate;
            co_await gate->wait();
        }
        // Rethrown only after the hold, so a scripted failure on a held call is delivered at
        // release time.
        if (auto *error = std::get_if<std::exception_ptr>(&outcome))
            std::rethrow_exception(*error);
        co_return std::get<OAuthAuthorizationResult>(outcome);
    }
    void release()
    {
        // Does nothing when no held call's gate is still alive.
        if (auto gate = m_gate.lock())
            gate->complete(true, platform::completion::Resume::Now);
    }

private:
    std::weak_ptr<platform::completion::Completion<bool>> m_gate;
};

// Always returns the same authorization, whose code the Apple sign-in test expects verbatim in the
// request body.
class FakeAppleDriver final : public SignInWithAppleDriver {
public:
    QCoro::Task<AppleAuthorization> authorize(QPointer<QObject>) override
    {
        co_return AppleAuthorization{QStringLiteral("apple-code"), std::nullopt, QStringLiteral("user"),
                                     std::nullopt, std::nullopt, std::nullopt};
    }
};

// Tests call this only with texts the library's decoder accepts, so value() always has a date to
// give.
HarbentDate at(const char *iso)
{
    return HarbentJSON::decodeDate(QString::fromLatin1(iso)).value();
}

// StoredAccount lists one provider, while NewAccount has none, so a sign-in result can be told
// apart from the stored account.
const HarbentAccount StoredAccount{HarbentAccountID{QStringLiteral("ha_old")}, QStringLiteral("old@example.test"),
                                   QList<HarbentProvider>{HarbentProvider::google}};
const HarbentAccount NewAccount{HarbentAccountID{QStringLiteral("ha_new")}, QStringLiteral("new@example.test"), std::nullopt};

// Members are built in declaration order. The manager needs net, keychain, clock, random and
// driver already made, and `states` must exist before `subscription`, because onStateChange calls
// its handler at once.
struct ManagerFixture {
    std::shared_ptr<platform::FakeNetSession> net = std::make_shared<platform::FakeNetSession>();
    platform::FakeKeychain keychain;
    platform::FakeClock clock; // 2026-01-01T00:00:00Z
    platform::FakeRandomSource random;
    std::shared_ptr<FakeOAuthDriver> driver = std::make_shared<FakeOAuthDriver>();
    // The Apple driver factory gives a new fake on each call.
    std::unique_ptr<HarbentAccountManager> manager = std::make_unique<HarbentAccountManager>(
        testConfig(net),
        HarbentAccountManager::Dependencies{keychain, clock, random, driver,
                                            [] { return std::make_unique<FakeAppleDriver>(); }});
    // A second view over the same fake keychain and service. Restore finding what store() wrote
    // shows it addresses the record the manager reads.
    KeychainStorage storage{keychain, QStringLiteral("vono"), std::nullopt};
    // Every state delivered to the fixture's own subscription, starting with the immediate call at
    // registration.
    QList<State> states;
    // Held for the fixture's life, because dropping the last reference stops delivery.
    std::shared_ptr<HarbentAccountManager::StateSubscription> subscription =
        manager->onStateChange([this](const State &state) { states.append(state); });

    // Writes a session holding the old tokens and StoredAccount under the configured slug, issued
    // one day before the fake clock's time. Pass std::nullopt to store no refresh token.
    void store(const char *expiresAt, std::optional<QString> refreshToken = QStringLiteral("refresh_old"))
    {
        vono_test::await(storage.setAsync(StoredSession{QStringLiteral("hqs_old"), std::move(refreshToken), at(expiresAt), StoredAccount,
                                      QStringLiteral("vono"), at("2025-12-31T00:00:00Z")}.encoded(),
                        KeychainStorage::Keys::session));
    }
    // Returned as an optional so tests can compare the whole record, including its absence, before
    // and after a flow.
    std::optional<StoredSession> stored() { return vono_test::await(storage.getJSONAsync<StoredSession>(KeychainStorage::Keys::session)); }
    // Straight from the fake, which may be holding its asynchronous calls.
    bool itemExists()
    {
        // Reads the fake's items directly instead of going through KeychainStorage.
        const auto items = keychain.items();
        return std::any_of(items.begin(), items.end(),
                           [](const auto &item) { return item.attributes.account == KeychainStorage::Keys::session; });
    }
};

} // namespace

TEST(HarbentAccountManagerState, HandlersAndSubscriptions)
{
    ManagerFixture f;
    EXPECT_EQ(f.states, QList<State>{State::signedOut()}); // called once, before returning

    // The same handler is registered twice, which gives two subscriptions, and each calls it once
    // at registration.
    int twice = 0;
    const auto handler = [&twice](const State &) { ++twice; };
    auto first = f.manager->onStateChange(handler);
    auto second = f.manager->onStateChange(handler);
    EXPECT_EQ(twice, 2);

    QSignalSpy changed(f.manager.get(), &HarbentAccountManager::stateChanged);
    vono_test::await(f.manager->signOut()); // signedOut -> signedOut: handlers yes, observers no
    // Both subscriptions hear the transition, so 2 becomes 4.
    EXPECT_EQ(twice, 4);
    EXPECT_EQ(changed.count(), 0);
    // Nothing is stored, so there is no session to revoke and no request is made.
    EXPECT_EQ(f.net->requestCount(), 0u);

    first->release();
    // A second release on the same subscription has no further effect.
    first->release();
    vono_test::await(f.manager->signOut());
    // Only `second` is still subscribed, so one more call: 5.
    EXPECT_EQ(twice, 5);
    second.reset(); // the last reference, without release()
    vono_test::await(f.manager->signOut());
    // Dropping the last reference unsubscribed `second`, so the count stays at 5.
    EXPECT_EQ(twice, 5);
    first.reset();
    // The fixture's own subscription saw the initial state plus three sign-outs.
    EXPECT_EQ(f.states.size(), 4);

    // Subscriptions that outlive the manager do nothing when they go.
    auto late = f.manager->onStateChange([](const State &) {});
    // The manager is destroyed while `late` still exists, and then `late` is released and dropped.
    // The test passes if neither step crashes.
    f.manager.reset();
    late->release();
    late.reset();
}

TEST(HarbentAccountManagerState, HandlerMayCancelAnotherDuringATransition)
{
    ManagerFixture f;
    int victimCalls = 0;
    int cancellerCalls = 0;
    std::shared_ptr<HarbentAccountManager::StateSubscription> victim;
    // Releases `victim` from inside its own call, during the same transition that will reach the
    // victim.
    auto canceller = f.manager->onStateChange([&](const State &) {
        ++cancellerCalls;
        if (victim)
            victim->release();
    });
    victim = f.manager->onStateChange([&](const State &) { ++victimCalls; });
    // Registration called both handlers immediately, so the counts are reset to measure only the
    // transitions.
    cancellerCalls = victimCalls = 0;

    vono_test::await(f.manager->signOut());
    // The handler list was copied before the calls began: the victim still hears this one.
    EXPECT_EQ(cancellerCalls, 1);
    EXPECT_EQ(victimCalls, 1);
    // By this transition the victim was released, so only the canceller is called.
    vono_test::await(f.manager->signOut());
    EXPECT_EQ(cancellerCalls, 2);
    EXPECT_EQ(victimCalls, 1);
}

TEST(HarbentAccountManagerState, DeprecationNoticesAreRecordedOnTheMainQueue)
{
    ManagerFixture f;
    // An unexpired session is stored so that getAppDataToken reaches the network.
    f.store("2026-01-01T01:00:00Z");
    QSignalSpy policyChanged(f.manager.get(), &HarbentAccountManager::libVersionPolicyChanged);
    // The third argument carries two client entries and one endpoint entry. The error below takes
    // its version from the first client entry, while the recorded notice and policy take theirs
    // from the last one.
    f.net->enqueue(json(200, {}, "client; min-version=2.0, endpoint; reason=old, client; min-version=3.0; current=3.1; reason=r"));
    EXPECT_EQ(awaitError(f.manager->getAppDataToken()), HarbentError::requiresUpgrade(QStringLiteral("2.0")));
    // The notice is recorded on the main queue, and the flush runs that work before the checks
    // read it.
    platform::FakeClock::flush();

    const auto notice = f.manager->lastDeprecationNotice();
    ASSERT_TRUE(notice && notice->client());
    EXPECT_EQ(notice->client()->minVersion, QStringLiteral("3.0"));
    // The policy is built from the last client entry: min-version 3.0, current 3.1 and reason r,
    // with the other fields empty.
    EXPECT_EQ(f.manager->libVersionPolicy(),
              (LibVersionPolicy{QStringLiteral("3.0"), QStringLiteral("3.1"), std::nullopt, QStringLiteral("r"), std::nullopt}));
    // This single reply produced two policy-change signals.
    EXPECT_EQ(policyChanged.count(), 2);
    EXPECT_EQ(f.states.size(), 1); // notices never change the state

    // An endpoint notice alone leaves the policy as it was.
    f.net->enqueue(json(200, {{QStringLiteral("ok"), true}, {QStringLiteral("app_data_token"), QStringLiteral("t")},
                              {QStringLiteral("expires_at"), QStringLiteral("2026-01-01T00:05:00Z")}},
                        "endpoint; reason=later"));
    // This time the token request succeeds, and the reply also carries an endpoint-only notice.
    vono_test::await(f.manager->getAppDataToken());
    platform::FakeClock::flush();
    // The last notice is replaced by the endpoint one.
    EXPECT_TRUE(f.manager->lastDeprecationNotice()->endpoint());
    // The policy still holds the earlier client entry's minimum.
    EXPECT_EQ(f.manager->libVersionPolicy()->minVersion, QStringLiteral("3.0"));
}

TEST(HarbentAccountManagerFlows, BrowserSignInStoresTheSessionAndSignsIn)
{
    ManagerFixture f;
    f.store("2026-01-01T05:00:00Z"); // signing in while a session is stored replaces it
    f.net->enqueue(json(200, hqsBody()));

    // A null parent object is passed to the driver.
    const HarbentAccount account = vono_test::await(f.manager->signIn(nullptr));
    EXPECT_EQ(account, NewAccount); // providers stay none even when the reply lists some
    // Exactly three states: the initial one, the in-progress one, then signed in. There is no
    // extra signed-out state for the replaced session.
    EXPECT_EQ(f.states, (QList<State>{State::signedOut(), State::signingIn(true), State::signedIn(NewAccount)}));
    EXPECT_EQ(f.manager->state(), State::signedIn(NewAccount));

    // The exchange request forwards the code and verifier the fake driver returned.
    const QJsonObject body = bodyOf(f.net->request(0));
    EXPECT_EQ(body.value(QStringLiteral("code")), QStringLiteral("code-1"));
    EXPECT_EQ(body.value(QStringLiteral("code_verifier")), QStringLiteral("verifier-1"));

    const auto stored = f.stored();
    ASSERT_TRUE(stored);
    // The stored record takes the server's slug rather than the configured one, and is stamped
    // with the fake clock's current time.
    EXPECT_EQ(*stored, (StoredSession{QStringLiteral("hqs_new"), QStringLiteral("refresh_new"), at("2026-01-01T02:00:00Z"),
                                      NewAccount, QStringLiteral("vono-from-server"), at("2026-01-01T00:00:00Z")}));
}

TEST(HarbentAccountManagerFlows, InteractiveFailuresEndInFailedState)
{
    // Each case scripts one failure point: the driver, the exchange reply, or the keychain write.
    const struct {
        const char *what;
        std::exception_ptr driverError;
        std::optional<platform::Expected<platform::HttpResponse, platform::Error>> reply;
        bool keychainWriteFails;
        HarbentError error;
    } cases[] = {
        {"cancelled", std::make_exception_ptr(HarbentError::authorizationCancelled()), std::nullopt, false,
         HarbentError::authorizationCancelled()},
        {"foreign error", std::make_exception_ptr(std::runtime_error("browser went away")), std::nullopt, false,
         HarbentError::authorizationFailed(QStringLiteral("browser went away"))},
        {"exchange 401", nullptr, json(401, {}), false, HarbentError::sessionExpired()},
        {"exchange offline", nullptr, offline(), false, HarbentError::networkUnavailable()},
        {"exchange malformed", nullptr, reply(200, "{\"ok\":true}"), false, HarbentError::malformedResponse(QStringLiteral("HqsResponse"))},
        {"keychain write", nullptr, json(200, hqsBody()), true,
         HarbentError::keychainFailure(platform::keychain_status::InteractionNotAllowed)},
    };
    // A fresh fixture per case keeps the queued replies, keychain failures and state lists apart.
    for (const auto &c : cases) {
        ManagerFixture f;
        f.store("2026-01-01T05:00:00Z");
        const auto before = f.stored();
        // A null driverError leaves the driver's default success in place.
        if (c.driverError)
            f.driver->next = c.driverError;
        if (c.reply)
            f.net->enqueue(*c.reply);
        if (c.keychainWriteFails)
            f.keychain.failNext(Op::Update, platform::keychain_status::InteractionNotAllowed);

        EXPECT_EQ(awaitError(f.manager->signIn(nullptr)), c.error) << c.what;
        EXPECT_EQ(f.states, (QList<State>{State::signedOut(), State::signingIn(true), State::failed(c.error)})) << c.what;
        EXPECT_EQ(f.stored(), before) << c.what; // a failed sign-in leaves the earlier record
    }
}

TEST(HarbentAccountManagerFlows, RestoreCases)
{
    // What each case should leave in the keychain: the record untouched, removed, or rewritten
    // from a refresh reply.
    enum class Item { kept, deleted, replaced };
    const struct {
        const char *what;
        const char *expiresAt;
        std::optional<QString> refreshToken;
        std::optional<platform::Expected<platform::HttpResponse, platform::Error>> reply;
        std::optional<HarbentAccount> result;
        Item item;
    } cases[] = {
        {"unexpired", "2026-01-01T00:00:00.001Z", QStringLiteral("r"), std::nullopt, StoredAccount, Item::kept},
        {"expires now, refreshed", "2026-01-01T00:00:00Z", QStringLiteral("r"), json(200, hqsBody()), NewAccount, Item::replaced},
        {"expired, no refresh token", "2025-12-31T23:00:00Z", std::nullopt, std::nullopt, std::nullopt, Item::deleted},
        {"expired, refresh rejected", "2025-12-31T23:00:00Z", QStringLiteral("r"), json(401, {}), std::nullopt, Item::deleted},
        // The service was not reached, failed on its side, or its answer never arrived whole:
        // the refresh token may still be good.
        {"expired, refresh not JSON", "2025-12-31T23:00:00Z", QStringLiteral("r"), reply(200, "<html>"), std::nullopt, Item::kept},
        {"expired, refresh lacks fields", "2025-12-31T23:00:00Z", QStringLiteral("r"), reply(200, "{}"), std::nullopt, Item::kept},
        {"expired, offline", "2025-12-31T23:00:00Z", QStringLiteral("r"), offline(), std::nullopt, Item::kept},
        {"expired, service down", "2025-12-31T23:00:00Z", QStringLiteral("r"), json(503, {}), std::nullopt, Item::kept},
    };
    // The flows share nothing between cases, since each case builds its own fixture.
    for (const auto &c : cases) {
        ManagerFixture f;
        f.store(c.expiresAt, c.refreshToken);
        const auto before = f.stored();
        if (c.reply)
            f.net->enqueue(*c.reply);

        EXPECT_EQ(vono_test::await(f.manager->restore()), c.result) << c.what;
        // A request is made exactly when a reply is scripted, which happens only for expired
        // sessions that hold a refresh token.
        EXPECT_EQ(f.net->requestCount(), c.reply ? 1u : 0u) << c.what;
        QList<State> expected{State::signedOut()};
        // Restore adds no signing-in state. Only a returned account adds signedIn, and every
        // failure leaves just the initial state.
        if (c.result)
            expected.append(State::signedIn(*c.result));
        EXPECT_EQ(f.states, expected) << c.what;
        switch (c.item) {
        case Item::kept:
            EXPECT_EQ(f.stored(), before) << c.what;
            break;
        case Item::deleted:
            EXPECT_FALSE(f.itemExists()) << c.what;
            break;
        case Item::replaced:
            EXPECT_EQ(f.stored()->issuedAt, at("2026-01-01T00:00:00Z")) << c.what;
            EXPECT_EQ(f.stored()->appSlug, QStringLiteral("vono-from-server")) << c.what;
            // The refresh request sends the stored refresh token.
            EXPECT_EQ(bodyOf(f.net->request(0)).value(QStringLiteral("refresh_token")), QStringLiteral("r")) << c.what;
            break;
        }
    }
}

TEST(HarbentAccountManagerFlows, UnreadableRecordIsNoSessionButIsNotDeleted)
{
    // Two records are tried: text that isn't JSON, and a JSON object the session decoder rejects.
    for (const QByteArray &bytes : {QByteArray("{not json"), QByteArray(R"({"hqs":"h","expiresAt":"2030-01-01T00:00:00Z",)"
                                                                        R"("account":{"harbent_account_id":"a","email_primary":"e"},"appSlug":"vono"})")}) {
        ManagerFixture f;
        vono_test::await(f.storage.setAsync(bytes, KeychainStorage::Keys::session));
        EXPECT_EQ(vono_test::await(f.manager->restore()), std::nullopt);
        // The unreadable bytes are left in the keychain unchanged.
        EXPECT_EQ(vono_test::await(f.storage.getDataAsync(KeychainStorage::Keys::session)), bytes);
        // With no readable session, token requests fail locally without touching the network.
        EXPECT_EQ(awaitError(f.manager->getAppDataToken()), HarbentError::notSignedIn());
        EXPECT_EQ(f.states.size(), 1);
        EXPECT_EQ(f.net->requestCount(), 0u);
    }
}

TEST(HarbentAccountManagerFlows, SignOutRevokesForgetsAndAlwaysSignsOut)
{
    for (const bool revocationFails : {false, true}) {
        ManagerFixture f;
        f.store("2025-12-31T23:00:00Z"); // expired sessions are revoked too
        // Revocation either succeeds or fails offline, and the later checks must hold either way.
        f.net->enqueue(revocationFails ? offline() : json(200, {{QStringLiteral("ok"), true}}));
        vono_test::await(f.manager->signOut());
        ASSERT_EQ(f.net->requestCount(), 1u);
        EXPECT_EQ(f.net->request(0).url.path(), QStringLiteral("/api/sessions/revoke"));
        // Revocation authenticates with the stored hqs as a bearer token.
        EXPECT_TRUE(f.net->request(0).headers.contains({"Authorization", "Bearer hqs_old"}));
        // The record is removed even when revocation failed.
        EXPECT_FALSE(f.itemExists());
        // The second signedOut is the sign-out's own transition.
        EXPECT_EQ(f.states, (QList<State>{State::signedOut(), State::signedOut()}));
    }

    ManagerFixture failingDelete;
    failingDelete.store("2026-01-01T05:00:00Z");
    failingDelete.net->enqueue(json(200, {{QStringLiteral("ok"), true}}));
    // The keychain removal is made to fail, yet sign-out must neither throw nor leave any state
    // but signed out.
    failingDelete.keychain.failNext(Op::Remove, platform::keychain_status::InternalError);
    EXPECT_NO_THROW(vono_test::await(failingDelete.manager->signOut()));
    EXPECT_EQ(failingDelete.manager->state(), State::signedOut());
}

TEST(HarbentAccountManagerFlows, AppDataTokenUsesTheStoredSessionAndPassesErrorsOn)
{
    ManagerFixture f;
    // Nothing is stored yet, so this fails without a request.
    EXPECT_EQ(awaitError(f.manager->getAppDataToken()), HarbentError::notSignedIn());
    f.store("2025-12-31T23:00:00Z"); // its own expiry is not checked first
    f.net->enqueue(json(200, {{QStringLiteral("ok"), true}, {QStringLiteral("app_data_token"), QStringLiteral("adt_1")},
                              {QStringLiteral("expires_at"), QStringLiteral("2026-01-01T00:05:00Z")}}));
    EXPECT_EQ(vono_test::await(f.manager->getAppDataToken()), QStringLiteral("adt_1"));
    // The stored hqs is sent as the bearer token.
    EXPECT_TRUE(f.net->request(0).headers.contains({"Authorization", "Bearer hqs_old"}));
    f.net->enqueue(json(401, {}));
    // A 401 maps to sessionExpired.
    EXPECT_EQ(awaitError(f.manager->getAppDataToken()), HarbentError::sessionExpired());
    EXPECT_TRUE(f.itemExists()); // nothing deletes the record on sessionExpired
    // Token requests never change the manager's state.
    EXPECT_EQ(f.states.size(), 1);
}

TEST(HarbentAccountManagerFlows, SignInWithAppleUsesTheConfiguredSlug)
{
    ManagerFixture f;
    // The reply has ok false, no app_slug and no refresh token, yet the sign-in below still
    // succeeds.
    f.net->enqueue(json(200, {{QStringLiteral("ok"), false},
                              {QStringLiteral("harbent_account_id"), QStringLiteral("ha_new")},
                              {QStringLiteral("email"), QStringLiteral("new@example.test")},
                              {QStringLiteral("hqs"), QStringLiteral("hqs_apple")},
                              {QStringLiteral("expires_at"), QStringLiteral("2026-01-01T02:00:00Z")}}));
    EXPECT_EQ(vono_test::await(f.manager->signInWithApple(nullptr)), NewAccount);
    // The body holds exactly the configured slug and the driver's code, nothing more.
    EXPECT_EQ(bodyOf(f.net->request(0)),
              (QJsonObject{{QStringLiteral("app_slug"), QStringLiteral("vono")},
                           {QStringLiteral("authorization_code"), QStringLiteral("apple-code")}}));
    // The stored slug is the configured one, since this reply carries none.
    EXPECT_EQ(f.stored()->appSlug, QStringLiteral("vono"));
    EXPECT_EQ(f.stored()->hqs, QStringLiteral("hqs_apple"));
    EXPECT_FALSE(f.stored()->refreshToken);

    // A second Apple sign-in gets a reply that has only ok and hqs.
    f.net->enqueue(json(200, {{QStringLiteral("ok"), true}, {QStringLiteral("hqs"), QStringLiteral("h")}}));
    const HarbentError unavailable = HarbentError::authorizationFailed(QStringLiteral("apple_authcode_unavailable"));
    EXPECT_EQ(awaitError(f.manager->signInWithApple(nullptr)), unavailable);
    EXPECT_EQ(f.manager->state(), State::failed(unavailable));
    // The failed attempt keeps the record from the first Apple sign-in.
    EXPECT_EQ(f.stored()->hqs, QStringLiteral("hqs_apple"));
}

TEST(HarbentAccountManagerFlows, ManagerGoneMidSignInStoresButCallsNoHandler)
{
    ManagerFixture f;
    // The driver will suspend inside authorize until released.
    f.driver->hold = true;
    f.net->enqueue(json(200, hqsBody()));
    HarbentAccount account;
    bool done = false;
    auto flow = [&]() -> QCoro::Task<> {
        account = co_await f.manager->signIn(nullptr);
        done = true;
    };
    // The flow runs up to the held authorize, and the signing-in state has already been delivered
    // by the time the call returns.
    auto running = flow();
    EXPECT_EQ(f.states.size(), 2);
    // The manager is destroyed while its sign-in is suspended.
    f.manager.reset();
    f.driver->release();
    vono_test::await(std::move(running));
    EXPECT_TRUE(done);
    EXPECT_EQ(account, NewAccount);
    EXPECT_EQ(f.stored()->hqs, QStringLiteral("hqs_new"));
    // The flow still finishes, returns and stores the account, but no handler is called once the
    // manager is gone.
    EXPECT_EQ(f.states.size(), 2); // no transition after the manager went
}

TEST(HarbentAccountManagerFlows, DPoPThroughTheManager)
{
    ManagerFixture f;
    // The key is loaded at its first use, not while the manager is made, and then kept.
    EXPECT_TRUE(f.keychain.calls().empty());
    const auto thumbprint = vono_test::await(f.manager->dpopThumbprint());
    ASSERT_TRUE(thumbprint);
    // 43 characters is the unpadded base64url length of a 32-byte digest.
    EXPECT_EQ(thumbprint->size(), 43);
    const std::size_t loadCalls = f.keychain.calls().size();
    const auto proof = vono_test::await(
        f.manager->generateDPoPProof(QUrl(QStringLiteral("https://a.test/x")), QStringLiteral("POST"), std::nullopt));
    ASSERT_TRUE(proof);
    // Two dots mean a three-part compact token.
    EXPECT_EQ(proof->count(u'.'), 2);
    // The proof reuses the key loaded for the thumbprint, so it makes no further keychain calls.
    EXPECT_EQ(f.keychain.calls().size(), loadCalls);
}

namespace {

// Turns the main loop until `done` holds, for at most a bounded number of turns.
template <typename Predicate>
bool turnUntil(Predicate done)
{
    // Stops after 1000 turns of up to 5 ms each, so a condition that never holds ends the wait
    // with false instead of hanging.
    for (int i = 0; i < 1000 && !done(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

} // namespace

TEST(HarbentAccountManagerFlows, HeldKeychainLeavesTheMainLoopTurning)
{
    // Restore: the read is held, the loop keeps turning, and the account arrives once released.
    {
        ManagerFixture f;
        f.store("2026-01-01T05:00:00Z");
        // The fake now parks every asynchronous keychain call until releaseAsyncCalls.
        f.keychain.holdAsyncCalls(true);
        std::optional<std::optional<HarbentAccount>> restored;
        const auto run = [&]() -> QCoro::Task<> { restored = co_await f.manager->restore(); };
        auto task = run();
        int turns = 0;
        // A zero-interval timer counts loop turns, so a blocked main loop would keep `turns` at
        // zero.
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++turns; });
        ticker.start(0);
        EXPECT_TRUE(turnUntil([&] { return turns >= 3; }));
        // The restore's read is the single parked call.
        EXPECT_EQ(f.keychain.heldAsyncCalls(), 1u);
        EXPECT_FALSE(restored);
        // No state change occurs while the read is held.
        EXPECT_EQ(f.states, QList<State>{State::signedOut()});

        f.keychain.releaseAsyncCalls();
        ASSERT_TRUE(turnUntil([&] { return restored.has_value(); }));
        EXPECT_EQ(*restored, StoredAccount);
        EXPECT_EQ(f.states, (QList<State>{State::signedOut(), State::signedIn(StoredAccount)}));
    }
    // Sign-out: held at the read and again at the deletion; the state follows the deletion.
    {
        ManagerFixture f;
        f.store("2026-01-01T05:00:00Z");
        f.keychain.holdAsyncCalls(true);
        bool done = false;
        const auto run = [&]() -> QCoro::Task<> {
            co_await f.manager->signOut();
            done = true;
        };
        auto task = run();
        // Sign-out is parked at its read, before any revocation request.
        EXPECT_EQ(f.keychain.heldAsyncCalls(), 1u);
        EXPECT_EQ(f.net->requestCount(), 0u);
        // The revocation's answer holds the keychain again, so the deletion waits too.
        f.net->setHandler([&](const platform::HttpRequest &) -> std::optional<platform::FakeNetSession::Result> {
            f.keychain.holdAsyncCalls(true);
            return json(200, {{QStringLiteral("ok"), true}});
        });
        f.keychain.releaseAsyncCalls();
        // Waits until the deletion is parked too, which the handler arranged by holding calls
        // again.
        ASSERT_TRUE(turnUntil([&] { return f.keychain.heldAsyncCalls() == 1u; }));
        // The record still exists, and the state hasn't changed, because the transition waits for
        // the deletion.
        EXPECT_TRUE(f.itemExists());
        EXPECT_FALSE(done);
        EXPECT_EQ(f.states, QList<State>{State::signedOut()});

        f.keychain.releaseAsyncCalls();
        ASSERT_TRUE(turnUntil([&] { return done; }));
        EXPECT_FALSE(f.itemExists());
        // Only after the deletion completes does the sign-out transition arrive.
        EXPECT_EQ(f.states, (QList<State>{State::signedOut(), State::signedOut()}));
    }
}

TEST(HarbentAccountManagerState, TransitionsFromAnotherThreadRunOnTheMainThread)
{
    ManagerFixture f;
    QThread *const mainThread = QThread::currentThread();
    QList<QThread *> handlerThreads;
    auto recorder = f.manager->onStateChange([&](const State &) { handlerThreads.append(QThread::currentThread()); });
    // Drops the call made at registration, so only the transition's thread is recorded.
    handlerThreads.clear();

    // With nothing stored, sign-out never suspends: the worker runs it to its end, waiting while
    // the main thread performs the transition.
    QEventLoop loop;
    // The worker starts sign-out and discards the task, which relies on sign-out running to its
    // end within the call.
    std::thread worker([&] {
        auto task = f.manager->signOut();
        // A queued quit stops the loop only after events posted earlier, including the
        // transition's work, have run.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    // The handler ran once, on the main thread, not on the worker.
    EXPECT_EQ(handlerThreads, QList<QThread *>{mainThread});
    EXPECT_EQ(f.states.size(), 2);
}
