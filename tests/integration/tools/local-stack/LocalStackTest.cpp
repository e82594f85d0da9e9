// The local stack on its own: its authorization server driven over HTTP as a browser would, its
// viewer page in headless Chromium, and the host played by the test's sockets.
#include "LocalStackFixture.h"

#include "HarbentAccount/HqsResponse.h"
#include "Platform/Display/MacKeyCodes.h"
#include "Platform/Display/ModifierFlags.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrlQuery>

namespace {

struct Pkce {
    QString verifier;
    QString challenge;
};

// The verifier is 32 random bytes, filled as 8 quint32 words, so the fillRange count of 8 covers
// the buffer exactly. In base64url without padding that is 43 characters, and the challenge is the
// SHA-256 of those 43 ASCII bytes, encoded the same way.
Pkce makePkce()
{
    QByteArray bytes(32, '\0');
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), 8);
    const auto base64url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
    const QByteArray verifier = bytes.toBase64(base64url);
    return {QString::fromLatin1(verifier),
            QString::fromLatin1(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256).toBase64(base64url))};
}

// An authorization request as the account library's OAuth client makes one.
QUrlQuery authorizeRequest(const Pkce &pkce, const QString &state, const QString &redirect = LocalStack::RedirectUri,
                           const QString &client = LocalStack::ClientId, const QString &method = QStringLiteral("S256"))
{
    // With the defaults, the request is one the stack accepts. Tests swap in another redirect,
    // client or method to get a refusal.
    QUrlQuery query;
    // Each value is percent-encoded before it is added, so a value such as the redirect URI, with
    // its own ':' and '/', reaches the server as one field when the query is rendered
    // FullyEncoded.
    for (const auto &[name, value] : std::initializer_list<std::pair<QString, QString>>{
             {QStringLiteral("response_type"), QStringLiteral("code")},
             {QStringLiteral("client_id"), client},
             {QStringLiteral("redirect_uri"), redirect},
             {QStringLiteral("scope"), QStringLiteral("harbent.account")},
             {QStringLiteral("state"), state},
             {QStringLiteral("nonce"), QStringLiteral("n-1")},
             {QStringLiteral("code_challenge"), pkce.challenge},
             {QStringLiteral("code_challenge_method"), method},
             {QStringLiteral("harbent_app_slug"), QStringLiteral("vono")}})
        query.addQueryItem(name, QString::fromLatin1(QUrl::toPercentEncoding(value)));
    return query;
}

// The query is taken by value, so adding decision leaves the caller's request as it was. The
// result is the form body as the page's form would post it.
QByteArray form(QUrlQuery query, const QString &decision)
{
    query.addQueryItem(QStringLiteral("decision"), decision);
    return query.toString(QUrl::FullyEncoded).toLatin1();
}

QByteArray exchangeBody(const QString &code, const QString &verifier)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("app_slug"), QStringLiteral("vono")},
                                     {QStringLiteral("code"), code},
                                     {QStringLiteral("code_verifier"), verifier},
                                     {QStringLiteral("client_version"), QStringLiteral("0.1.0")}})
        .toJson(QJsonDocument::Compact);
}

const QByteArray FormType = "application/x-www-form-urlencoded";

// The value of an attribute of the element with this id or name in a page the stack wrote.
QString attribute(const QByteArray &page, const QString &element, const QString &name)
{
    // The pattern matches the first opening tag whose id or name attribute equals element.
    // captured(0) is the whole tag, or empty when there is none, and then the value lookup below
    // also yields an empty string.
    const QRegularExpression tag(u"<[a-z]+[^>]*(id|name)=\"" + QRegularExpression::escape(element) + u"\"[^>]*>");
    const QString found = tag.match(QString::fromUtf8(page)).captured(0);
    // The \b keeps name from matching as the tail of a longer word, so "value" does not match
    // inside "xvalue".
    const QRegularExpression value(u"\\b" + name + u"=\"([^\"]*)\"");
    QString text = value.match(found).captured(1);
    // Only the two entities an attribute value here can hold are undone. For example,
    // href="a?x=1&amp;y=2" gives a?x=1&y=2.
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&")).replace(QStringLiteral("&quot;"), QStringLiteral("\""));
    return text;
}

} // namespace

class LocalStackSignIn : public LocalStackFixture {
protected:
    // Shows the consent page for `request`; its one-time token, empty when there was none.
    QString consentFor(const QUrlQuery &request)
    {
        // Each call fetches a new page, so each call yields a new consent token for that request.
        const Answer page = get(u"/authorize?" + request.toString(QUrl::FullyEncoded));
        return attribute(page.body, QStringLiteral("consent"), QStringLiteral("value"));
    }

    // Presses Allow or Cancel on the page shown for `request`, as its form posts it.
    Answer decide(const QUrlQuery &request, const QString &decision)
    {
        // Because the token is fetched here, every decide spends a token of its own. Allow and
        // Cancel for the same request therefore do not interfere.
        QUrlQuery fields = request;
        fields.addQueryItem(QStringLiteral("consent"), consentFor(request));
        // ownOrigin() makes the post look like it came from the stack's own page. The tests below
        // show that posts without it get 403.
        return post(QStringLiteral("/authorize"), form(fields, decision), FormType, {}, ownOrigin());
    }

    // The app's redirect that Allow's page hands to the desktop.
    static QUrl callbackOf(const Answer &allowed)
    {
        return QUrl(attribute(allowed.body, QStringLiteral("continue"), QStringLiteral("href")));
    }

    QString codeFor(const Pkce &pkce)
    {
        // The state "s" is fixed. If Allow fails, the continue link is missing, and the code comes
        // back empty rather than causing an error.
        return QUrlQuery(callbackOf(decide(authorizeRequest(pkce, QStringLiteral("s")), QStringLiteral("allow"))))
            .queryItemValue(QStringLiteral("code"));
    }
};
using LocalStackViewer = LocalStackFixture;

TEST_F(LocalStackSignIn, TheAuthorizePageAsksFirstAndAllowHandsACodeToTheAppThenSaysItIsDone)
{
    const Pkce pkce = makePkce();
    const QUrlQuery request = authorizeRequest(pkce, QStringLiteral("st-1"));
    const Answer page = get(u"/authorize?" + request.toString(QUrl::FullyEncoded));
    EXPECT_EQ(page.status, 200);
    // An empty Location together with a 200 shows the page is shown first. A code is handed out
    // only after Allow.
    EXPECT_TRUE(page.location.isEmpty()) << "redirected before anyone allowed it: " << page.location.toStdString();
    EXPECT_TRUE(page.body.contains("Sign in to Vono Host as local@vono.test")) << page.body.toStdString();
    EXPECT_TRUE(page.body.contains(">Allow<") && page.body.contains(">Cancel<"));

    const Answer allowed = decide(request, QStringLiteral("allow"));
    ASSERT_EQ(allowed.status, 200) << allowed.body.toStdString();
    const QUrl callback = callbackOf(allowed);
    EXPECT_EQ(callback.adjusted(QUrl::RemoveQuery).toString(), LocalStack::RedirectUri);
    EXPECT_EQ(QUrlQuery(callback).queryItemValue(QStringLiteral("state")), u"st-1");
    const QString code = QUrlQuery(callback).queryItemValue(QStringLiteral("code"));
    ASSERT_FALSE(code.isEmpty()) << allowed.body.toStdString();

    // The page says the app is signed in once the app has exchanged the code, not before.
    const auto signedIn = [&] {
        // The status endpoint is asked about this one code. It reports signedIn only after that
        // code has been exchanged.
        return get(u"/authorize/status?code=" + code).json().value(u"signedIn").toBool();
    };
    EXPECT_FALSE(signedIn());
    ASSERT_EQ(post(QStringLiteral("/api/app-sessions/exchange"), exchangeBody(code, pkce.verifier)).status, 200);
    EXPECT_TRUE(signedIn());

    // decide fetches a fresh page, so Cancel has its own token. It answers with a redirect that
    // carries access_denied and the original state, but no code.
    const Answer cancelled = decide(request, QStringLiteral("cancel"));
    ASSERT_EQ(cancelled.status, 302);
    const QUrlQuery denied(QUrl(QString::fromLatin1(cancelled.location)));
    EXPECT_EQ(denied.queryItemValue(QStringLiteral("error")), u"access_denied");
    EXPECT_EQ(denied.queryItemValue(QStringLiteral("state")), u"st-1");
    EXPECT_FALSE(denied.hasQueryItem(QStringLiteral("code")));
}

// A program on the machine that holds one thing the stack issued (a code shows in the link
// handler's command line) learns nothing of any other: every code and token is its prefix and
// 256 random bits, with no counter and no tag that two of them share.
TEST_F(LocalStackSignIn, NoIssuedCodeOrTokenTellsAnythingOfAnother)
{
    const Pkce pkce = makePkce();
    const QString code = codeFor(pkce);
    const Answer exchanged = post(QStringLiteral("/api/app-sessions/exchange"), exchangeBody(code, pkce.verifier));
    ASSERT_EQ(exchanged.status, 200);
    const QString token = exchanged.json().value(u"hqs").toString();
    const QString refreshToken = exchanged.json().value(u"refresh_token").toString();
    // This refresh sends no app_slug, and it is still accepted.
    const Answer refreshed = post(QStringLiteral("/api/app-sessions/refresh"),
                                  QJsonDocument(QJsonObject{{QStringLiteral("refresh_token"), refreshToken}}).toJson());
    ASSERT_EQ(refreshed.status, 200);
    // Getting an app-data token adds the fifth kind of secret counted below.
    ASSERT_EQ(post(QStringLiteral("/api/app-data-token"), "{}", "application/json", token.toUtf8()).status, 200);
    const QString secondCode = codeFor(makePkce());

    // What the old shapes let a caller derive from a code: the live session's token, its refresh
    // token. Neither is anything here.
    for (const QString &guess : QStringList{u"hqs_" + code.mid(5), u"refresh_" + code.mid(5)}) {
        // mid(5) drops the five characters of "code-" and keeps the 64 random hex digits. Each
        // guess puts a session prefix on those same digits, and both revoke and refresh must
        // answer 401.
        EXPECT_EQ(post(QStringLiteral("/api/sessions/revoke"), "{}", "application/json", guess.toUtf8()).status, 401);
        EXPECT_EQ(post(QStringLiteral("/api/app-sessions/refresh"),
                       QJsonDocument(QJsonObject{{QStringLiteral("refresh_token"), guess}}).toJson())
                      .status,
                  401);
    }
    // The real token is still live, so the guessed revokes ended nothing.
    ASSERT_TRUE(stack.identity().isLiveSession(token));

    const QRegularExpression shape(QStringLiteral("^(code-|hqs_|refresh_|adt-)([0-9a-f]{64})$"));
    QStringList randomParts;
    for (const QString &issued : stack.identity().issuedSecrets()) {
        const auto match = shape.match(issued);
        ASSERT_TRUE(match.hasMatch()) << issued.toStdString();
        randomParts << match.captured(2);
    }
    // The seven are: two codes from codeFor, two token and refresh-token pairs (one from the
    // exchange, one from the refresh), and the app-data token.
    ASSERT_EQ(randomParts.size(), 7); // two codes, two sessions (token and refresh token), an app-data token
    // No two share a run of 12 hex digits (by chance: about 1 in 10^11 per pair).
    for (qsizetype a = 0; a < randomParts.size(); ++a) {
        for (qsizetype b = a + 1; b < randomParts.size(); ++b) {
            // Each 64-digit part has 53 windows of 12 digits, from at = 0 to 52. Every window of a
            // is looked for anywhere in b.
            for (qsizetype at = 0; at + 12 <= 64; ++at)
                ASSERT_FALSE(randomParts[b].contains(randomParts[a].mid(at, 12))) << randomParts[a].toStdString()
                                                                                  << " and " << randomParts[b].toStdString();
        }
    }
}

// The headless run's approval: a code at once only for the request that carries the run's
// secret (its own scripted browser); any other caller, a wrong secret included, gets the page.
TEST_F(LocalStackSignIn, TheHeadlessApprovalHandsACodeOnlyToTheHolderOfTheRunsSecret)
{
    // The secret is 64 bytes with six bytes from offset 10 replaced, so it is not one repeated
    // character, and the near misses below differ from it in known places.
    const QByteArray secret = QByteArray(64, 'a').replace(10, 6, "5ec7e7");
    stack.identity().approvalSecret = secret;
    const QUrlQuery request = authorizeRequest(makePkce(), QStringLiteral("st-h"));
    // A null QByteArray sends no header at all, while QByteArray("") is not null and sends the
    // header with an empty value. This lets the cases tell absence apart from an empty value.
    const auto ask = [&](const QByteArray &sent) {
        QNetworkRequest page(url(u"/authorize?" + request.toString(QUrl::FullyEncoded)));
        if (!sent.isNull())
            page.setRawHeader("Vono-Sign-In-Approval", sent);
        return send(page, "GET");
    };
    QByteArray wrong = secret;
    wrong[63] = 'b';
    // The senders tried are: no header, an empty header, a change in the last byte only, the first
    // half, and the secret with one extra byte. Every one must get the page.
    for (const QByteArray &sent : QList<QByteArray>{QByteArray(), QByteArray(""), wrong, secret.left(32), secret + 'a'}) {
        const Answer page = ask(sent);
        EXPECT_EQ(page.status, 200) << sent.toStdString();
        EXPECT_TRUE(page.location.isEmpty()) << sent.toStdString();
        EXPECT_TRUE(page.body.contains(">Allow<")) << sent.toStdString();
    }
    // No secret was issued for any of them, so a refused approval does not even mint a code that
    // then goes unused.
    EXPECT_TRUE(stack.identity().issuedSecrets().isEmpty());

    const Answer approved = ask(secret);
    ASSERT_EQ(approved.status, 302);
    const QUrl callback(QString::fromLatin1(approved.location));
    EXPECT_EQ(callback.adjusted(QUrl::RemoveQuery).toString(), LocalStack::RedirectUri);
    EXPECT_EQ(QUrlQuery(callback).queryItemValue(QStringLiteral("state")), u"st-h");
    EXPECT_TRUE(QUrlQuery(callback).queryItemValue(QStringLiteral("code")).startsWith(u"code-"));
}

// In a real browser: Allow on the page the stack showed leads to the page that says, once the
// app has exchanged the code, that it is signed in and the tab can be closed.
TEST_F(LocalStackSignIn, AfterAllowTheBrowserTabSaysTheHostIsSignedIn)
{
    const Pkce pkce = makePkce();
    const QUrlQuery request = authorizeRequest(pkce, QStringLiteral("st-2"));
    ChromiumViewer browser;
    DevToolsPage page;
    ASSERT_TRUE(browser.start(url(u"/authorize?" + request.toString(QUrl::FullyEncoded)), true));
    ASSERT_TRUE(page.attach(browser.devToolsUrl()));
    ASSERT_TRUE(page.waitFor(QStringLiteral("document.getElementById('allow') !== null")));
    ASSERT_TRUE(page.evaluate(QStringLiteral("document.getElementById('allow').click(); true")));
    // The stack's log is printed on failure, because a missing hand-off page leaves no other trace
    // in the browser.
    ASSERT_TRUE(page.waitFor(QStringLiteral("document.getElementById('continue') !== null")))
        << "no hand-off page: " << log.join(u'\n').toStdString();
    const auto href = page.evaluate(QStringLiteral("document.getElementById('continue').href"));
    ASSERT_TRUE(href && href->isString());
    const QString code = QUrlQuery(QUrl(href->toString())).queryItemValue(QStringLiteral("code"));
    // The status text is checked before the exchange, and the test then waits for it to change.
    // This shows the page updates itself rather than having been rendered once.
    EXPECT_EQ(page.text(QStringLiteral("status")), u"Finishing the sign-in in Vono Host\u2026");
    ASSERT_EQ(post(QStringLiteral("/api/app-sessions/exchange"), exchangeBody(code, pkce.verifier)).status, 200);
    EXPECT_TRUE(page.waitFor(
        QStringLiteral("document.getElementById('status').textContent === 'Vono Host is signed in. You can close this tab.'")))
        << page.text(QStringLiteral("status")).toStdString();
}

// Allow counts only from the page the stack showed for that very request: another page cannot
// post it, nor reuse or alter the stack's own form.
TEST_F(LocalStackSignIn, AllowWithoutTheTokenOfThatRequestsPageGetsNoCode)
{
    const QUrlQuery request = authorizeRequest(makePkce(), QStringLiteral("st-3"));
    const QString token = consentFor(request);
    ASSERT_FALSE(token.isEmpty());
    const QString otherToken = consentFor(authorizeRequest(makePkce(), QStringLiteral("st-other")));
    QUrlQuery altered = request;
    altered.removeAllQueryItems(QStringLiteral("state"));
    altered.addQueryItem(QStringLiteral("state"), QStringLiteral("attacker"));
    const auto withToken = [](QUrlQuery fields, const QString &value) {
        fields.addQueryItem(QStringLiteral("consent"), value);
        return fields;
    };
    const local_http::Headers foreign{{"Origin", "http://127.0.0.1:9"}};
    // The cases are built, and consentFor is called, in order before the loop runs. The fifth case
    // relies on the fourth: a refused post has still spent token. The last two use fresh tokens,
    // so only the Origin rule can refuse them.
    const struct {
        const char *what;
        QUrlQuery fields;
        local_http::Headers headers;
        int status;
    } cases[] = {
        {"no token", request, ownOrigin(), 403},
        {"a made-up token", withToken(request, QStringLiteral("00112233445566778899aabbccddeeff")), ownOrigin(), 403},
        {"the token of another request's page", withToken(request, otherToken), ownOrigin(), 403},
        {"the page's token with another state", withToken(altered, token), ownOrigin(), 403},
        {"the page's token, spent by the case before", withToken(request, token), ownOrigin(), 403},
        {"from another origin", withToken(request, consentFor(request)), foreign, 403},
        {"without an Origin (not from a page)", withToken(request, consentFor(request)), {}, 403},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Answer answer = post(QStringLiteral("/authorize"), form(c.fields, QStringLiteral("allow")), FormType, {}, c.headers);
        EXPECT_EQ(answer.status, c.status) << answer.body.toStdString();
        // No "code-" in the body means a refused Allow shows no code anywhere, not even in the
        // page text.
        EXPECT_FALSE(answer.body.contains("code-")) << answer.body.toStdString();
        EXPECT_TRUE(answer.location.isEmpty());
    }
}

// The page is the only way to a code, and a post that skips it is held to the same rules.
TEST_F(LocalStackSignIn, ARequestThatMustNotGetACodeIsRefusedWithAPageNotARedirect)
{
    const Pkce pkce = makePkce();
    // The four refusals are: a redirect on another host, another path under the app's scheme, a
    // client id that is not registered, and the plain challenge method.
    const struct {
        const char *what;
        QUrlQuery request;
        QByteArray reason;
    } cases[] = {
        {"another site's redirect", authorizeRequest(pkce, QStringLiteral("s"), QStringLiteral("https://elsewhere.example/callback")),
         "is not registered for this client"},
        {"another redirect of the app's scheme", authorizeRequest(pkce, QStringLiteral("s"), QStringLiteral("vevezidu://auth/other")),
         "is not registered for this client"},
        {"an unknown client", authorizeRequest(pkce, QStringLiteral("s"), LocalStack::RedirectUri, QStringLiteral("someone-else")),
         "is not registered"},
        {"a plain challenge", authorizeRequest(pkce, QStringLiteral("s"), LocalStack::RedirectUri, LocalStack::ClientId, QStringLiteral("plain")),
         "S256"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Answer page = get(u"/authorize?" + c.request.toString(QUrl::FullyEncoded));
        // This post carries no consent token, yet it gets the same 400 and reason as the page,
        // rather than the 403 of the consent check.
        const Answer allowed = post(QStringLiteral("/authorize"), form(c.request, QStringLiteral("allow")), FormType, {},
                                    ownOrigin());
        for (const Answer &answer : {page, allowed}) {
            EXPECT_EQ(answer.status, 400);
            EXPECT_TRUE(answer.location.isEmpty()) << answer.location.toStdString();
            EXPECT_TRUE(answer.body.contains(c.reason)) << answer.body.toStdString();
        }
    }
}

TEST_F(LocalStackSignIn, ACodeIsExchangedOnceAndOnlyWithItsVerifier)
{
    const Pkce first = makePkce();
    const Pkce second = makePkce();

    const QString tried = codeFor(first);
    // A wrong verifier gets 400 with invalid_grant as the error field.
    const Answer wrong = post(QStringLiteral("/api/app-sessions/exchange"), exchangeBody(tried, second.verifier));
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.json().value(u"error").toString(), u"invalid_grant");
    // A code that met a wrong verifier is spent: whoever guessed gets no second try.
    EXPECT_EQ(post(QStringLiteral("/api/app-sessions/exchange"), exchangeBody(tried, first.verifier)).status, 400);

    const QString code = codeFor(second);
    const Answer exchanged = post(QStringLiteral("/api/app-sessions/exchange"), exchangeBody(code, second.verifier));
    ASSERT_EQ(exchanged.status, 200) << exchanged.body.toStdString();
    // The exchange answer is decoded with the account library's own decoder, so the stack's reply
    // has to match what the host parses.
    const auto session = harbent::HqsResponse::decode(exchanged.body);
    ASSERT_TRUE(session) << qPrintable(session.error());
    EXPECT_EQ(session->harbentAccountId.raw, LocalStack::AccountId);
    EXPECT_TRUE(session->harbentAccountId.isWellFormed());
    EXPECT_EQ(session->email, LocalStack::AccountEmail);
    // The analytics mirror carries only tokens of this form.
    EXPECT_TRUE(session->hqs.startsWith(u"hqs_")) << session->hqs.toStdString();
    // A code that was exchanged successfully is also refused a second time.
    EXPECT_EQ(post(QStringLiteral("/api/app-sessions/exchange"), exchangeBody(code, second.verifier)).status, 400);

    const Answer refreshed = post(QStringLiteral("/api/app-sessions/refresh"),
                                  QJsonDocument(QJsonObject{{QStringLiteral("app_slug"), QStringLiteral("vono")},
                                                            {QStringLiteral("refresh_token"), *session->refreshToken}})
                                      .toJson(QJsonDocument::Compact));
    ASSERT_EQ(refreshed.status, 200);
    EXPECT_TRUE(harbent::HqsResponse::decode(refreshed.body));
    // The event is posted with the session's hqs token as the bearer. The stack answers 202 and
    // logs it, so the analytics path can be seen in the log.
    const Answer mirrored = post(QStringLiteral("/api/app-events"), R"({"event":"auth_completed","properties":{}})",
                                 "application/json", session->hqs.toUtf8());
    EXPECT_EQ(mirrored.status, 202);
    EXPECT_TRUE(log.contains(QStringLiteral("analytics event: auth_completed"))) << log.join(u'\n').toStdString();
}

// A pairing code names one device: one that would share another's code gets an id of its own.
TEST_F(LocalStackViewer, EveryRegisteredDeviceHasAPairingCodeOfItsOwn)
{
    const Host first = registerDevice(QStringLiteral("7c41d2e0-aaaa-4bbb-8ccc-ddddeeeeffff"), QStringLiteral("Desk"));
    // This id shares its first eight hex digits with the first one, which are what the first code
    // is made from. So its code would clash without the change below.
    const Host second = registerDevice(QStringLiteral("7c41d2e0-0000-4bbb-8ccc-ddddeeeeffff"), QStringLiteral("Laptop"));
    EXPECT_EQ(first.deviceId, u"7c41d2e0-aaaa-4bbb-8ccc-ddddeeeeffff");
    // The code is the id's first eight hex digits, upper-cased and split four and four: 7c41d2e0
    // gives 7C41-D2E0.
    EXPECT_EQ(first.code, u"7C41-D2E0");
    EXPECT_NE(second.code, first.code);
    // Registering the same proposed id again returns the relay id given the first time, not yet
    // another one.
    const Host again = registerDevice(QStringLiteral("7c41d2e0-0000-4bbb-8ccc-ddddeeeeffff"), QStringLiteral("Laptop"));
    EXPECT_EQ(again.deviceId, second.deviceId);
    EXPECT_TRUE(log.contains(u"device registered: \"Laptop\", pairing code " + second.code + u" (relay id " + second.deviceId + u")"))
        << log.join(u'\n').toStdString();
}

TEST_F(LocalStackViewer, APairingCodeThatNamesNoReachableDeviceIsToldInThePage)
{
    const Host offline = registerDevice(QStringLiteral("0b9d77aa-5c1e-4f7a-9e21-3d4c5b6a7f80"), QStringLiteral("Desk"));
    ASSERT_EQ(offline.code, u"0B9D-77AA");
    Viewer viewer;
    // openViewer returns an empty string on success and a reason otherwise.
    ASSERT_EQ(openViewer(viewer), "");

    const struct {
        QString typed;
        QString message;
    } cases[] = {
        {QStringLiteral("zzzz-9999"), QStringLiteral("No device with the pairing code ZZZZ-9999 is registered here.")},
        {QStringLiteral("0b9d77aa"), QStringLiteral("\"Desk\" is registered but not online.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        ASSERT_TRUE(enterCode(viewer, c.typed));
        EXPECT_TRUE(viewer.page.waitFor(u"document.getElementById('message').textContent === " + quoted(c.message)))
            << "message: " << viewer.page.text(QStringLiteral("message")).toStdString();
        EXPECT_EQ(viewer.page.text(QStringLiteral("state")), u"Not connected");
    }
    // An offline device gets no session from a viewer's attempt.
    EXPECT_TRUE(stack.sessionOf(offline.deviceId).isEmpty());

    // Past a few wrong codes the page says how long to wait (time stands still here).
    const std::chrono::milliseconds now{42'000'000};
    // The clock is frozen, so the lockout never runs out during the loop. The page must keep
    // naming the same 5-second wait.
    stack.setClock([now] { return now; });
    const QString waitMessage = QStringLiteral("Too many wrong pairing codes. Wait 5 seconds, then try again.");
    // At most eight wrong codes are typed, and the loop stops as soon as the wait message shows.
    // Each entry waits for a message naming that code (typed = 3 gives YYYY-0003) or for the wait
    // message.
    for (int typed = 0; typed < 8 && viewer.page.text(QStringLiteral("message")) != waitMessage; ++typed) {
        ASSERT_TRUE(enterCode(viewer, QStringLiteral("YYYY-%1").arg(typed, 4, 10, QLatin1Char('0'))));
        viewer.page.waitFor(u"document.getElementById('message').textContent.includes(" + quoted(QStringLiteral("YYYY-%1").arg(typed, 4, 10, QLatin1Char('0')))
                            + u") || document.getElementById('message').textContent === " + quoted(waitMessage));
    }
    EXPECT_EQ(viewer.page.text(QStringLiteral("message")), waitMessage);
}

TEST_F(LocalStackViewer, ASecondViewerForTheSameDeviceReplacesTheFirstCleanly)
{
    Host host = registerDevice(QStringLiteral("5e1f0a7b-2c3d-4e5f-8a9b-0c1d2e3f4a5b"), QStringLiteral("Studio"));
    ASSERT_TRUE(goOnline(host));
    const auto client = QStringLiteral("client");

    Viewer first;
    ASSERT_EQ(openViewer(first), "");
    ASSERT_TRUE(enterCode(first, host.code));
    // The host is told of the viewer through an invite, and the invite's session is the one the
    // viewer then joins.
    ASSERT_TRUE(test_wait::waitUntil([&] { return host.invites().size() == 1; }));
    const QString firstSession = host.invites().front();
    ASSERT_TRUE(test_wait::waitUntil([&] { return stack.relay().isSignalConnected(firstSession, client); }));
    // The host joins the session the invite named.
    QStringList hostFrames;
    const auto hostSignal = joinAsHost(firstSession, hostFrames);
    EXPECT_TRUE(first.page.waitFor(QStringLiteral("document.getElementById('state').textContent.includes('waiting for its offer')")))
        << first.page.text(QStringLiteral("state")).toStdString();

    Viewer second;
    ASSERT_EQ(openViewer(second), "");
    // Typing the code in lower case still reaches the same device.
    ASSERT_TRUE(enterCode(second, host.code.toLower()));
    ASSERT_TRUE(test_wait::waitUntil([&] { return host.invites().size() == 2; }));
    const QString secondSession = host.invites().back();
    EXPECT_NE(secondSession, firstSession);
    // The device's current session is now the second one, so the stack keeps one session per
    // device.
    EXPECT_EQ(stack.sessionOf(host.deviceId), secondSession);

    // The first viewer is told, its socket is closed by the relay, and the host hears it left.
    EXPECT_TRUE(first.page.waitFor(QStringLiteral(
        "document.getElementById('message').textContent === 'Another viewer took over this device.'")))
        << first.page.text(QStringLiteral("message")).toStdString();
    EXPECT_EQ(first.page.text(QStringLiteral("state")), u"Disconnected");
    // The relay closed the first viewer's socket with the stack's own close code for a replaced
    // viewer, not any other code.
    EXPECT_EQ(stack.relay().lastSignalCloseCode(firstSession, client), std::optional<int>(LocalStack::ViewerReplacedCloseCode));
    EXPECT_TRUE(test_wait::waitUntil([&] {
        return hostFrames.contains(QStringLiteral(R"({"event":"peer_left","role":"client","type":"system"})"));
    })) << hostFrames.join(u'\n').toStdString();

    // The second viewer has the device's new session to itself, and the first stays out of it.
    EXPECT_TRUE(test_wait::waitUntil([&] { return stack.relay().isSignalConnected(secondSession, client); }));
    EXPECT_TRUE(second.page.waitFor(QStringLiteral("document.getElementById('state').textContent === 'Waiting for the host…'")))
        << second.page.text(QStringLiteral("state")).toStdString();
    // The first viewer's socket stays closed, so it does not reconnect into the session that
    // replaced its own.
    EXPECT_FALSE(stack.relay().isSignalConnected(firstSession, client));
    EXPECT_TRUE(second.page.text(QStringLiteral("message")).isEmpty());
}

TEST_F(LocalStackViewer, DisconnectSaysByeToTheHostAndLeavesTheSession)
{
    Host host = registerDevice(QStringLiteral("9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d"), QStringLiteral("Laptop"));
    ASSERT_TRUE(goOnline(host));
    Viewer viewer;
    ASSERT_EQ(openViewer(viewer), "");
    ASSERT_TRUE(enterCode(viewer, host.code));
    ASSERT_TRUE(test_wait::waitUntil([&] { return host.invites().size() == 1; }));
    const QString session = host.invites().front();
    QStringList hostFrames;
    const auto hostSignal = joinAsHost(session, hostFrames);
    ASSERT_TRUE(viewer.page.waitFor(QStringLiteral("document.getElementById('state').textContent.includes('waiting for its offer')")))
        << viewer.page.text(QStringLiteral("state")).toStdString();

    // The page's Disconnect button is clicked, which must send bye to the host before the viewer
    // leaves the session.
    ASSERT_TRUE(viewer.page.evaluate(QStringLiteral("document.getElementById('disconnect').click(); true")));
    EXPECT_TRUE(test_wait::waitUntil([&] { return hostFrames.contains(QStringLiteral(R"({"type":"bye"})")); }))
        << hostFrames.join(u'\n').toStdString();
    // The test waits for the relay to drop the client, because the page's state text alone does
    // not show the socket closed.
    EXPECT_TRUE(test_wait::waitUntil([&] { return !stack.relay().isSignalConnected(session, QStringLiteral("client")); }));
    EXPECT_EQ(viewer.page.text(QStringLiteral("state")), u"Disconnected");
}

// Keys reach the host as macOS key codes from the page's own table: a code the host has no key
// for would be dropped there without a word.
TEST_F(LocalStackViewer, EveryKeyThePageSendsIsOneTheHostCanType)
{
    Viewer viewer;
    ASSERT_EQ(openViewer(viewer), "");
    // The table is read from the page itself, so the keys checked are the ones the page really
    // sends.
    const auto table = viewer.page.evaluate(QStringLiteral("MacKeys.table"));
    ASSERT_TRUE(table && table->isObject());
    const QJsonObject codes = table->toObject();
    for (auto it = codes.begin(); it != codes.end(); ++it) {
        // toInt(-1) turns a missing or non-numeric entry into -1, which then fails the code >= 0
        // check.
        const int code = it.value().toInt(-1);
        if (it.key() == u"Fn")
            continue; // no X counterpart, by design
        EXPECT_TRUE(code >= 0 && platform::keysymForMacKeyCode(quint16(code))) << it.key().toStdString() << " -> " << code;
    }
    const struct {
        const char *code;
        int mac;
    } positions[] = {{"KeyA", platform::mac_key::ANSI_A}, {"KeyE", platform::mac_key::ANSI_E},
                     {"Enter", platform::mac_key::Return}, {"Space", platform::mac_key::Space},
                     {"ShiftRight", platform::mac_key::RightShift}, {"MetaLeft", platform::mac_key::Command},
                     {"AltRight", platform::mac_key::RightOption}, {"ArrowLeft", platform::mac_key::LeftArrow},
                     {"F1", platform::mac_key::F1}, {"Numpad0", platform::mac_key::Keypad0}};
    // These spot checks confirm that a key maps to the right macOS code, not just to one the host
    // knows.
    for (const auto &p : positions)
        EXPECT_EQ(codes.value(QLatin1StringView(p.code)).toInt(-1), p.mac) << p.code;

    // Right Shift and left Command held while A goes down.
    const auto flags = viewer.page.evaluate(QStringLiteral(
        "MacKeys.modifiers({shiftKey: true, ctrlKey: false, altKey: false, metaKey: true, code: 'KeyA',"
        " getModifierState: () => false}, new Set(['ShiftRight', 'MetaLeft']))"));
    using namespace platform::event_flag;
    ASSERT_TRUE(flags);
    EXPECT_EQ(quint64(flags->toInteger()), Shift | Command | RightShiftKey | LeftCommandKey);
}
