// The OAuth client over a scripted HTTP session and a fake web-authentication session.
#include "Platform/Crypto/FakeRandomSource.h"
#include "Platform/Net/FakeNetSession.h"
#include "Platform/OAuth/FakeOAuthClient.h"
#include "Platform/OAuth/FakeWebAuthenticationSession.h"
#include "Platform/OAuth/OAuthError.h"
#include "Platform/OAuth/OidcOAuthClient.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

using namespace platform;

namespace {

struct Outcome {
    int calls = 0;
    std::optional<OAuthServiceConfiguration> configuration;
    std::optional<OAuthAuthorizationResponse> response;
    std::optional<Error> error;
};

struct ClientFixture {
    std::shared_ptr<FakeNetSession> net = std::make_shared<FakeNetSession>();
    std::shared_ptr<FakeWebAuthenticationSession> session = std::make_shared<FakeWebAuthenticationSession>();
    FakeRandomSource random;
    OidcOAuthClient client{net, session, random};

    Outcome discover(const QString &issuer)
    {
        Outcome outcome;
        client.discoverConfiguration(QUrl(issuer), [&outcome](auto configuration, auto error) {
            ++outcome.calls;
            outcome.configuration = std::move(configuration);
            outcome.error = std::move(error);
        });
        return outcome;
    }

    OAuthAuthorizationRequest request()
    {
        return client
            .authorizationRequest(FakeOAuthClient::exampleConfiguration(), QStringLiteral("client"),
                                  {QStringLiteral("openid")}, QUrl(QStringLiteral("vevezidu://auth/callback")),
                                  QStringLiteral("code"), {})
            .value();
    }

    // Presents, lets the session end as `finish` says, and returns what the client called back.
    Outcome present(const OAuthAuthorizationRequest &request,
                    const std::function<void(FakeWebAuthenticationSession &)> &finish)
    {
        Outcome outcome;
        client.present(request, nullptr, [&outcome](auto response, auto error) {
            ++outcome.calls;
            outcome.response = std::move(response);
            outcome.error = std::move(error);
        });
        finish(*session);
        while (outcome.calls == 0)
            QCoreApplication::processEvents();
        return outcome;
    }
};

HttpResponse document(int status, const QByteArray &body)
{
    return HttpResponse{status, {}, body};
}

} // namespace

TEST(OidcOAuthClient, DiscoveryFetchesTheWellKnownDocument)
{
    ClientFixture f;
    f.net->enqueue(document(200, R"({"issuer":"https://auth.example.test/t","authorization_endpoint":"https://auth.example.test/t/a",
                                    "token_endpoint":"https://auth.example.test/t/token"})"));
    const Outcome outcome = f.discover(QStringLiteral("https://auth.example.test/t"));
    ASSERT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.configuration);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.configuration->authorizationEndpoint, QUrl(QStringLiteral("https://auth.example.test/t/a")));
    ASSERT_EQ(f.net->requestCount(), 1u);
    EXPECT_EQ(f.net->request(0).method, "GET");
    EXPECT_EQ(f.net->request(0).url, QUrl(QStringLiteral("https://auth.example.test/t/.well-known/openid-configuration")));
}

TEST(OidcOAuthClient, DiscoveryFailuresCarryTheirCause)
{
    struct Case {
        const char *name;
        std::optional<Expected<HttpResponse, Error>> reply; // none: nothing is sent
        QString issuer;
        int code;
        QString description;
    };
    const QString issuer = QStringLiteral("https://auth.example.test");
    const Case cases[] = {
        {"offline", Expected<HttpResponse, Error>(Unexpected{urlError(url_error::NotConnectedToInternet)}), issuer,
         oauth_error::NetworkError, QStringLiteral("Network error: The Internet connection appears to be offline.")},
        {"404", document(404, "missing"), issuer, oauth_error::ServerError,
         QStringLiteral("Discovery failed with HTTP status 404")},
        {"not json", document(200, "<html>"), issuer, oauth_error::InvalidDiscoveryDocument, {}},
        // Whole, this would be a good document; the fake cuts it at the request's limit.
        {"larger than 1 MiB",
         document(200, R"({"issuer":"https://auth.example.test","authorization_endpoint":"https://auth.example.test/a",
                           "token_endpoint":"https://auth.example.test/token"})" + QByteArray(1 << 20, ' ')),
         issuer, oauth_error::InvalidDiscoveryDocument,
         QStringLiteral("The discovery document is larger than 1048576 bytes.")},
        {"bad issuer", std::nullopt, QStringLiteral("file:///etc/passwd"), oauth_error::InvalidDiscoveryDocument, {}},
        // A document for another issuer, or the same one spelled differently, is not used.
        {"another issuer",
         document(200, R"({"issuer":"https://evil.example.test","authorization_endpoint":"https://evil.example.test/a",
                           "token_endpoint":"https://evil.example.test/token"})"),
         issuer, oauth_error::IssuerMismatch,
         QStringLiteral("The discovery document names the issuer \"https://evil.example.test\", not the configured "
                        "\"https://auth.example.test\".")},
        {"issuer with a trailing slash",
         document(200, R"({"issuer":"https://auth.example.test/","authorization_endpoint":"https://auth.example.test/a",
                           "token_endpoint":"https://auth.example.test/token"})"),
         issuer, oauth_error::IssuerMismatch, {}},
    };
    for (const Case &c : cases) {
        ClientFixture f;
        if (c.reply)
            f.net->enqueue(*c.reply);
        const Outcome outcome = f.discover(c.issuer);
        ASSERT_EQ(outcome.calls, 1) << c.name;
        EXPECT_FALSE(outcome.configuration) << c.name;
        ASSERT_TRUE(outcome.error) << c.name;
        EXPECT_EQ(outcome.error->domain, QLatin1String(OAuthGeneralErrorDomain)) << c.name;
        EXPECT_EQ(outcome.error->code, c.code) << c.name;
        if (!c.description.isEmpty()) {
            EXPECT_EQ(outcome.error->description, c.description) << c.name;
        }
        EXPECT_EQ(f.net->requestCount(), c.reply ? 1u : 0u) << c.name;
    }
}

TEST(OidcOAuthClient, PresentationChecksTheStateAndReportsTheUsersCancel)
{
    ClientFixture f;
    const OAuthAuthorizationRequest request = f.request();
    const QString state = QString::fromLatin1(QUrl::toPercentEncoding(request.state));

    Outcome ok = f.present(request, [&](FakeWebAuthenticationSession &session) {
        session.finish(QUrl(u"vevezidu://auth/callback?code=abc&state=" + state));
    });
    ASSERT_EQ(f.session->started().size(), 1u);
    EXPECT_EQ(f.session->started()[0].url, request.url());
    EXPECT_EQ(f.session->started()[0].callbackURL, QUrl(QStringLiteral("vevezidu://auth/callback")));
    EXPECT_EQ(ok.calls, 1);
    ASSERT_TRUE(ok.response);
    EXPECT_EQ(ok.response->authorizationCode, QStringLiteral("abc"));
    EXPECT_FALSE(ok.error);

    Outcome mismatch = f.present(request, [](FakeWebAuthenticationSession &session) {
        session.finish(QUrl(QStringLiteral("vevezidu://auth/callback?code=abc&state=forged")));
    });
    EXPECT_FALSE(mismatch.response);
    ASSERT_TRUE(mismatch.error);
    EXPECT_EQ(mismatch.error->code, oauth_error::StateMismatch);

    Outcome cancelled = f.present(request, [](FakeWebAuthenticationSession &session) { session.cancel(); });
    ASSERT_TRUE(cancelled.error);
    EXPECT_EQ(*cancelled.error, userCanceledError());

    // Other failures of the session come through as they are.
    const Error noBrowser{QString::fromLatin1(WebAuthenticationSessionErrorDomain), web_auth_error::CannotOpenBrowser,
                          QStringLiteral("Could not open the browser: xdg-open exited with status 3")};
    Outcome failed = f.present(request, [&](FakeWebAuthenticationSession &session) { session.finish(Unexpected{noBrowser}); });
    EXPECT_EQ(failed.error, noBrowser);
}
