// The browser sign-in end to end, with the built vono-host started directly as the second
// process (see BrowserSignInFixture.h).
#include "BrowserSignInFixture.h"

using namespace e2e;

TEST_F(BrowserSignInEndToEnd, SignInRestoreRefreshAndSignOut)
{
    service.setDefaultHeaders(Service::ExchangePath,
                              {{"Harbent-Deprecation", "endpoint; replacement=https://id.example.test/v2; reason=moving"}});
    const HarbentAccount expected{HarbentAccountID{service.accountId}, service.email, std::nullopt};

    // Sign-in: discovery, the browser, the hand-off from a second process, the code exchange.
    auto manager = launch();
    const HarbentAccount account = vono_test::await(manager->signIn(nullptr));
    EXPECT_EQ(account, expected); // providers stay none although the service sent some
    EXPECT_EQ(manager->state(), State::signedIn(expected));

    ASSERT_EQ(service.requestsTo(Service::DiscoveryPath).size(), 1u);
    const auto authorize = service.requestsTo(Service::AuthorizePath);
    ASSERT_EQ(authorize.size(), 1u);
    const QUrlQuery &query = authorize[0].query;
    const auto item = [&query](const char *name) { return query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded); };
    EXPECT_EQ(item("client_id"), u"vono-host");
    EXPECT_EQ(item("response_type"), u"code");
    EXPECT_EQ(item("redirect_uri"), u"vevezidu://auth/callback");
    EXPECT_EQ(item("scope"), u"openid email");
    EXPECT_EQ(item("code_challenge_method"), u"S256");
    EXPECT_FALSE(item("state").isEmpty());
    EXPECT_FALSE(item("nonce").isEmpty());
    EXPECT_EQ(item("harbent_app_slug"), slug);
    EXPECT_EQ(item("harbent_client_version"), u"1.5");
    EXPECT_EQ(item("harbent_lib_version"), HarbentAccountLibrary::libVersion);
    EXPECT_FALSE(query.hasQueryItem(QStringLiteral("client_secret")));

    ASSERT_EQ(browser->handedToScheme().size(), 1u);
    EXPECT_EQ(browser->handedToScheme()[0].scheme(), u"vevezidu");
    // The sign-in may finish before this process has reaped the handler.
    ASSERT_TRUE(waitUntil([this] { return !browser->handlerExitCodes().empty(); }));
    EXPECT_EQ(browser->handlerExitCodes(), std::vector<int>{0});
    EXPECT_TRUE(appUrls.isEmpty()); // the redirect went to the sign-in, not to the application

    // The service only answers a code with the verifier of its challenge: success proves both.
    const auto exchanges = service.requestsTo(Service::ExchangePath);
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].json().value(u"app_slug").toString(), slug);
    EXPECT_FALSE(exchanges[0].json().value(u"code_verifier").toString().isEmpty());

    const auto session = stored();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->account, expected);
    EXPECT_EQ(session->issuedAt, at("2026-01-01T00:00:00Z"));
    EXPECT_EQ(session->expiresAt, at("2026-01-01T01:00:00Z"));
    EXPECT_TRUE(service.liveSessions().contains(session->hqs));
    ASSERT_TRUE(waitUntil([&manager] { return manager->lastDeprecationNotice().has_value(); }));
    ASSERT_TRUE(manager->lastDeprecationNotice()->endpoint());
    EXPECT_EQ(manager->lastDeprecationNotice()->endpoint()->reason, QStringLiteral("moving"));
    manager.reset();

    // Next launch, still valid: restored from the keychain without a request.
    const std::size_t requestsBefore = service.requests().size();
    manager = launch();
    EXPECT_EQ(vono_test::await(manager->restore()), expected);
    EXPECT_EQ(manager->state(), State::signedIn(expected));
    EXPECT_EQ(service.requests().size(), requestsBefore);
    manager.reset();

    // Next launch at the expiry instant: refreshed with the stored refresh token.
    clock.setNow(platform::Clock::TimePoint(at("2026-01-01T01:00:00Z")));
    service.sessionExpiresAt = QStringLiteral("2026-01-01T03:00:00.000Z");
    manager = launch();
    EXPECT_EQ(vono_test::await(manager->restore()), expected);
    EXPECT_EQ(manager->state(), State::signedIn(expected));
    const auto refreshes = service.requestsTo(Service::RefreshPath);
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].json().value(u"refresh_token").toString(), session->refreshToken.value_or(QString()));
    const auto refreshed = stored();
    ASSERT_TRUE(refreshed);
    EXPECT_NE(refreshed->hqs, session->hqs);
    EXPECT_EQ(refreshed->issuedAt, at("2026-01-01T01:00:00Z"));
    EXPECT_EQ(refreshed->expiresAt, at("2026-01-01T03:00:00Z"));
    EXPECT_EQ(refreshed->appSlug, service.appSlug); // the refresh response's slug

    // The app-data token with the refreshed session as bearer.
    EXPECT_TRUE(vono_test::await(manager->getAppDataToken()).startsWith(u"adt-"));
    ASSERT_EQ(service.requestsTo(Service::AppDataTokenPath).size(), 1u);
    EXPECT_EQ(service.requestsTo(Service::AppDataTokenPath)[0].header("Authorization"), "Bearer " + refreshed->hqs.toUtf8());

    // Sign-out revokes the refreshed session (bearer, no body) and forgets it.
    vono_test::await(manager->signOut());
    const auto revokes = service.requestsTo(Service::RevokePath);
    ASSERT_EQ(revokes.size(), 1u);
    EXPECT_EQ(revokes[0].header("Authorization"), "Bearer " + refreshed->hqs.toUtf8());
    EXPECT_TRUE(revokes[0].body.isEmpty());
    EXPECT_FALSE(service.liveSessions().contains(refreshed->hqs));
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(manager->state(), State::signedOut());
}

TEST_F(BrowserSignInEndToEnd, CancelWhileWaitingAndANewerSignInReplacingAWaitingOne)
{
    auto manager = launch();
    browser->follows = false; // the user looks at the page and does nothing

    auto first = std::make_shared<Running>();
    runSignIn(manager->signIn(nullptr), first);
    ASSERT_TRUE(waitUntil([this] { return browser->opened().size() == 1; }));
    EXPECT_EQ(manager->state(), State::signingIn(true));
    webAuth->cancel();
    ASSERT_TRUE(waitUntil([&first] { return first->done; }));
    EXPECT_EQ(first->error, HarbentError::authorizationCancelled());
    EXPECT_EQ(manager->state(), State::failed(HarbentError::authorizationCancelled()));

    // A sign-in left waiting is replaced by the next one, which completes.
    auto abandoned = std::make_shared<Running>();
    runSignIn(manager->signIn(nullptr), abandoned);
    ASSERT_TRUE(waitUntil([this] { return browser->opened().size() == 2; }));
    browser->follows = true;
    auto second = std::make_shared<Running>();
    runSignIn(manager->signIn(nullptr), second);
    ASSERT_TRUE(waitUntil([&] { return abandoned->done && second->done; }));
    EXPECT_EQ(abandoned->error, HarbentError::authorizationCancelled());
    ASSERT_TRUE(second->account) << (second->error ? second->error->what() : "");
    EXPECT_EQ(manager->state(), State::signedIn(*second->account));
    EXPECT_EQ(service.requestsTo(Service::ExchangePath).size(), 1u);
    EXPECT_TRUE(stored());
}

TEST_F(BrowserSignInEndToEnd, FailuresEndInFailedStateAndOtherUrlsGoToTheApplication)
{
    auto manager = launch();

    // The authorization server refuses: its error, with its description, is the reason.
    service.queueAuthorizeRedirect(QUrlQuery(QStringLiteral("error=access_denied&error_description=Declined")));
    EXPECT_EQ(vono_test::await([&]() -> QCoro::Task<HarbentError> {
                  try {
                      co_await manager->signIn(nullptr);
                  } catch (const HarbentError &error) {
                      co_return error;
                  }
                  co_return HarbentError::notSignedIn();
              }()),
              HarbentError::authorizationFailed(QStringLiteral("access_denied: Declined")));

    // A redirect whose state is not the request's is dropped before any exchange, and the
    // sign-in it would have ended goes on waiting until its time limit.
    service.queueAuthorizeRedirect(QUrlQuery(QStringLiteral("code=forged&state=not-ours")));
    const std::size_t handledBefore = browser->handlerExitCodes().size();
    auto forged = std::make_shared<Running>();
    runSignIn(manager->signIn(nullptr), forged);
    ASSERT_TRUE(waitUntil([&] { return browser->handlerExitCodes().size() > handledBefore; }));
    // The handed-over URL reaches the session well within this.
    const QDeadlineTimer handOver(std::chrono::milliseconds(300));
    waitUntil([&handOver] { return handOver.hasExpired(); });
    EXPECT_FALSE(forged->done);
    clock.advance(platform::BrowserWebAuthenticationSession::DefaultTimeLimit);
    ASSERT_TRUE(waitUntil([&forged] { return forged->done; }));
    ASSERT_TRUE(forged->error);
    EXPECT_EQ(*forged->error, HarbentError::authorizationFailed(
                                  QStringLiteral("The sign-in was not finished within 10 minutes. Please try again.")));
    EXPECT_TRUE(service.requestsTo(Service::ExchangePath).empty());

    // The exchange answers 401: the sign-in fails with sessionExpired and stores nothing.
    service.queueReply(Service::ExchangePath, {401, R"({"error":"expired"})", {}});
    try {
        vono_test::await(manager->signIn(nullptr));
        ADD_FAILURE() << "signed in despite a 401";
    } catch (const HarbentError &error) {
        EXPECT_EQ(error, HarbentError::sessionExpired());
    }
    EXPECT_EQ(manager->state(), State::failed(HarbentError::sessionExpired()));
    EXPECT_EQ(stored(), std::nullopt);

    // A reply below the service's minimum client version: requiresUpgrade, and the policy recorded.
    service.queueReply(Service::ExchangePath,
                       {200, R"({"ok":true})", {{"Harbent-Deprecation", "client; min-version=9.0; reason=too old"}}});
    try {
        vono_test::await(manager->signIn(nullptr));
        ADD_FAILURE() << "signed in below the minimum version";
    } catch (const HarbentError &error) {
        EXPECT_EQ(error, HarbentError::requiresUpgrade(QStringLiteral("9.0")));
    }
    ASSERT_TRUE(waitUntil([&manager] { return manager->libVersionPolicy().has_value(); }));
    EXPECT_EQ(manager->libVersionPolicy()->minVersion, QStringLiteral("9.0"));

    // A link opened with the application while no sign-in waits reaches the application.
    EXPECT_TRUE(vono_test::await(browser->runSchemeHandler(QUrl(QStringLiteral("vevezidu://auth/callback?code=late")))));
    ASSERT_TRUE(waitUntil([this] { return !appUrls.isEmpty(); }));
    EXPECT_EQ(appUrls, QList<QUrl>{QUrl(QStringLiteral("vevezidu://auth/callback?code=late"))});
}

// A provider whose discovery says it names itself in every authorization response, and whose
// redirect then names nobody: the response is refused before any exchange (RFC 9207).
TEST_F(BrowserSignInEndToEnd, AProviderThatSaysItSendsTheIssuerAndOmitsItIsRefused)
{
    service.discoveryExtras.insert(QStringLiteral("authorization_response_iss_parameter_supported"), true);
    auto manager = launch();
    try {
        vono_test::await(manager->signIn(nullptr));
        ADD_FAILURE() << "signed in with a response that names no issuer";
    } catch (const HarbentError &error) {
        EXPECT_TRUE(error.errorDescription().contains(u"names no issuer")) << qPrintable(error.errorDescription());
    }
    EXPECT_TRUE(service.requestsTo(Service::ExchangePath).empty());
    EXPECT_EQ(stored(), std::nullopt);

    // The same provider with the issuer in its redirect signs in.
    QUrlQuery named;
    named.addQueryItem(QStringLiteral("iss"), service.origin().toString());
    named.addQueryItem(QStringLiteral("code"), QStringLiteral("unused"));
    service.queueAuthorizeRedirect(named);
    try {
        vono_test::await(manager->signIn(nullptr));
    } catch (const HarbentError &error) {
        // The scripted code is no code the service issued: the exchange, not the issuer, refuses it.
        EXPECT_FALSE(error.errorDescription().contains(u"issuer")) << qPrintable(error.errorDescription());
    }
    EXPECT_EQ(service.requestsTo(Service::ExchangePath).size(), 1u);
}

// Sign in with Apple on a fake controller (there is none on Linux), with the Apple code
// exchange over the real client and the session stored in the real keychain.
TEST_F(BrowserSignInEndToEnd, SignInWithAppleOverTheRealClient)
{
    auto manager = launch();
    auto running = std::make_shared<Running>();
    runSignIn(manager->signInWithApple(nullptr), running);
    ASSERT_EQ(appleControllers.made().size(), 1u);
    ASSERT_TRUE(appleControllers.made()[0]->complete(
        {platform::AppleIdCredential{QStringLiteral("apple-user"), QByteArray("apple-code"), QByteArray("id-token"),
                                     std::nullopt, std::nullopt}}));
    ASSERT_TRUE(waitUntil([&running] { return running->done; }));
    ASSERT_TRUE(running->account) << (running->error ? running->error->what() : "");
    EXPECT_EQ(manager->state(), State::signedIn(*running->account));
    const auto exchanges = service.requestsTo(Service::AppleAuthcodePath);
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].json().value(u"authorization_code").toString(), u"apple-code");
    EXPECT_EQ(exchanges[0].json().value(u"identity_token").toString(), u"id-token");
    const auto session = stored();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->appSlug, slug); // the configuration's slug, not the service's
}
