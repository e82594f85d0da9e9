// The browser sign-in driver over a scripted OAuth client, and through the manager.
#include "HarbentAccount/HarbentAccountManager.h"
#include "HarbentAccount/KeychainStorage.h"
#include "HarbentAccount/PlatformOAuthDriver.h"
#include "HarbentTestSupport.h"
#include "Platform/Clock/FakeClock.h"
#include "Platform/Crypto/FakeRandomSource.h"
#include "Platform/Keychain/FakeKeychain.h"
#include "Platform/OAuth/FakeOAuthClient.h"
#include "Platform/OAuth/FakeWebAuthenticationSession.h"
#include "Platform/OAuth/OAuthError.h"
#include "Platform/OAuth/OidcOAuthClient.h"

#include <QCoreApplication>
#include <QUrlQuery>

using namespace harbent;
using namespace harbent_test;
using platform::Error;
using platform::FakeOAuthClient;
using platform::OAuthAuthorizationResponse;
using State = HarbentAccountManager::State;

namespace {

// Builds an error in the OAuth client's own domain with the given code. The cases below use it for
// state mismatch, network failure and request-building failure.
Error general(int code, const char *description)
{
    return platform::oauthError(code, QString::fromLatin1(description));
}

// The state defaults to st. The first test passes the request's own state instead, and the third
// member is left default-constructed.
OAuthAuthorizationResponse responseWith(std::optional<QString> code, std::optional<QString> state = QStringLiteral("st"))
{
    return OAuthAuthorizationResponse{std::move(code), std::move(state), {}};
}

// Each test or case builds a fresh fixture, so presented requests, anchors and callbacks from one
// case never show up in the next. The driver gets a config with no network session because every
// OAuth call goes to the scripted client.
struct DriverFixture {
    std::shared_ptr<FakeOAuthClient> client = std::make_shared<FakeOAuthClient>();
    PlatformOAuthDriver driver{testConfig(nullptr), client};
};

} // namespace

TEST(PlatformOAuthDriver, PresentsARequestForTheConfigurationAndReturnsCodeAndVerifier)
{
    DriverFixture f;
    // The fake answers presentation by echoing the request's own state with a fixed code, so the
    // response matches what was sent.
    f.client->onPresent = [](const platform::OAuthAuthorizationRequest &request) {
        return FakeOAuthClient::AuthorizationOutcome{responseWith(QStringLiteral("the-code"), request.state), std::nullopt};
    };
    QObject window;
    // A plain QObject serves as the anchor. A check below confirms the client receives this same
    // pointer.
    const OAuthAuthorizationResult result = vono_test::await(f.driver.authorize(&window));

    // Discovery is asked once, of the configured authority URL, before anything is presented.
    EXPECT_EQ(f.client->issuers(), std::vector<QUrl>{testConfig(nullptr).authorityURL});
    ASSERT_EQ(f.client->presented().size(), 1u);
    const platform::OAuthAuthorizationRequest request = f.client->presented()[0];
    EXPECT_EQ(f.client->anchors()[0], &window);
    // The driver generates the verifier and state, so the expected result can only be built by
    // reading them back from the presented request.
    EXPECT_EQ(result, (OAuthAuthorizationResult{QStringLiteral("the-code"), request.codeVerifier, request.state}));

    // Values are read fully decoded, so the redirect URI is compared without percent-escapes and
    // the scope as space-separated words.
    const QUrlQuery query(request.url());
    const auto item = [&query](const char *name) { return query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded); };
    EXPECT_EQ(item("client_id"), u"vono-client");
    EXPECT_EQ(item("scope"), u"openid email");
    EXPECT_EQ(item("redirect_uri"), u"vevezidu://auth/callback");
    EXPECT_EQ(item("response_type"), u"code");
    EXPECT_EQ(item("code_challenge_method"), u"S256");
    // The challenge must be the S256 transform of the same verifier the result returns, which ties
    // what the browser is shown to what is later exchanged.
    EXPECT_EQ(item("code_challenge"), platform::OAuthAuthorizationRequest::s256CodeChallenge(request.codeVerifier));
    EXPECT_FALSE(item("state").isEmpty());
    EXPECT_FALSE(item("nonce").isEmpty());
    // The three harbent_ items come from the config's app slug, client version and library
    // version.
    EXPECT_EQ(item("harbent_app_slug"), u"vono");
    EXPECT_EQ(item("harbent_client_version"), u"1.5");
    EXPECT_EQ(item("harbent_lib_version"), u"0.1.0");
    EXPECT_FALSE(query.hasQueryItem(QStringLiteral("client_secret")));

    // Another sign-in, another state and verifier.
    vono_test::await(f.driver.authorize(nullptr));
    // The second call passes a null anchor. The fake records presentations in order, so index 1
    // belongs to that call.
    ASSERT_EQ(f.client->presented().size(), 2u);
    EXPECT_NE(f.client->presented()[1].state, request.state);
    EXPECT_NE(f.client->presented()[1].codeVerifier, request.codeVerifier);
}

TEST(PlatformOAuthDriver, OutcomesMapToHarbentErrors)
{
    using Outcome = FakeOAuthClient::AuthorizationOutcome;
    const QString mismatch = QStringLiteral("The state of the authorization response does not match the request.");
    struct Case {
        const char *name;
        Outcome outcome;
        HarbentError expected;
    };
    // Each outcome pairs an optional response with an optional error. A user cancel maps to
    // authorizationCancelled, and every other row maps to authorizationFailed. A server error
    // reply becomes "error: description". When an error and a response arrive together, the error
    // wins. No code at all, with or without a response, gives empty_response. The foreign-domain
    // row expects a plain failure carrying its description.
    const Case cases[] = {
        {"user closed the flow", {std::nullopt, platform::userCanceledError()}, HarbentError::authorizationCancelled()},
        {"-3 of another domain", {std::nullopt, Error{QStringLiteral("Other"), -3, QStringLiteral("other")}},
         HarbentError::authorizationFailed(QStringLiteral("other"))},
        {"server error reply", {std::nullopt, platform::oauthAuthorizationError(QStringLiteral("access_denied"), QStringLiteral("No"))},
         HarbentError::authorizationFailed(QStringLiteral("access_denied: No"))},
        {"state mismatch", {std::nullopt, general(platform::oauth_error::StateMismatch, qPrintable(mismatch))},
         HarbentError::authorizationFailed(mismatch)},
        {"error and response", {responseWith(QStringLiteral("code")), general(platform::oauth_error::NetworkError, "boom")},
         HarbentError::authorizationFailed(QStringLiteral("boom"))},
        {"response without code", {responseWith(std::nullopt), std::nullopt},
         HarbentError::authorizationFailed(QStringLiteral("empty_response"))},
        {"neither", {std::nullopt, std::nullopt}, HarbentError::authorizationFailed(QStringLiteral("empty_response"))},
    };
    for (const Case &c : cases) {
        DriverFixture f;
        // The lambda captures the case by reference, which works because the cases array outlives
        // each fixture built inside the loop.
        f.client->onPresent = [&c](const platform::OAuthAuthorizationRequest &) { return c.outcome; };
        // The case name is streamed into the failure message so a failing row can be identified.
        EXPECT_EQ(awaitError(f.driver.authorize(nullptr)), c.expected) << c.name;
    }
}

TEST(PlatformOAuthDriver, DiscoveryAndRequestFailures)
{
    using Discovery = FakeOAuthClient::DiscoveryOutcome;
    // This offline error is built in the OAuth client's domain, not through offline() in the
    // support header. Its description becomes the failure reason.
    const Error offline = general(platform::oauth_error::NetworkError,
                                  "Network error: The Internet connection appears to be offline.");
    struct Case {
        const char *name;
        Discovery discovery;
        HarbentError expected;
    };
    // A discovery outcome pairs an optional configuration with an optional error. An error wins
    // even when a configuration is also given, and neither one yields discovery_empty.
    const Case cases[] = {
        // Not networkUnavailable: to the caller this is a failed sign-in.
        {"offline", {std::nullopt, offline}, HarbentError::authorizationFailed(offline.description)},
        {"both", {FakeOAuthClient::exampleConfiguration(), offline}, HarbentError::authorizationFailed(offline.description)},
        {"neither", {std::nullopt, std::nullopt}, HarbentError::authorizationFailed(QStringLiteral("discovery_empty"))},
    };
    for (const Case &c : cases) {
        DriverFixture f;
        f.client->discovery = c.discovery;
        // Each row is checked through discoverConfiguration and again through authorize. A failed
        // discovery must stop authorize before anything is presented.
        EXPECT_EQ(awaitError(f.driver.discoverConfiguration()), c.expected) << c.name;
        EXPECT_EQ(awaitError(f.driver.authorize(nullptr)), c.expected) << c.name;
        EXPECT_TRUE(f.client->presented().empty()) << c.name;
    }

    DriverFixture f;
    // Building the request can fail by itself after discovery has succeeded. Its description
    // passes through, and again nothing is presented.
    f.client->requestFailure = general(platform::oauth_error::InvalidRequest, "No secure random numbers for the request.");
    EXPECT_EQ(awaitError(f.driver.authorize(nullptr)),
              HarbentError::authorizationFailed(QStringLiteral("No secure random numbers for the request.")));
    EXPECT_TRUE(f.client->presented().empty());
}

TEST(PlatformOAuthDriver, LateAndRepeatedCallbacksResumeOnce)
{
    DriverFixture f;
    f.client->discovery.reset(); // the test answers
    // The outcome goes into optionals so the loop below can pump events until one of them is set.
    std::optional<OAuthAuthorizationResult> result;
    std::optional<HarbentError> error;
    // The coroutine starts at once and suspends waiting for discovery, which is why a discovery
    // callback is already recorded on the next line. It holds references to the fixture and both
    // optionals, all of which outlive it here.
    [](PlatformOAuthDriver &driver, auto *out, auto *failure) -> QCoro::Task<> {
        try {
            *out = co_await driver.authorize(nullptr);
        } catch (const HarbentError &e) {
            *failure = e;
        }
    }(f.driver, &result, &error);

    ASSERT_EQ(f.client->discoveryCallbacks().size(), 1u);
    // The first answer resumes the driver. The later error must be ignored: it must neither resume
    // the driver a second time nor replace the outcome.
    f.client->discoveryCallbacks()[0](FakeOAuthClient::exampleConfiguration(), std::nullopt);
    f.client->discoveryCallbacks()[0](std::nullopt, general(-10, "late")); // dropped
    // The authorization callback appears only after the resumed driver goes on to present the
    // request, so events are pumped until it shows up.
    while (f.client->authorizationCallbacks().empty())
        QCoreApplication::processEvents();
    const auto &answer = f.client->authorizationCallbacks()[0];
    // The same rule applies to the authorization step: the first answer, a code, decides the
    // outcome and the cancel after it is dropped.
    answer(responseWith(QStringLiteral("first")), std::nullopt);
    answer(std::nullopt, platform::userCanceledError()); // dropped
    while (!result && !error)
        QCoreApplication::processEvents();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->authorizationCode, u"first");
}

// The manager over the real OAuth client: the redirect read, the state checked, the code
// and verifier exchanged; and the cancel path.
TEST(PlatformOAuthDriver, ManagerSignInOverTheOAuthClient)
{
    auto net = std::make_shared<platform::FakeNetSession>();
    auto session = std::make_shared<platform::FakeWebAuthenticationSession>();
    platform::FakeKeychain keychain;
    platform::FakeClock clock;
    platform::FakeRandomSource random;
    // This is the real OIDC client, over a fake network, a fake browser session and a fake random
    // source, so discovery and the exchange travel over the fake network.
    auto client = std::make_shared<platform::OidcOAuthClient>(net, session, random);
    const HarbentConfig config = testConfig(net);
    // The fourth dependency is this driver. The last slot, a factory for the other sign-in driver,
    // is null because that flow never runs here.
    HarbentAccountManager manager(config, {keychain, clock, random, std::make_shared<PlatformOAuthDriver>(config, client), nullptr});
    // A minimal discovery document whose issuer equals the config's authority URL.
    const QByteArray discovery = R"({"issuer":"https://auth.example.test","authorization_endpoint":"https://auth.example.test/a",
                                     "token_endpoint":"https://auth.example.test/t"})";

    // Whatever the page redirects to is answered by `redirect`, given the request's state.
    const auto signIn = [&](const std::function<platform::Expected<QUrl, Error>(const QString &state)> &redirect) {
        // Each sign-in discovers again, so each needs its own queued discovery reply; the request
        // count at the end depends on this.
        net->enqueue(platform::HttpResponse{200, {}, discovery});
        auto task = manager.signIn(nullptr);
        // Events are pumped for at most 100 turns, so a sign-in that never reaches the browser
        // fails the next expectation instead of hanging.
        for (int turn = 0; turn < 100 && !session->isWaiting(); ++turn)
            QCoreApplication::processEvents();
        EXPECT_TRUE(session->isWaiting());
        const QUrlQuery query(session->started().back().url);
        // The state is read from the URL the browser was started with, so each caller can answer
        // with the matching state or a forged one.
        session->finish(redirect(query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded)));
        return task;
    };

    // Only the exchange path gets an answer here, a complete session body. Any other path returns
    // nothing from this handler.
    net->setHandler([](const platform::HttpRequest &request) -> std::optional<platform::FakeNetSession::Result> {
        if (request.url.path() == u"/api/app-sessions/exchange")
            return json(200, hqsBody());
        return std::nullopt;
    });
    const HarbentAccount account = vono_test::await(signIn([](const QString &state) {
        QUrl url(QStringLiteral("vevezidu://auth/callback"));
        url.setQuery(QUrlQuery{{QStringLiteral("code"), QStringLiteral("the-code")}, {QStringLiteral("state"), state}});
        return url;
    }));
    EXPECT_EQ(account.emailPrimary, u"new@example.test");
    // The exchange is the last request sent.
    const platform::HttpRequest &exchange = net->request(net->requestCount() - 1);
    EXPECT_EQ(exchange.url.path(), u"/api/app-sessions/exchange");
    EXPECT_EQ(bodyOf(exchange).value(u"code").toString(), u"the-code");
    const QUrlQuery presented(session->started().back().url);
    // Hashing the verifier sent in the exchange must give the challenge the browser was shown,
    // which proves one PKCE pair served both steps.
    EXPECT_EQ(platform::OAuthAuthorizationRequest::s256CodeChallenge(bodyOf(exchange).value(u"code_verifier").toString()),
              presented.queryItemValue(QStringLiteral("code_challenge")));

    // The count is taken before the two failing sign-ins, so the final check sees only the
    // requests they sent.
    const std::size_t sent = net->requestCount();
    // A redirect whose state differs from the request's must fail as authorizationFailed.
    EXPECT_EQ(awaitError(signIn([](const QString &) { return QUrl(QStringLiteral("vevezidu://auth/callback?code=x&state=forged")); }))
                  .kind(),
              HarbentError::Kind::authorizationFailed);
    // Closing the browser session arrives as an error in the web-authentication domain. It maps to
    // a cancel, and the manager's state becomes failed with that same error.
    EXPECT_EQ(awaitError(signIn([](const QString &) {
                  return platform::Unexpected{Error{QString::fromLatin1(platform::WebAuthenticationSessionErrorDomain),
                                                    platform::web_auth_error::CanceledLogin, QStringLiteral("closed")}};
              })),
              HarbentError::authorizationCancelled());
    EXPECT_EQ(manager.state(), State::failed(HarbentError::authorizationCancelled()));
    EXPECT_EQ(net->requestCount(), sent + 2); // the two discoveries; no exchange
}
