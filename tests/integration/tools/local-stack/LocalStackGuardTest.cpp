// What keeps other web pages and other local programs away from the desktop: the stack serves
// its own origin only, takes only tokens it issued, and slows down pairing-code guesses.
#include "LocalStackFixture.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>

namespace {

// A page of another origin on 127.0.0.1: what a web site the user has open can do.
class ForeignSite {
public:
    bool start()
    {
        QObject::connect(&m_listener, &QTcpServer::newConnection, &m_listener, [this] {
            local_http::acceptConnections(m_listener, &m_listener, [](QTcpSocket *socket) {
                const auto [state, request] = local_http::readRequest(*socket);
                if (state == local_http::ReadState::Complete)
                    local_http::writeReply(*socket, 200, {{"Content-Type", "text/html"}},
                                           "<!DOCTYPE html><html><body>elsewhere</body></html>");
            });
        });
        return m_listener.listen(QHostAddress::LocalHost, 0);
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_listener.serverPort())); }

private:
    QTcpServer m_listener;
};

// What a page tries: fetch with JSON (preflighted), a simple text/plain post, presence and a
// session's signalling with tokens that are good, and the forms a page can post into a frame.
// Each socket's result is "message" when the relay spoke to it.
const char *const Probe = R"JS(
(async (p) => {
  const out = {};
  try {
    const r = await fetch(p.origin + '/local/invite', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                                      body: JSON.stringify({pairingCode: p.code})});
    out.fetchInvite = r.status;
    if (r.ok) { const a = await r.json(); out.sessionId = a.sessionId; out.secret = a.token; }
  } catch (e) { out.fetchInvite = 'blocked'; }
  try {
    const r = await fetch(p.origin + '/local/invite', {method: 'POST', mode: 'no-cors', body: JSON.stringify({pairingCode: p.code})});
    out.plainInvite = r.type === 'opaque' ? 'opaque' : r.status;
  } catch (e) { out.plainInvite = 'blocked'; }
  const ws = url => new Promise(resolve => {
    const s = new WebSocket(url);
    s.onmessage = () => { resolve('message'); s.close(); };
    s.onerror = () => resolve('error');
    s.onclose = e => resolve('closed ' + e.code);
    setTimeout(() => resolve('timeout'), 10000);
  });
  const wsOrigin = p.origin.replace('http:', 'ws:');
  out.presence = await ws(wsOrigin + '/v1/presence/' + p.device + '?token=' + p.hostToken);
  const session = p.sessionId || out.sessionId, secret = p.secret || out.secret;
  out.signal = await ws(wsOrigin + '/v1/signal/' + session + '?token=' + secret + '&role=client');
  const post = (action, enctype, fields) => {
    const frame = document.createElement('iframe');
    frame.name = 'f' + Math.random().toString(16).slice(2);
    document.body.appendChild(frame);
    const form = document.createElement('form');
    form.method = 'post'; form.action = p.origin + action; form.enctype = enctype; form.target = frame.name;
    for (const [name, value] of Object.entries(fields)) {
      const input = document.createElement('input');
      input.type = 'hidden'; input.name = name; input.value = value;
      form.appendChild(input);
    }
    document.body.appendChild(form);
    form.submit();
  };
  if (p.forms) {
    post('/local/invite', 'text/plain', {['{"pairingCode":"' + p.code + '","x":"']: '"}'});
    post('/authorize', 'application/x-www-form-urlencoded', p.consentForm);
  }
  return out;
})
)JS";

} // namespace

class LocalStackGuard : public LocalStackFixture {
protected:
    struct RawAnswer {
        int status = 0;
        QByteArray body;
        QByteArray head;
    };

    // One request as written, over a socket of its own: headers exactly as given.
    RawAnswer raw(const QByteArray &request)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, stack.port());
        if (!socket.waitForConnected(5'000))
            return {};
        socket.write(request);
        QByteArray received;
        test_wait::waitUntil([&] {
            received += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState || received.contains("\r\n\r\n{")
                   || received.startsWith("HTTP/1.1 101");
        }, 10'000);
        received += socket.readAll();
        const QList<QByteArray> statusLine = received.left(received.indexOf("\r\n")).split(' ');
        return RawAnswer{statusLine.value(1).toInt(), received.mid(received.indexOf("\r\n\r\n") + 4),
                         received.left(received.indexOf("\r\n\r\n"))};
    }

    QByteArray jsonPost(const QByteArray &path, const QByteArray &body, const QByteArray &extraHeaders,
                        const QByteArray &type = "application/json")
    {
        return "POST " + path + " HTTP/1.1\r\nHost: " + hostHeader() + "\r\nContent-Type: " + type + "\r\n" + extraHeaders
               + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

    QByteArray upgrade(const QByteArray &target, const QByteArray &extraHeaders, const QByteArray &host = {})
    {
        return "GET " + target + " HTTP/1.1\r\nHost: " + (host.isEmpty() ? hostHeader() : host)
               + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               + extraHeaders + "\r\n";
    }

    QByteArray hostHeader() const { return "127.0.0.1:" + QByteArray::number(stack.port()); }
    QByteArray ownOriginHeader() const { return "Origin: " + stack.origin().toString().toLatin1() + "\r\n"; }

    // The close code a socket to `path` got, or -1 when the relay spoke to it first ("ready").
    int socketCloseCode(const QString &pathAndQuery)
    {
        QWebSocket socket;
        bool spoke = false;
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [&spoke](const QString &) { spoke = true; });
        QUrl address = url(pathAndQuery);
        address.setScheme(QStringLiteral("ws"));
        socket.open(address);
        test_wait::waitUntil([&] { return spoke || socket.state() == QAbstractSocket::UnconnectedState; }, 10'000);
        return spoke ? -1 : int(socket.closeCode());
    }

    // An invite as the viewer page makes it: the session and its viewer's secret.
    std::pair<QString, QString> invite(const QString &code, const QByteArray &cookie = {})
    {
        local_http::Headers headers = ownOrigin();
        if (!cookie.isEmpty())
            headers.append({"Cookie", cookie});
        const Answer answer = post(QStringLiteral("/local/invite"),
                                   QJsonDocument(QJsonObject{{QStringLiteral("pairingCode"), code}}).toJson(), "application/json",
                                   {}, headers);
        return {answer.json().value(u"sessionId").toString(), answer.json().value(u"token").toString()};
    }
};

// Requests from outside, raw, as another program or a rebinding page would send them.
TEST_F(LocalStackGuard, RequestsThatAreNotTheStacksOwnAreRefusedWithAClearStatus)
{
    Host host = registerDevice(QStringLiteral("3e5d7f90-1a2b-4c3d-8e4f-5a6b7c8d9e0f"), QStringLiteral("Desk"));
    ASSERT_TRUE(goOnline(host));
    const QByteArray invite = R"({"pairingCode":")" + host.code.toLatin1() + R"("})";
    const QByteArray presence = "/v1/presence/" + host.deviceId.toLatin1() + "?token=" + HostToken.toLatin1();
    const QByteArray port = QByteArray::number(stack.port());
    const struct {
        const char *what;
        QByteArray request;
        int status;
        const char *says;
    } cases[] = {
        {"a page reached by DNS rebinding", "GET / HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n\r\n", 421, "answers only for"},
        {"another port's Host", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 421, "answers only for"},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 421, "answers only for"},
        {"an invite as text/plain", jsonPost("/local/invite", invite, ownOriginHeader(), "text/plain"), 415, "application/json"},
        {"an invite from another page", jsonPost("/local/invite", invite, "Origin: https://evil.example\r\n"), 403, "other web pages"},
        {"an invite from a sandboxed page", jsonPost("/local/invite", invite, "Origin: null\r\n"), 403, "other web pages"},
        {"an invite from no page", jsonPost("/local/invite", invite, {}), 403, "own pages"},
        {"a registration with a forged token", jsonPost("/v1/devices", R"({"deviceId":"x","name":"x"})", "Authorization: Bearer hqs_forged\r\n"), 401, "unauthorized"},
        {"a registration as a form", jsonPost("/v1/devices", "deviceId=x", "Authorization: Bearer " + HostToken.toLatin1() + "\r\n", "application/x-www-form-urlencoded"), 415, "application/json"},
        {"a Sign in with Apple exchange", jsonPost("/api/integrations/apple/authcode", R"({"authorization_code":"anything"})", {}), 404, "no Sign in with Apple"},
        {"presence from another page", upgrade(presence, "Origin: https://evil.example\r\n"), 403, "other web pages"},
        {"presence under a rebound Host", upgrade(presence, {}, "rebound.example:" + port), 421, "answers only for"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const RawAnswer answer = raw(c.request);
        EXPECT_EQ(answer.status, c.status) << answer.body.toStdString();
        EXPECT_TRUE(answer.body.contains(c.says)) << answer.body.toStdString();
    }
    // The same, as the stack's own page and the host send them, pass; no other page may frame
    // the stack's pages.
    const RawAnswer page = raw("GET / HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.head.contains("X-Frame-Options: DENY") && page.head.contains("frame-ancestors 'none'"))
        << page.head.toStdString();
    EXPECT_EQ(raw(jsonPost("/local/invite", invite, ownOriginHeader())).status, 200);
    EXPECT_EQ(raw(upgrade(presence, ownOriginHeader())).status, 101);
    EXPECT_EQ(host.invites().size(), 1) << "only the page's own invite reached the host";
    EXPECT_EQ(stack.relay().presenceConnectionCount(host.deviceId), 2);
}

// Sockets with tokens the stack did not issue to that caller are closed (4401) before the relay
// says a word: nobody takes over the device's presence or a session's seat.
TEST_F(LocalStackGuard, OnlyTheSignedInHostAndTheInvitedViewerGetIn)
{
    Host host = registerDevice(QStringLiteral("6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d"), QStringLiteral("Desk"));
    ASSERT_TRUE(goOnline(host));
    const auto [session, secret] = invite(host.code);
    ASSERT_FALSE(secret.isEmpty());
    const QString signal = u"/v1/signal/" + session;
    constexpr int BadToken = 4401;
    const struct {
        const char *what;
        QString path;
        int closeCode;
    } cases[] = {
        {"presence with a forged token", u"/v1/presence/" + host.deviceId + u"?token=x", BadToken},
        {"presence with the viewer's secret", u"/v1/presence/" + host.deviceId + u"?token=" + secret, BadToken},
        {"a viewer without the invite's secret", signal + u"?role=client", BadToken},
        {"a viewer with another secret", signal + u"?role=client&token=0123456789abcdef", BadToken},
        {"a viewer with the host's token", signal + u"?role=client&token=" + HostToken, BadToken},
        {"the viewer playing the host", signal + u"?role=host&token=" + secret, BadToken},
        {"another session's viewer seat", u"/v1/signal/other-session?role=client&token=" + secret, BadToken},
        {"the invited viewer", signal + u"?role=client&token=" + secret, -1},
        {"the signed-in host", signal + u"?role=host&token=" + HostToken, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(socketCloseCode(c.path), c.closeCode);
    }
    EXPECT_EQ(stack.relay().presenceConnectionCount(host.deviceId), 1) << "a forged presence took the device's place";
    EXPECT_FALSE(host.presenceMessages.join(u'\n').contains(u"replaced"));

    // A newer invite for the device ends the older viewer's secret with its session.
    const auto [newer, newerSecret] = invite(host.code);
    EXPECT_EQ(socketCloseCode(signal + u"?role=client&token=" + secret), BadToken);
    EXPECT_EQ(socketCloseCode(u"/v1/signal/" + newer + u"?role=client&token=" + newerSecret), -1);
}

// A loop of wrong codes, on virtual time: a few cost nothing, then each waits twice as long as
// the one before; the guesser is told how long, and even the right code is not looked at while
// it waits. A page that was not guessing connects at once.
TEST_F(LocalStackGuard, GuessingPairingCodesIsSlowedWhileAFreshViewerConnectsAtOnce)
{
    std::chrono::milliseconds now{1'000'000};
    stack.setClock([&now] { return now; });
    Host host = registerDevice(QStringLiteral("c0de0001-2b3c-4d5e-8f60-718293a4b5c6"), QStringLiteral("Desk"));
    ASSERT_TRUE(goOnline(host));

    // Ten minutes of guessing as fast as the stack lets it.
    int tried = 0;
    int refused = 0;
    QStringList waits;
    const auto end = now + std::chrono::minutes(10);
    for (int guess = 0; now < end; ++guess) {
        const QString code = QStringLiteral("ZZ%1").arg(guess, 6, 10, QLatin1Char('0'));
        const Answer answer = post(QStringLiteral("/local/invite"),
                                   QJsonDocument(QJsonObject{{QStringLiteral("pairingCode"), code}}).toJson(),
                                   "application/json", {}, ownOrigin());
        if (answer.status == 429) {
            ++refused;
            // While it waits, not even the right code is looked at.
            const Answer right = post(QStringLiteral("/local/invite"),
                                      QJsonDocument(QJsonObject{{QStringLiteral("pairingCode"), host.code}}).toJson(),
                                      "application/json", {}, ownOrigin());
            ASSERT_EQ(right.status, 429) << right.body.toStdString();
            const int seconds = answer.json().value(u"retryAfter").toInt();
            ASSERT_GT(seconds, 0);
            EXPECT_EQ(answer.json().value(u"error").toString(),
                      QStringLiteral("Too many wrong pairing codes. Wait %1 %2, then try again.")
                          .arg(seconds)
                          .arg(seconds == 1 ? QStringLiteral("second") : QStringLiteral("seconds")));
            waits << QString::number(seconds);
            now += std::chrono::seconds(seconds);
            --guess; // the same code again once the wait is over
            continue;
        }
        ASSERT_EQ(answer.status, 404) << "the guesser got in: " << answer.body.toStdString();
        ++tried;
        ASSERT_LT(tried, 40) << "not slowed: " << waits.join(u' ').toStdString();
        now += std::chrono::milliseconds(50);
    }
    // Five free, then waits of 5, 10, 20, 40, 80, 160 s... fill the ten minutes after a handful.
    EXPECT_LE(tried, 14) << waits.join(u' ').toStdString();
    EXPECT_GE(tried, 6);
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(host.invites().isEmpty()) << "an invite reached the host from the guesser";

    // The viewer page that the guesser is not: its own cookie, no wrong codes, in at once.
    const Answer page = get(QStringLiteral("/"));
    ASSERT_EQ(page.status, 200);
    QByteArray cookie;
    for (const QNetworkCookie &c : net.cookieJar()->cookiesForUrl(url(QStringLiteral("/"))))
        cookie = c.name() + '=' + c.value();
    ASSERT_TRUE(cookie.startsWith(LocalStack::ViewerCookie)) << "the page set no viewer cookie";
    const auto [session, secret] = invite(host.code, cookie);
    EXPECT_FALSE(session.isEmpty());
    EXPECT_EQ(socketCloseCode(u"/v1/signal/" + session + u"?role=client&token=" + secret), -1);
    EXPECT_EQ(host.invites(), QStringList{session});
}

// Guesses spread over many pages meet the limit of all of them together, and that limit never
// stops a page that was not guessing: what was seen was 40 wrong codes from 8 fresh pages, then
// the right code from a fresh page refused, and one wrong code each time the wait ended keeping
// everyone out for a quarter of an hour at a time.
TEST_F(LocalStackGuard, GuessingFromManyPagesIsSlowedButNeverStopsAFreshPageWithTheRightCode)
{
    std::chrono::milliseconds now{5'000'000};
    stack.setClock([&now] { return now; });
    Host host = registerDevice(QStringLiteral("f7e50001-2b3c-4d5e-8f60-718293a4b5c6"), QStringLiteral("Desk"));
    ASSERT_TRUE(goOnline(host));
    // A page as a browser opens it: its own cookie jar, the page, its cookie.
    const auto newPage = [this] {
        net.setCookieJar(new QNetworkCookieJar(&net));
        EXPECT_EQ(get(QStringLiteral("/")).status, 200);
        QByteArray cookie;
        for (const QNetworkCookie &c : net.cookieJar()->cookiesForUrl(url(QStringLiteral("/"))))
            cookie = c.name() + '=' + c.value();
        return cookie;
    };
    const auto guess = [this](const QByteArray &cookie, const QByteArray &code) {
        net.setCookieJar(new QNetworkCookieJar(&net)); // only the page's own cookie goes with it
        return post(QStringLiteral("/local/invite"), R"({"pairingCode":")" + code + R"("})", "application/json", {},
                    local_http::Headers{{"Origin", stack.origin().toString().toLatin1()}, {"Cookie", cookie}});
    };
    const auto freshPageGetsIn = [&] {
        const auto [session, secret] = invite(host.code, newPage());
        return !session.isEmpty() && socketCloseCode(u"/v1/signal/" + session + u"?role=client&token=" + secret) == -1;
    };

    QList<QByteArray> guessers;
    int wrong = 0;
    for (int page = 0; page < 8; ++page) {
        guessers << newPage();
        for (int i = 0; i < 5; ++i) {
            const int status = guess(guessers.last(), QByteArray("ZZZZ-000") + char('0' + i)).status;
            ASSERT_TRUE(status == 404 || status == 429) << status;
            wrong += status == 404 ? 1 : 0;
        }
        now += std::chrono::milliseconds(100);
    }
    EXPECT_GT(wrong, 20) << "the limit of all pages came before its twenty free codes";
    // All of them wait now, as does any page that guessed before.
    EXPECT_EQ(guess(guessers.first(), "ZZZZ-0009").status, 429);
    EXPECT_EQ(guess(guessers.first(), host.code.toLatin1()).status, 429) << "a guessing page's right code was looked at";
    EXPECT_TRUE(freshPageGetsIn());

    // One wrong code from one of them each time the wait ends, for an hour: a fresh page is in
    // each time it comes.
    int freshPages = 0;
    for (const auto end = now + std::chrono::hours(1); now < end;) {
        const Answer answer = guess(guessers[freshPages % guessers.size()], "ZZZZ-0010");
        if (answer.status == 429) {
            now += std::chrono::seconds(answer.json().value(u"retryAfter").toInt());
            continue;
        }
        ASSERT_EQ(answer.status, 404);
        ASSERT_TRUE(freshPageGetsIn()) << "after " << freshPages << " fresh pages";
        ++freshPages;
        now += std::chrono::milliseconds(10);
    }
    EXPECT_GE(freshPages, 4);
    EXPECT_EQ(host.invites().size(), freshPages + 1);

    // A guesser that makes itself a fresh page for every code gains little: while all pages wait,
    // new pages come in fresh at the overall rate only (twenty, then one every 3 s); the others
    // wait with the rest. Two minutes of it, four pages a second:
    int lookedAt = 0;
    int refused = 0;
    for (const auto end = now + std::chrono::minutes(2); now < end; now += std::chrono::milliseconds(250)) {
        const Answer answer = guess(newPage(), "ZZZZ-0011");
        ASSERT_NE(answer.status, 200);
        (answer.status == 429 ? refused : lookedAt) += 1;
    }
    // At most: the twenty free codes of all pages (should the last wait have run out), twenty
    // new pages, then one every 3 s.
    EXPECT_LE(lookedAt, 20 + 20 + 120 / 3 + 1) << refused << " refused";
    EXPECT_GE(refused, 480 - 81);
}

// A web page the user has open elsewhere, in a real browser: nothing it sends reaches the host,
// even with tokens that would be good; the stack's own page does the same things and gets in.
TEST_F(LocalStackGuard, AnotherOriginsPageInTheBrowserIsRefusedWhereTheStacksOwnPageGetsIn)
{
    Host host = registerDevice(QStringLiteral("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"), QStringLiteral("Desk"));
    ASSERT_TRUE(goOnline(host));
    Host spare = registerDevice(QStringLiteral("9e8d7c6b-5a49-4837-a261-504f3e2d1c0b"), QStringLiteral("Spare"));

    const auto run = [&](DevToolsPage &page, QJsonObject parameters) {
        parameters.insert(QStringLiteral("origin"), stack.origin().toString());
        parameters.insert(QStringLiteral("code"), host.code);
        parameters.insert(QStringLiteral("device"), spare.deviceId);
        parameters.insert(QStringLiteral("hostToken"), HostToken);
        const QString call = QString::fromLatin1(Probe) + u"(" + QString::fromUtf8(QJsonDocument(parameters).toJson(QJsonDocument::Compact)) + u")";
        const auto result = page.evaluate(call, 60'000);
        return result ? result->toObject() : QJsonObject();
    };

    Viewer own;
    ASSERT_EQ(openViewer(own), "");
    const QJsonObject mine = run(own.page, {});
    EXPECT_EQ(mine.value(u"fetchInvite").toInt(), 200) << QJsonDocument(mine).toJson().toStdString();
    EXPECT_EQ(mine.value(u"presence").toString(), u"message");
    EXPECT_EQ(mine.value(u"signal").toString(), u"message");
    ASSERT_EQ(host.invites().size(), 1);
    const int presenceOpens = stack.relay().presenceConnectionCount(spare.deviceId);
    ASSERT_EQ(presenceOpens, 1);

    // Another origin, with the session's good secret and the host's good token in hand, and a
    // consent form the stack showed.
    const QString consentPage = QStringLiteral("/authorize?response_type=code&client_id=vono&redirect_uri=vevezidu%3A%2F%2Fauth%2Fcallback"
                                               "&state=s&code_challenge=abc&code_challenge_method=S256");
    const Answer consent = get(consentPage);
    const QRegularExpression tokenField(QStringLiteral(R"re(name="consent" value="([0-9a-f]+)")re"));
    const QString consentToken = tokenField.match(QString::fromUtf8(consent.body)).captured(1);
    ASSERT_FALSE(consentToken.isEmpty());
    const QJsonObject consentForm{{QStringLiteral("response_type"), QStringLiteral("code")},
                                  {QStringLiteral("client_id"), QStringLiteral("vono")},
                                  {QStringLiteral("redirect_uri"), QStringLiteral("vevezidu://auth/callback")},
                                  {QStringLiteral("state"), QStringLiteral("s")},
                                  {QStringLiteral("code_challenge"), QStringLiteral("abc")},
                                  {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
                                  {QStringLiteral("consent"), consentToken},
                                  {QStringLiteral("decision"), QStringLiteral("allow")}};
    ForeignSite site;
    ASSERT_TRUE(site.start());
    ChromiumViewer browser;
    DevToolsPage foreign;
    ASSERT_TRUE(browser.start(site.url(), true));
    ASSERT_TRUE(foreign.attach(browser.devToolsUrl()));
    ASSERT_TRUE(foreign.waitFor(QStringLiteral("document.readyState === 'complete' && document.body.textContent === 'elsewhere'")));
    const QJsonObject theirs = run(foreign, {{QStringLiteral("sessionId"), mine.value(u"sessionId")},
                                             {QStringLiteral("secret"), mine.value(u"secret")},
                                             {QStringLiteral("forms"), true},
                                             {QStringLiteral("consentForm"), consentForm}});
    const std::string seen = QJsonDocument(theirs).toJson().toStdString();
    EXPECT_EQ(theirs.value(u"fetchInvite").toString(), u"blocked") << seen;
    EXPECT_NE(theirs.value(u"presence").toString(), u"message") << seen;
    EXPECT_NE(theirs.value(u"signal").toString(), u"message") << seen;

    // What the stack saw: every one of them refused for its origin, nothing reached the host.
    const QString foreignOrigin = site.url().toString(QUrl::RemovePath | QUrl::StripTrailingSlash);
    const auto refusedFromThere = [&](const QString &what) {
        return log.filter(u"refused " + what).filter(u"Origin " + foreignOrigin).size();
    };
    EXPECT_TRUE(test_wait::waitUntil([&] {
        return refusedFromThere(QStringLiteral("POST /local/invite")) >= 1 && refusedFromThere(QStringLiteral("POST /authorize")) >= 1;
    })) << log.join(u'\n').toStdString();
    EXPECT_GE(refusedFromThere(QStringLiteral("OPTIONS /local/invite")) + refusedFromThere(QStringLiteral("POST /local/invite")), 2);
    EXPECT_EQ(refusedFromThere(QStringLiteral("WS /v1/presence/")), 1);
    EXPECT_EQ(refusedFromThere(QStringLiteral("WS /v1/signal/")), 1);
    EXPECT_EQ(host.invites().size(), 1) << "another page's invite reached the host";
    EXPECT_EQ(stack.relay().presenceConnectionCount(spare.deviceId), presenceOpens);
    EXPECT_TRUE(stack.identity().issuedSecrets().filter(QStringLiteral("code-")).isEmpty()) << "a code was issued";
}
