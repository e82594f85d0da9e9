// Sign in with Apple over a fake authorization controller, and the manager's Apple flow on it.
#include "support/Await.h"
#include "HarbentAccount/HarbentAccountManager.h"
#include "HarbentAccount/KeychainStorage.h"
#include "HarbentAccount/PlatformSignInWithAppleDriver.h"
#include "HarbentAccount/StoredSession.h"
#include "HarbentTestSupport.h"
#include "Platform/Clock/FakeClock.h"
#include "Platform/Crypto/FakeRandomSource.h"
#include "Platform/Keychain/FakeKeychain.h"
#include "Platform/OAuth/FakeAuthorizationController.h"
#include "Platform/OAuth/UnavailableAuthorizationController.h"

#include <QCoreApplication>

using namespace harbent;
using namespace harbent_test;
using platform::AppleIdCredential;
using platform::Authorization;
using platform::PersonName;
using Apple = SignInWithAppleDriver::AppleAuthorization;
using State = HarbentAccountManager::State;

namespace {

// Records how a driver task ended. done is set only after the result or error has been stored, so
// settle can wait on it. It is held by shared_ptr so both the coroutine and the test keep it
// alive.
struct Running {
    std::optional<Apple> result;
    std::optional<HarbentError> error;
    bool done = false;
};

// Starts the task right away and stops at its first suspension. Only HarbentError is caught before
// done is set.
QCoro::Task<> run(QCoro::Task<Apple> task, std::shared_ptr<Running> out)
{
    try {
        out->result = co_await task;
    } catch (const HarbentError &error) {
        out->error = error;
    }
    out->done = true;
}

// Pumps events with no limit until run has finished. Call it only after the controller has been
// told to complete or fail.
void settle(const std::shared_ptr<Running> &running)
{
    while (!running->done)
        QCoreApplication::processEvents();
}

// A credential with every optional member present. The cases below reset or replace one member at
// a time.
AppleIdCredential fullCredential()
{
    return AppleIdCredential{QStringLiteral("user-1"), QByteArray("apple-code"), QByteArray("id.token"),
                             PersonName{QStringLiteral("Ada"), QStringLiteral("Lovelace")}, QStringLiteral("ada@example.test")};
}

} // namespace

TEST(PlatformSignInWithAppleDriver, AsksForNameAndEmailAndReadsTheCredential)
{
    struct Case {
        const char *name;
        Authorization authorization;
        std::variant<Apple, HarbentError> expected;
    };
    // Each variant differs from the full credential in exactly one member.
    AppleIdCredential noName = fullCredential();
    noName.fullName.reset();
    AppleIdCredential noToken = fullCredential();
    noToken.identityToken.reset();
    AppleIdCredential badToken = fullCredential();
    // An identity token that is not UTF-8 is treated like a missing one: the result has no token,
    // and the sign-in still succeeds.
    badToken.identityToken = QByteArray("\xff\xfe", 2);
    AppleIdCredential noCode = fullCredential();
    noCode.authorizationCode.reset();
    AppleIdCredential badCode = fullCredential();
    // An authorization code that is not UTF-8 fails the same way as a missing one, with
    // siwa_missing_authcode. The code is required, while the token is optional.
    badCode.authorizationCode = QByteArray("\xc3\x28", 2);
    const auto failed = [](const char *reason) { return HarbentError::authorizationFailed(QString::fromLatin1(reason)); };
    // A missing full name leaves both name parts empty and keeps everything else. A password
    // credential is the wrong kind of credential and fails with siwa_missing_credential.
    const Case cases[] = {
        {"full", {fullCredential()},
         Apple{QStringLiteral("apple-code"), QStringLiteral("id.token"), QStringLiteral("user-1"), QStringLiteral("Ada"),
               QStringLiteral("Lovelace"), QStringLiteral("ada@example.test")}},
        {"no full name", {noName},
         Apple{QStringLiteral("apple-code"), QStringLiteral("id.token"), QStringLiteral("user-1"), std::nullopt, std::nullopt,
               QStringLiteral("ada@example.test")}},
        {"no identity token", {noToken},
         Apple{QStringLiteral("apple-code"), std::nullopt, QStringLiteral("user-1"), QStringLiteral("Ada"),
               QStringLiteral("Lovelace"), QStringLiteral("ada@example.test")}},
        {"identity token not UTF-8", {badToken},
         Apple{QStringLiteral("apple-code"), std::nullopt, QStringLiteral("user-1"), QStringLiteral("Ada"),
               QStringLiteral("Lovelace"), QStringLiteral("ada@example.test")}},
        {"password credential", {platform::PasswordCredential{QStringLiteral("u"), QStringLiteral("p")}},
         failed("siwa_missing_credential")},
        {"no code", {noCode}, failed("siwa_missing_authcode")},
        {"code not UTF-8", {badCode}, failed("siwa_missing_authcode")},
    };
    for (const Case &c : cases) {
        // A fresh factory and driver per case, so made() holds only this case's controller.
        platform::FakeAuthorizationControllerFactory controllers;
        PlatformSignInWithAppleDriver driver(testConfig(nullptr), controllers.factory());
        auto running = std::make_shared<Running>();
        // authorize creates one controller and performs it before the first suspension. That is
        // why the checks below pass before the controller has reported anything.
        run(driver.authorize(nullptr), running);
        ASSERT_EQ(controllers.made().size(), 1u) << c.name;
        platform::FakeAuthorizationController &controller = *controllers.made()[0];
        EXPECT_EQ(controller.performCount(), 1) << c.name;
        // Exactly one request is expected, asking for the full name and email scopes.
        const platform::AppleIdRequest nameAndEmail{{platform::AppleIdScope::fullName, platform::AppleIdScope::email}};
        EXPECT_EQ(controller.requests(), QList<platform::AppleIdRequest>{nameAndEmail});
        // The driver is still waiting for the controller's report.
        EXPECT_FALSE(running->done) << c.name;
        // complete is expected to return true while the flow is still waiting for a report.
        EXPECT_TRUE(controller.complete(c.authorization)) << c.name;
        settle(running);
        // Success rows compare the whole parsed result; failure rows compare the error.
        if (const auto *apple = std::get_if<Apple>(&c.expected)) {
            EXPECT_EQ(running->result, *apple) << c.name;
        } else {
            EXPECT_EQ(running->error, std::get<HarbentError>(c.expected)) << c.name;
        }
    }
}

TEST(PlatformSignInWithAppleDriver, ErrorsByCodeAndOnlyTheFirstReportCounts)
{
    struct Case {
        platform::Error error;
        HarbentError expected;
    };
    // The code alone decides a cancel: 1001 maps to authorizationCancelled even in another domain.
    // Other codes fail with the error's description as the reason.
    const Case cases[] = {
        {{QStringLiteral("AuthorizationError"), 1001, QStringLiteral("The user canceled.")}, HarbentError::authorizationCancelled()},
        {{QStringLiteral("SomeOtherDomain"), 1001, QStringLiteral("x")}, HarbentError::authorizationCancelled()},
        {{QStringLiteral("AuthorizationError"), 1000, QStringLiteral("Unknown.")},
         HarbentError::authorizationFailed(QStringLiteral("Unknown."))},
        {{QStringLiteral("AuthorizationError"), 1003, QStringLiteral("Not handled.")},
         HarbentError::authorizationFailed(QStringLiteral("Not handled."))},
    };
    for (const Case &c : cases) {
        platform::FakeAuthorizationControllerFactory controllers;
        PlatformSignInWithAppleDriver driver(testConfig(nullptr), controllers.factory());
        auto running = std::make_shared<Running>();
        run(driver.authorize(nullptr), running);
        // fail is expected to return true because the flow is still waiting for its first report.
        EXPECT_TRUE(controllers.made()[0]->fail(c.error));
        settle(running);
        EXPECT_EQ(running->error, c.expected) << qPrintable(c.error.description);
    }

    // After the first report the delegate lets go of itself: a second report reaches nobody
    // and changes nothing, before or after the driver resumed.
    platform::FakeAuthorizationControllerFactory controllers;
    PlatformSignInWithAppleDriver driver(testConfig(nullptr), controllers.factory());
    auto running = std::make_shared<Running>();
    run(driver.authorize(nullptr), running);
    platform::FakeAuthorizationController &controller = *controllers.made()[0];
    EXPECT_TRUE(controller.complete({fullCredential()}));
    // The late cancel is refused, so the outcome still comes from the completion.
    EXPECT_FALSE(controller.fail({QStringLiteral("AuthorizationError"), 1001, QStringLiteral("late")}));
    EXPECT_EQ(controller.anchor(), std::nullopt); // the provider went with the delegate
    settle(running);
    ASSERT_TRUE(running->result);
    EXPECT_EQ(running->result->userIdentifier, u"user-1");
}

TEST(PlatformSignInWithAppleDriver, AnAnchorThatIsNoWindowLeavesTheWindowToTheController)
{
    // A plain QObject is not a window, so the driver does not hand it to the controller as a
    // window.
    QObject notAWindow;
    platform::FakeAuthorizationControllerFactory controllers;
    PlatformSignInWithAppleDriver driver(testConfig(nullptr), controllers.factory());
    auto running = std::make_shared<Running>();
    run(driver.authorize(&notAWindow), running);
    const auto presented = controllers.made()[0]->anchor();
    ASSERT_TRUE(presented); // the provider is alive while the flow runs
    // The provider exists but wraps no window, which leaves the choice of window to the
    // controller.
    EXPECT_EQ(presented->data(), nullptr);
    // The flow is ended here so settle can return.
    controllers.made()[0]->fail({QStringLiteral("AuthorizationError"), 1001, QStringLiteral("done")});
    settle(running);
}

TEST(PlatformSignInWithAppleDriver, ManagerAppleFlowOnTheDriver)
{
    auto net = std::make_shared<platform::FakeNetSession>();
    platform::FakeKeychain keychain;
    platform::FakeClock clock;
    platform::FakeRandomSource random;
    platform::FakeAuthorizationControllerFactory controllers;
    platform::AuthorizationControllerFactory factory = controllers.factory();
    const HarbentConfig config = testConfig(net);
    // The OAuth driver slot is null, and the factory builds a new driver for the Apple flow. Each
    // sign-in in this test gets a new controller, at index 0 and then 1.
    HarbentAccountManager manager(config, {keychain, clock, random, nullptr, [&] {
                                               return std::make_unique<PlatformSignInWithAppleDriver>(config, factory);
                                           }});
    // A second storage with the same slug reads the item the manager wrote.
    KeychainStorage storage(keychain, config.appSlug, std::nullopt);

    // The backend reply is queued before sign-in, so the exchange that follows the controller's
    // completion is answered straight away.
    net->enqueue(json(200, hqsBody()));
    auto signIn = manager.signInWithApple(nullptr);
    ASSERT_EQ(controllers.made().size(), 1u);
    // signingIn(true) is the expected state while the controller is open.
    EXPECT_EQ(manager.state(), State::signingIn(true));
    controllers.made()[0]->complete({fullCredential()});
    const HarbentAccount account = vono_test::await(std::move(signIn));
    // The account comes from the server reply's id and email, not from the credential's name and
    // email. The third member stays empty.
    EXPECT_EQ(account, (HarbentAccount{HarbentAccountID{QStringLiteral("ha_new")}, QStringLiteral("new@example.test"), std::nullopt}));
    EXPECT_EQ(manager.state(), State::signedIn(account));
    const QJsonObject body = bodyOf(net->request(0));
    // The code and the identity token are sent to the backend as strings in the JSON body.
    EXPECT_EQ(net->request(0).url.path(), u"/api/integrations/apple/authcode");
    EXPECT_EQ(body.value(u"authorization_code").toString(), u"apple-code");
    EXPECT_EQ(body.value(u"identity_token").toString(), u"id.token");
    // The stored session carries the configured slug, vono, not the app_slug vono-from-server from
    // the server reply.
    EXPECT_EQ(vono_test::await(storage.getJSONAsync<StoredSession>(KeychainStorage::Keys::session))->appSlug, config.appSlug);

    // Cancelled: no request, failed(authorizationCancelled).
    auto cancelled = manager.signInWithApple(nullptr);
    controllers.made()[1]->fail({QStringLiteral("AuthorizationError"), 1001, QStringLiteral("The user canceled.")});
    EXPECT_EQ(awaitError(std::move(cancelled)), HarbentError::authorizationCancelled());
    EXPECT_EQ(manager.state(), State::failed(HarbentError::authorizationCancelled()));
    // The count is still one because the cancelled flow sent no request.
    EXPECT_EQ(net->requestCount(), 1u);
}

TEST(PlatformSignInWithAppleDriver, LinuxHasNoSignInWithAppleAndSaysSo)
{
    auto net = std::make_shared<platform::FakeNetSession>();
    platform::FakeKeychain keychain;
    platform::FakeClock clock;
    platform::FakeRandomSource random;
    const HarbentConfig config = testConfig(net);
    // The factory captures the config by value and builds the driver over the unavailable
    // controller.
    HarbentAccountManager manager(config, {keychain, clock, random, nullptr, [config] {
                                               return std::make_unique<PlatformSignInWithAppleDriver>(
                                                   config, platform::UnavailableAuthorizationController::factory());
                                           }});
    // The result is a failure with a readable reason, not a cancel. The state becomes failed with
    // that error, and no request is made.
    const HarbentError error = awaitError(manager.signInWithApple(nullptr));
    EXPECT_EQ(error, HarbentError::authorizationFailed(QStringLiteral("Sign in with Apple is not available on this system.")));
    EXPECT_EQ(manager.state(), State::failed(error));
    EXPECT_EQ(net->requestCount(), 0u);
}
