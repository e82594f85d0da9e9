// The identity-service client over a scripted HTTP session.
#include "HarbentAccount/AuthClient.h"

#include "HarbentTestSupport.h"

using namespace harbent;
using namespace harbent_test;

namespace {

// Each test builds its own fixture: the fake session is shared with the client through testConfig,
// and every call of the deprecation callback appends one batch to notices.
struct ClientFixture {
    std::shared_ptr<platform::FakeNetSession> net = std::make_shared<platform::FakeNetSession>();
    AuthClient client{testConfig(net)};
    QList<QList<HarbentDeprecationNotice>> notices;

    ClientFixture()
    {
        client.setOnDeprecationNotice([this](const QList<HarbentDeprecationNotice> &list) { notices.append(list); });
    }
};

} // namespace

TEST(AuthClient, RequestsCarryPathHeadersAndSnakeCaseBodies)
{
    ClientFixture f;
    // The fake session answers requests in queue order, so these five replies match the five calls
    // below one for one; the last carries expires_at, which the app-data-token record needs.
    f.net->enqueue(json(200, hqsBody()));
    f.net->enqueue(json(200, hqsBody()));
    f.net->enqueue(json(200, {{QStringLiteral("ok"), true}}));
    f.net->enqueue(json(200, {{QStringLiteral("ok"), true}}));
    f.net->enqueue(json(200, {{QStringLiteral("ok"), true},
                              {QStringLiteral("app_data_token"), QStringLiteral("adt")},
                              {QStringLiteral("expires_at"), QStringLiteral("2026-01-01T00:10:00Z")}}));

    // std::nullopt means no PKCE verifier, so the exchange body must lack code_verifier, as
    // checked further down.
    vono_test::await(f.client.exchangeAuthCode(QStringLiteral("code1"), std::nullopt));
    vono_test::await(f.client.refreshSession(QStringLiteral("r1")));
    vono_test::await(f.client.exchangeAppleAuthCode(QStringLiteral("apple1"), QStringLiteral("idtok")));
    vono_test::await(f.client.revokeSession(QStringLiteral("hqs_1")));
    EXPECT_EQ(vono_test::await(f.client.fetchAppDataToken(QStringLiteral("hqs_1"))).appDataToken, QStringLiteral("adt"));

    const auto requests = f.net->requests();
    ASSERT_EQ(requests.size(), 5u);
    const QStringList paths{QStringLiteral("/api/app-sessions/exchange"), QStringLiteral("/api/app-sessions/refresh"),
                            QStringLiteral("/api/integrations/apple/authcode"), QStringLiteral("/api/sessions/revoke"),
                            QStringLiteral("/api/app-data-token")};
    // All five calls share one method, timeout, body cap and the first five headers in this exact
    // order, with the client version appearing in the user agent and its own header.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto &r = requests[i];
        // The identity URL's own path is replaced, its scheme and host kept.
        EXPECT_EQ(r.url, QUrl(u"https://id.example.test" + paths[qsizetype(i)]));
        EXPECT_EQ(r.method, QByteArray("POST"));
        EXPECT_EQ(r.timeout, std::chrono::seconds(60));
        EXPECT_EQ(r.maxResponseBody, AuthClient::MaxBodySize);
        const QList<std::pair<QByteArray, QByteArray>> expected{
            {"Content-Type", "application/json"},
            {"Accept", "application/json"},
            {"User-Agent", "HarbentAccount/0.1.0 (1.5)"},
            {"Harbent-Lib-Version", "0.1.0"},
            {"Harbent-Client-Version", "1.5"},
        };
        EXPECT_EQ(r.headers.mid(0, 5), expected) << i;
        // Indices 3 and 4 are revoke and app-data-token, the two calls given a session token,
        // which adds a sixth header; the other three have exactly five.
        EXPECT_EQ(r.headers.size(), i >= 3 ? 6 : 5) << i;
    }
    const std::pair<QByteArray, QByteArray> bearer{"Authorization", "Bearer hqs_1"};
    EXPECT_EQ(requests[3].headers.value(5), bearer);
    EXPECT_EQ(requests[4].headers.value(5), bearer);

    // No verifier: exactly app_slug, code, client_version.
    EXPECT_EQ(bodyOf(requests[0]), (QJsonObject{{QStringLiteral("app_slug"), QStringLiteral("vono")},
                                                {QStringLiteral("code"), QStringLiteral("code1")},
                                                {QStringLiteral("client_version"), QStringLiteral("1.5")}}));
    // Refresh swaps "code" for "refresh_token" and otherwise keeps the exchange body's fields.
    EXPECT_EQ(bodyOf(requests[1]), (QJsonObject{{QStringLiteral("app_slug"), QStringLiteral("vono")},
                                                {QStringLiteral("refresh_token"), QStringLiteral("r1")},
                                                {QStringLiteral("client_version"), QStringLiteral("1.5")}}));
    // The Apple body carries identity_token and, unlike exchange and refresh, no client_version.
    EXPECT_EQ(bodyOf(requests[2]), (QJsonObject{{QStringLiteral("app_slug"), QStringLiteral("vono")},
                                                {QStringLiteral("authorization_code"), QStringLiteral("apple1")},
                                                {QStringLiteral("identity_token"), QStringLiteral("idtok")}}));
    EXPECT_TRUE(requests[3].body.isEmpty()); // revocation: no bytes at all
    // The app-data-token body holds only the slug; the session travels in the Authorization header
    // instead.
    EXPECT_EQ(bodyOf(requests[4]), (QJsonObject{{QStringLiteral("app_slug"), QStringLiteral("vono")}}));
}

// appSlug in the result comes from the server's reply, not from the client's configuration, and a
// given verifier is sent as code_verifier.
TEST(AuthClient, ExchangeWithVerifierSendsIt)
{
    ClientFixture f;
    f.net->enqueue(json(200, hqsBody()));
    const HqsResponse response = vono_test::await(f.client.exchangeAuthCode(QStringLiteral("c"), QStringLiteral("v")));
    EXPECT_EQ(bodyOf(f.net->request(0)).value(QStringLiteral("code_verifier")).toString(), QStringLiteral("v"));
    EXPECT_EQ(response.hqs, QStringLiteral("hqs_new"));
    EXPECT_EQ(response.appSlug, QStringLiteral("vono-from-server"));
}

TEST(AuthClient, StatusesAndBodiesMapToErrors)
{
    // The JSON wrapper adds 12 bytes around MaxBodySize filler, so this body is always over the
    // cap, for error and success statuses alike.
    const QByteArray big = "{\"error\":\"" + QByteArray(AuthClient::MaxBodySize, 'x') + "\"}";
    // Trailing whitespace keeps the JSON valid, so only the size cap can explain a failure to
    // decode it.
    const QByteArray hqsPadded = QJsonDocument(hqsBody()).toJson() + QByteArray(AuthClient::MaxBodySize, ' ');
    const struct {
        const char *what;
        platform::Expected<platform::HttpResponse, platform::Error> reply;
        HarbentError error;
    } cases[] = {
        {"401", reply(401, "{}"), HarbentError::sessionExpired()},
        {"426 with a body", json(426, {{QStringLiteral("error"), QStringLiteral("x")}}), HarbentError::clientKilled()},
        {"500 with a code", json(500, {{QStringLiteral("error"), QStringLiteral("rate_limited")}}),
         HarbentError::serverError(500, QStringLiteral("rate_limited"))},
        {"500 not JSON", reply(500, "<html>oops</html>"), HarbentError::serverError(500)},
        {"500 without error", json(500, {{QStringLiteral("message"), QStringLiteral("x")}}), HarbentError::serverError(500)},
        {"500 error not a string", json(500, {{QStringLiteral("error"), 42}}), HarbentError::serverError(500)},
        {"503 oversized body", reply(503, big), HarbentError::serverError(503)},
        {"302", reply(302, ""), HarbentError::serverError(302)},
        {"200 empty", reply(200, ""), HarbentError::malformedResponse(QStringLiteral("HqsResponse"))},
        {"200 truncated", reply(200, R"({"ok":true,"hqs":"h)"), HarbentError::malformedResponse(QStringLiteral("HqsResponse"))},
        {"200 oversized", reply(200, big), HarbentError::malformedResponse(QStringLiteral("HqsResponse"))},
        // Whole, this would decode; cut at the limit it must not.
        {"200 padded past the limit", reply(200, hqsPadded), HarbentError::malformedResponse(QStringLiteral("HqsResponse"))},
        {"500 with a code that would break a log line", json(500, {{QStringLiteral("error"), QStringLiteral("rate\nlimited\x1b[0m")}}),
         HarbentError::serverError(500, QStringLiteral("rate\\nlimited\\x1b[0m"))},
        {"200 wrong type", json(200, {{QStringLiteral("ok"), QStringLiteral("yes")}}),
         HarbentError::malformedResponse(QStringLiteral("HqsResponse"))},
        {"offline", offline(), HarbentError::networkUnavailable()},
    };
    // A fresh fixture per case keeps replies and notices from leaking between cases; no reply here
    // has a deprecation header, so no notice batch may appear.
    for (const auto &c : cases) {
        ClientFixture f;
        f.net->enqueue(c.reply);
        // Every case goes through exchangeAuthCode, whose success record is named "HqsResponse" in
        // the decoding errors; the control-character case shows the server's code is kept with
        // newline and escape written out as text.
        EXPECT_EQ(awaitError(f.client.exchangeAuthCode(QStringLiteral("c"), std::nullopt)), c.error) << c.what;
        EXPECT_TRUE(f.notices.isEmpty()) << c.what;
    }
}

TEST(AuthClient, EachRecordDecodesOnItsOwn)
{
    ClientFixture f;
    // "ok" false is still a success; the client never checks it.
    QJsonObject notOk = hqsBody();
    notOk.insert(QStringLiteral("ok"), false);
    f.net->enqueue(json(200, notOk));
    // An "ok" of false still decodes and is returned as data, not raised as an error.
    EXPECT_FALSE(vono_test::await(f.client.refreshSession(QStringLiteral("r"))).ok);

    f.net->enqueue(json(200, {{QStringLiteral("ok"), true}}));
    // With no identity token the Apple body drops identity_token, and a reply of only "ok" decodes
    // with every optional field empty.
    const auto apple = vono_test::await(f.client.exchangeAppleAuthCode(QStringLiteral("a"), std::nullopt));
    EXPECT_TRUE(apple.ok);
    EXPECT_FALSE(apple.harbentAccountId || apple.email || apple.hqs || apple.refreshToken || apple.expiresAt);
    // request(1) is the Apple call, the second request of this fixture.
    EXPECT_FALSE(bodyOf(f.net->request(1)).contains(QStringLiteral("identity_token")));

    f.net->enqueue(reply(200, ""));
    // Revocation needs some body in the reply; an empty 200 and a 204 both fail as
    // "EmptyResponse".
    EXPECT_EQ(awaitError(f.client.revokeSession(QStringLiteral("h"))), HarbentError::malformedResponse(QStringLiteral("EmptyResponse")));
    f.net->enqueue(reply(204, ""));
    EXPECT_EQ(awaitError(f.client.revokeSession(QStringLiteral("h"))), HarbentError::malformedResponse(QStringLiteral("EmptyResponse")));
    // An app-data-token reply without expires_at does not decode.
    f.net->enqueue(json(200, {{QStringLiteral("ok"), true}, {QStringLiteral("app_data_token"), QStringLiteral("t")}}));
    EXPECT_EQ(awaitError(f.client.fetchAppDataToken(QStringLiteral("h"))),
              HarbentError::malformedResponse(QStringLiteral("AppDataTokenResponse")));
    // An Apple reply without "ok" does not decode, even with other fields present.
    f.net->enqueue(json(200, {{QStringLiteral("hqs"), QStringLiteral("h")}}));
    EXPECT_EQ(awaitError(f.client.exchangeAppleAuthCode(QStringLiteral("a"), std::nullopt)),
              HarbentError::malformedResponse(QStringLiteral("AppleAuthcodeResponse")));
}

TEST(AuthClient, DeprecationRulesComeBeforeTheStatus)
{
    // The replacement URL is expected back inside clientKilled when a 426 reply names it.
    const QByteArray repl = "https://id.example.test/api/v2";
    // The header is read before the status: a client notice whose minimum is above the configured
    // 1.5 gives requiresUpgrade even on 401 or 200, while exactly 1.5 passes; a 426 is always
    // clientKilled, taking the first endpoint replacement and ignoring client notices; notices
    // counts entries in the one batch delivered.
    const struct {
        const char *what;
        platform::Expected<platform::HttpResponse, platform::Error> reply;
        std::optional<HarbentError> error;
        qsizetype notices;
    } cases[] = {
        {"401 with a newer minimum", json(401, {}, "client; min-version=99"), HarbentError::requiresUpgrade(QStringLiteral("99")), 1},
        {"200 below minimum", json(200, hqsBody(), "client; min-version=1.6"), HarbentError::requiresUpgrade(QStringLiteral("1.6")), 1},
        {"200 at minimum", json(200, hqsBody(), "client; min-version=1.5"), std::nullopt, 1},
        {"first demanding notice wins", json(200, hqsBody(), "client; min-version=1.0, client; min-version=2.0"),
         HarbentError::requiresUpgrade(QStringLiteral("2.0")), 2},
        {"endpoint notices never fail", json(200, hqsBody(), "endpoint; replacement=" + repl), std::nullopt, 1},
        {"426 takes the first replacement", json(426, {}, "endpoint; reason=gone, endpoint; replacement=" + repl),
         HarbentError::clientKilled(QUrl(QString::fromLatin1(repl))), 2},
        {"426 whatever the client notices say", json(426, hqsBody(), "client; min-version=0.1"), HarbentError::clientKilled(), 1},
        {"426 without a header", json(426, hqsBody()), HarbentError::clientKilled(), 0},
        {"empty header", json(200, hqsBody(), " , "), std::nullopt, 0},
    };
    for (const auto &c : cases) {
        ClientFixture f;
        f.net->enqueue(c.reply);
        if (c.error) {
            EXPECT_EQ(awaitError(f.client.exchangeAuthCode(QStringLiteral("c"), std::nullopt)), *c.error) << c.what;
        } else {
            // Success cases are checked only by await not throwing.
            EXPECT_NO_THROW(vono_test::await(f.client.exchangeAuthCode(QStringLiteral("c"), std::nullopt))) << c.what;
        }
        // The callback fires once per response that yields notices, with all of them together, and
        // not at all when the header yields none.
        EXPECT_EQ(f.notices.size(), c.notices ? 1 : 0) << c.what;
        if (c.notices) {
            EXPECT_EQ(f.notices.front().size(), c.notices) << c.what;
        }
    }
}

// An empty URL, a relative path and a scheme with no host all fail before any request is made,
// each with the reason "url".
TEST(AuthClient, UnusableAddressesSendNothing)
{
    for (const char *identity : {"", "relative/path", "https://"}) {
        auto net = std::make_shared<platform::FakeNetSession>();
        HarbentConfig config = testConfig(net);
        config.identityURL = QUrl(QString::fromLatin1(identity));
        AuthClient client(config);
        EXPECT_EQ(awaitError(client.refreshSession(QStringLiteral("r"))), HarbentError::malformedResponse(QStringLiteral("url")))
            << identity;
        EXPECT_EQ(net->requestCount(), 0u);
    }
}
