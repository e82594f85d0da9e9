// The OAuth client's messages: the discovery document, the authorization request URL and the
// redirect read back as a response.
#include "Platform/Crypto/FakeRandomSource.h"
#include "Platform/OAuth/FakeOAuthClient.h"
#include "Platform/OAuth/OAuthAuthorizationRequest.h"
#include "Platform/OAuth/OAuthAuthorizationResponse.h"
#include "Platform/OAuth/OAuthError.h"
#include "Platform/OAuth/OAuthServiceConfiguration.h"

#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace platform;

namespace {

// Makes a request from the example configuration with a client id and scopes that need encoding;
// extra parameters and another endpoint can be given, and value() relies on making it succeed.
OAuthAuthorizationRequest request(RandomSource &random, QMap<QString, QString> extra = {},
                                  QUrl endpoint = QUrl(QStringLiteral("https://auth.example.test/authorize")))
{
    OAuthServiceConfiguration configuration = FakeOAuthClient::exampleConfiguration();
    configuration.authorizationEndpoint = std::move(endpoint);
    return OAuthAuthorizationRequest::make(configuration, QStringLiteral("client & co"),
                                           {QStringLiteral("openid"), QStringLiteral("email")},
                                           QUrl(QStringLiteral("vevezidu://auth/callback")), QStringLiteral("code"),
                                           std::move(extra), random)
        .value();
}

} // namespace

TEST(OAuthDiscovery, DiscoveryUrlKeepsTheIssuerPath)
{
    // A null url means discoveryURL must refuse the issuer.
    struct Case { const char *issuer; const char *url; };
    // The well-known path goes after the issuer's own path, with one trailing slash dropped; a
    // scheme other than http or https, an issuer with a query, one without a scheme and an empty
    // one all give nullopt.
    const Case cases[] = {
        {"https://auth.example.test", "https://auth.example.test/.well-known/openid-configuration"},
        {"https://auth.example.test/", "https://auth.example.test/.well-known/openid-configuration"},
        {"https://auth.example.test/tenant/a", "https://auth.example.test/tenant/a/.well-known/openid-configuration"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/.well-known/openid-configuration"},
        {"ftp://auth.example.test", nullptr},
        {"https://auth.example.test/?x=1", nullptr},
        {"auth.example.test", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        const auto url = OAuthServiceConfiguration::discoveryURL(QUrl(QString::fromLatin1(c.issuer)));
        if (c.url) {
            EXPECT_EQ(url, QUrl(QString::fromLatin1(c.url))) << c.issuer;
        } else {
            EXPECT_EQ(url, std::nullopt) << c.issuer;
        }
    }
}

TEST(OAuthDiscovery, DocumentsAreReadOrRefusedWithInvalidDiscoveryDocument)
{
    // The issuer, both required endpoints and the optional end-session endpoint; the whole parsed
    // object is also kept as discoveryDocument.
    const QByteArray good = R"({"issuer":"https://a.test","authorization_endpoint":"https://a.test/auth",
                                "token_endpoint":"https://a.test/token","end_session_endpoint":"https://a.test/out",
                                "scopes_supported":["openid"]})";
    const auto configuration = OAuthServiceConfiguration::fromDiscoveryDocument(good);
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->issuer, QUrl(QStringLiteral("https://a.test")));
    EXPECT_EQ(configuration->authorizationEndpoint, QUrl(QStringLiteral("https://a.test/auth")));
    EXPECT_EQ(configuration->tokenEndpoint, QUrl(QStringLiteral("https://a.test/token")));
    EXPECT_EQ(configuration->endSessionEndpoint, QUrl(QStringLiteral("https://a.test/out")));
    EXPECT_TRUE(configuration->discoveryDocument.contains(u"scopes_supported"));

    // Refused in turn: empty, not JSON, not an object, no token endpoint, a non-string endpoint, a
    // non-web address, a relative address, an optional endpoint set to null, cut-off JSON, and a
    // document over MaxDocumentSize.
    const QByteArray bad[] = {
        "",
        "not json",
        R"(["https://a.test"])",
        R"({"issuer":"https://a.test","authorization_endpoint":"https://a.test/auth"})",
        R"({"issuer":"https://a.test","authorization_endpoint":42,"token_endpoint":"https://a.test/t"})",
        R"x({"issuer":"https://a.test","authorization_endpoint":"javascript:alert(1)","token_endpoint":"https://a.test/t"})x",
        R"({"issuer":"https://a.test","authorization_endpoint":"/relative","token_endpoint":"https://a.test/t"})",
        R"({"issuer":"https://a.test","authorization_endpoint":"https://a.test/a","token_endpoint":"https://a.test/t",
            "end_session_endpoint":null})",
        R"({"issuer":"https://a.test","authorization_endpoint":"https://a.test/a","token_endpoint":"https://a.test/t")",
        "{\"issuer\":\"" + QByteArray(OAuthServiceConfiguration::MaxDocumentSize, 'a') + "\"}",
    };
    for (const QByteArray &document : bad) {
        const auto refused = OAuthServiceConfiguration::fromDiscoveryDocument(document);
        // Only the first 120 bytes are printed, since one document is over the size limit.
        ASSERT_FALSE(refused) << document.left(120).constData();
        EXPECT_EQ(refused.error().domain, QLatin1String(OAuthGeneralErrorDomain));
        EXPECT_EQ(refused.error().code, oauth_error::InvalidDiscoveryDocument);
        EXPECT_TRUE(refused.error().description.startsWith(u"Invalid discovery document: "));
    }
}

TEST(OAuthAuthorizationRequest, UrlCarriesTheRequestWithPkceAndNoSecret)
{
    FakeRandomSource random;
    // The extra parameters include state and code_challenge, which the request sets itself; the
    // checks below show the request's own values are kept and each name appears once.
    const auto made = request(random,
                              {{QStringLiteral("harbent_app_slug"), QStringLiteral("vono+x&y=z")},
                               {QStringLiteral("state"), QStringLiteral("attacker")},
                               {QStringLiteral("code_challenge"), QStringLiteral("attacker")}},
                              QUrl(QStringLiteral("https://auth.example.test/authorize?tenant=a%20b")));
    const QUrl url = made.url();
    // The endpoint's own query (tenant) is kept, and the request's parameters are added after it.
    EXPECT_EQ(url.adjusted(QUrl::RemoveQuery), QUrl(QStringLiteral("https://auth.example.test/authorize")));
    const QUrlQuery query(url);
    // all() returns every value of a name, fully decoded, so a duplicate would show up as a second
    // entry.
    const auto all = [&query](const char *name) { return query.allQueryItemValues(QLatin1String(name), QUrl::FullyDecoded); };
    EXPECT_EQ(all("tenant"), QStringList{QStringLiteral("a b")});
    EXPECT_EQ(all("response_type"), QStringList{QStringLiteral("code")});
    EXPECT_EQ(all("client_id"), QStringList{QStringLiteral("client & co")});
    EXPECT_EQ(all("redirect_uri"), QStringList{QStringLiteral("vevezidu://auth/callback")});
    EXPECT_EQ(all("scope"), QStringList{QStringLiteral("openid email")});
    EXPECT_EQ(all("state"), QStringList{made.state}); // the additional "state" cannot replace it
    EXPECT_EQ(all("nonce"), QStringList{made.nonce});
    EXPECT_EQ(all("code_challenge"), QStringList{made.codeChallenge});
    EXPECT_EQ(all("code_challenge_method"), QStringList{QStringLiteral("S256")});
    EXPECT_EQ(all("harbent_app_slug"), QStringList{QStringLiteral("vono+x&y=z")});
    // No client secret goes into the URL.
    EXPECT_FALSE(query.hasQueryItem(QStringLiteral("client_secret")));
    // A "+" sent unescaped would reach a form decoder as a space.
    EXPECT_FALSE(url.query(QUrl::FullyEncoded).contains(u"vono+x"));

    // 32 random bytes each, base64url: 43 characters; the challenge is S256 of the verifier.
    EXPECT_EQ(made.state.size(), 43);
    // 32 bytes are 256 bits, and at 6 bits per base64url character with no padding that rounds up
    // to 43.
    EXPECT_EQ(made.nonce.size(), 43);
    EXPECT_EQ(made.codeVerifier.size(), 43);
    EXPECT_NE(made.state, made.nonce);
    EXPECT_NE(made.nonce, made.codeVerifier);
    // RFC 7636 appendix B.
    EXPECT_EQ(OAuthAuthorizationRequest::s256CodeChallenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
              u"E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // The challenge sent is the hash of the verifier, never the verifier itself.
    EXPECT_EQ(made.codeChallenge, OAuthAuthorizationRequest::s256CodeChallenge(made.codeVerifier));
}

TEST(OAuthAuthorizationRequest, FreshValuesEachTimeAndNoneWithoutRandomness)
{
    // With the system random source, two requests differ in all three values.
    SystemRandomSource random;
    const auto first = request(random);
    const auto second = request(random);
    EXPECT_NE(first.state, second.state);
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_NE(first.codeVerifier, second.codeVerifier);

    FakeRandomSource failing;
    // When no random bytes can be had, make() fails with InvalidRequest.
    failing.failNextBytes();
    const auto refused = OAuthAuthorizationRequest::make(FakeOAuthClient::exampleConfiguration(), QStringLiteral("c"), {},
                                                         QUrl(QStringLiteral("vevezidu://auth/callback")),
                                                         QStringLiteral("code"), {}, failing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, oauth_error::InvalidRequest);
    // An empty redirect address is refused as well.
    EXPECT_FALSE(OAuthAuthorizationRequest::make(FakeOAuthClient::exampleConfiguration(), QStringLiteral("c"), {},
                                                 QUrl(), QStringLiteral("code"), {}, random));
}

// RFC 9207: a provider whose discovery says it names itself in every response is held to it;
// a response the client cannot read (in the fragment, or posted as a form: nothing in the query)
// is refused with words that say so.
TEST(OAuthAuthorizationResponse, AMissingIssuerFromAProviderThatSendsItAndAResponseOutsideTheQueryAreRefused)
{
    FakeRandomSource random;
    auto made = request(random);
    // The state is percent-encoded before it goes into the addresses below.
    const QString state = QString::fromLatin1(QUrl::toPercentEncoding(made.state));
    const auto read = [&made](const QString &address) {
        return OAuthAuthorizationResponse::fromRedirect(made, QUrl(address, QUrl::TolerantMode));
    };
    const QString withIss = u"vevezidu://auth/callback?code=abc&iss=https%3A%2F%2Fauth.example.test&state=" + state;
    const QString withoutIss = u"vevezidu://auth/callback?code=abc&state=" + state;
    const QString errorWithoutIss = u"vevezidu://auth/callback?error=access_denied&state=" + state;

    // Without the discovery flag a response lacking iss is accepted; once
    // authorization_response_iss_parameter_supported is set, iss is required for codes and errors
    // alike.
    ASSERT_TRUE(read(withoutIss)); // a provider that never said it sends one
    made.configuration.discoveryDocument.insert(QStringLiteral("authorization_response_iss_parameter_supported"), true);
    ASSERT_TRUE(read(withIss));
    for (const QString &address : {withoutIss, errorWithoutIss}) {
        const auto refused = read(address);
        ASSERT_FALSE(refused) << qPrintable(address);
        EXPECT_EQ(refused.error().code, oauth_error::IssuerMismatch);
        EXPECT_EQ(refused.error().description,
                  u"The authorization response names no issuer, though \"https://auth.example.test\" says it always names itself.");
    }

    // Answers the client cannot read fail with InvalidResponse, and the description says whether
    // the answer came in the fragment or carried nothing.
    const struct {
        QString address;
        QString description;
    } outside[] = {
        {u"vevezidu://auth/callback#code=abc&state=" + state,
         QStringLiteral("Invalid authorization response: it came in the address's fragment, not in its query. The "
                        "provider answers in a way this application cannot take.")},
        {QStringLiteral("vevezidu://auth/callback"),
         QStringLiteral("Invalid authorization response: it carried nothing, as when it is posted as a form. The "
                        "provider answers in a way this application cannot take.")},
    };
    for (const auto &o : outside) {
        const auto refused = read(o.address);
        ASSERT_FALSE(refused) << qPrintable(o.address);
        EXPECT_EQ(refused.error().code, oauth_error::InvalidResponse);
        EXPECT_EQ(refused.error().description, o.description);
    }
}

TEST(OAuthAuthorizationResponse, RedirectsAreReadCheckedAndRefused)
{
    FakeRandomSource random;
    const auto made = request(random);
    const QString state = QString::fromLatin1(QUrl::toPercentEncoding(made.state));
    // Each case is a query: a null domain means fromRedirect must succeed with the given code,
    // otherwise it must fail with that domain and code, and the description is compared only when
    // one is given.
    struct Case {
        QString query;
        const char *domain; // nullptr: a response
        int code;
        std::optional<QString> authorizationCode;
        QString description;
    };
    // Parameter order does not matter and + reads as a space; an absent or empty code succeeds
    // with no code; a wrong or missing state fails as StateMismatch even beside an error; a
    // provider error wins over a code, maps by name with unknown names as Other, and its
    // description is escaped; a repeated or nameless parameter is invalid; iss must equal the
    // issuer exactly, trailing slash included.
    const Case cases[] = {
        {u"code=abc&state=" + state, nullptr, 0, QStringLiteral("abc"), {}},
        {u"state=" + state + u"&code=a%2Bb+c&extra=1", nullptr, 0, QStringLiteral("a+b c"), {}},
        {u"state=" + state, nullptr, 0, std::nullopt, {}},
        {u"code=&state=" + state, nullptr, 0, std::nullopt, {}},
        {QStringLiteral("code=abc&state=other"), OAuthGeneralErrorDomain, oauth_error::StateMismatch, {}, {}},
        {QStringLiteral("code=abc"), OAuthGeneralErrorDomain, oauth_error::StateMismatch, {}, {}},
        {QStringLiteral("error=access_denied&state=other"), OAuthGeneralErrorDomain, oauth_error::StateMismatch, {}, {}},
        {u"error=access_denied&error_description=The+user+said+no&state=" + state, OAuthAuthorizationErrorDomain,
         oauth_authorization_error::AccessDenied, {}, QStringLiteral("access_denied: The user said no")},
        {u"error=invented&code=abc&state=" + state, OAuthAuthorizationErrorDomain, oauth_authorization_error::Other, {},
         QStringLiteral("invented")},
        {u"error=access_denied&error_description=no%0A2026-01-01+forged&state=" + state, OAuthAuthorizationErrorDomain,
         oauth_authorization_error::AccessDenied, {}, QStringLiteral("access_denied: no\\n2026-01-01 forged")},
        {u"code=a&code=b&state=" + state, OAuthGeneralErrorDomain, oauth_error::InvalidResponse, {}, {}},
        {u"state=" + state + u"&state=" + state + u"&code=a", OAuthGeneralErrorDomain, oauth_error::InvalidResponse, {}, {}},
        {u"=x&code=a&state=" + state, OAuthGeneralErrorDomain, oauth_error::InvalidResponse, {}, {}},
        // The issuer named in a response must be the one the request went to; absent is fine.
        {u"iss=https%3A%2F%2Fauth.example.test&code=abc&state=" + state, nullptr, 0, QStringLiteral("abc"), {}},
        {u"iss=https%3A%2F%2Fother.example.test&code=abc&state=" + state, OAuthGeneralErrorDomain,
         oauth_error::IssuerMismatch, {}, {}},
        {u"iss=https%3A%2F%2Fauth.example.test%2F&code=abc&state=" + state, OAuthGeneralErrorDomain,
         oauth_error::IssuerMismatch, {}, {}},
    };
    for (const Case &c : cases) {
        QUrl redirect(QStringLiteral("vevezidu://auth/callback"));
        // The expected codes show %2B reading back as + and a bare + as a space.
        redirect.setQuery(c.query, QUrl::TolerantMode);
        const auto response = OAuthAuthorizationResponse::fromRedirect(made, redirect);
        if (!c.domain) {
            // On an unexpected failure its description is printed to show why.
            ASSERT_TRUE(response) << qPrintable(c.query) << ": " << qPrintable(response.error().description);
            EXPECT_EQ(response->authorizationCode, c.authorizationCode) << qPrintable(c.query);
            // A successful response carries the request's own state.
            EXPECT_EQ(response->state, made.state);
            continue;
        }
        ASSERT_FALSE(response) << qPrintable(c.query);
        EXPECT_EQ(response.error().domain, QLatin1String(c.domain)) << qPrintable(c.query);
        EXPECT_EQ(response.error().code, c.code) << qPrintable(c.query);
        if (!c.description.isEmpty()) {
            EXPECT_EQ(response.error().description, c.description);
        }
    }
}
