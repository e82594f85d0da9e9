// What the stack issued outlives the stack: a restarted stack (as a second run command starts it)
// takes back the sessions and devices of the one before from its state file, keeps that file
// private and bounded, and starts clean from a file it cannot use.
#include "LocalStack.h"
#include "StackState.h"
#include "Waiting.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Default-constructed, this is what send returns when a reply never finishes: status 0 and an
// empty object, so any test that checks for 200, 401 or 409 fails instead of hanging.
struct Answer {
    int status = 0;
    QJsonObject json;
};

// The pair that an exchange or a refresh answers with: token is the hqs value sent as the bearer,
// and refreshToken is what refresh spends to get the next pair.
struct Session {
    QString token;
    QString refreshToken;
};

// A stack on a free port that keeps its state in `path`, and the requests a host sends it.
class RunningStack {
public:
    // The state path and the consent switch are set before start, so the stack starts from that
    // file, and /authorize answers at once with a redirect that signIn reads. Port 0 lets start
    // take any free port. started stays false when start fails, and each test asserts it first.
    explicit RunningStack(const QString &path)
    {
        stack.keepStateIn(path);
        stack.identity().asksConsent = false;
        started = stack.start(0);
    }

    // Authorization is added only for a non-empty bearer. With ownPage, the Origin header is set
    // to the stack's own origin, as a request from the stack's viewer page would carry it.
    Answer post(const QString &path, const QJsonObject &body, const QString &bearer = {}, bool ownPage = false)
    {
        QNetworkRequest request(QUrl(stack.origin().toString() + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        if (!bearer.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
        if (ownPage)
            request.setRawHeader("Origin", stack.origin().toString().toLatin1());
        return send(net.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)));
    }

    // A browser sign-in as the host makes it, without the person (the stack approves).
    Session signIn()
    {
        // The verifier is fixed because a test only needs the pair to match. The challenge is the
        // SHA-256 of its bytes in base64url without padding, which is the S256 method named below.
        const QString verifier = QStringLiteral("verifier-0123456789-0123456789-0123456789-0123");
        const QString challenge = QString::fromLatin1(
            QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("client_id"), LocalStack::ClientId);
        query.addQueryItem(QStringLiteral("redirect_uri"), LocalStack::RedirectUri);
        query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
        query.addQueryItem(QStringLiteral("state"), QStringLiteral("s"));
        query.addQueryItem(QStringLiteral("code_challenge"), challenge);
        query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
        QNetworkRequest request(QUrl(stack.origin().toString() + u"/authorize?" + query.toString(QUrl::FullyEncoded)));
        // The 302 is kept, not followed, so its Location header can be read. Following it would
        // lead to the app's redirect URI, which nothing here serves.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        std::unique_ptr<QNetworkReply> reply(net.get(request));
        // If this wait gives up, Location and code are empty, the exchange is refused, and the
        // caller's check on an empty token fails.
        test_wait::waitUntil([&] { return reply->isFinished(); });
        const QString code = QUrlQuery(QUrl(QString::fromLatin1(reply->rawHeader("Location")))).queryItemValue(QStringLiteral("code"));
        const Answer exchanged = post(QStringLiteral("/api/app-sessions/exchange"),
                                      {{QStringLiteral("app_slug"), QStringLiteral("vono")},
                                       {QStringLiteral("code"), code},
                                       {QStringLiteral("code_verifier"), verifier}});
        // When the exchange failed, both fields come back empty, which callers detect with
        // token.isEmpty().
        return {exchanged.json.value(u"hqs").toString(), exchanged.json.value(u"refresh_token").toString()};
    }

    Answer refresh(const QString &refreshToken)
    {
        return post(QStringLiteral("/api/app-sessions/refresh"),
                    {{QStringLiteral("app_slug"), QStringLiteral("vono")}, {QStringLiteral("refresh_token"), refreshToken}});
    }

    Answer registerDevice(const QString &token, const QString &localId)
    {
        return post(QStringLiteral("/v1/devices"),
                    {{QStringLiteral("deviceId"), localId}, {QStringLiteral("name"), QStringLiteral("Desk")},
                     {QStringLiteral("platform"), QStringLiteral("linux")}},
                    token);
    }

    // What the viewer page hears for a pairing code.
    int invite(const QString &code)
    {
        // Only the status matters to the tests: 404 for a code no device has, and 409 for a device
        // that is registered but not online.
        return post(QStringLiteral("/local/invite"), {{QStringLiteral("pairingCode"), code}}, {}, true).status;
    }

    QStringList log;
    // log is declared before stack, so it is built before the stack's callback can append to it
    // and is destroyed after the stack. net, declared after stack, goes away before the stack
    // does.
    LocalStack stack{[this](const QString &line) { log << line; }};
    bool started = false;

private:
    // The reply is deleted on every return path. A body that is not a JSON object yields an empty
    // QJsonObject, not an error.
    Answer send(QNetworkReply *raw)
    {
        std::unique_ptr<QNetworkReply> reply(raw);
        if (!test_wait::waitUntil([&] { return reply->isFinished(); }))
            return {};
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                QJsonDocument::fromJson(reply->readAll()).object()};
    }

    QNetworkAccessManager net;
};

// The same proposed id is registered before and after the restart, so a matching deviceId shows
// that the restored device was recognised rather than created again.
const QString LocalId = QStringLiteral("5ad1c0de-1111-4222-8333-444455556666");

} // namespace

TEST(LocalStackState, ARestartedStackHonoursTheSessionsAndDevicesItIssued)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("stack.json"));
    Session first;
    Session refreshed;
    QString deviceId;
    {
        // The block scope destroys before, so the file is checked, and later read by a new stack,
        // only after the first stack is gone.
        RunningStack before(path);
        ASSERT_TRUE(before.started);
        first = before.signIn();
        ASSERT_FALSE(first.token.isEmpty());
        const Answer registered = before.registerDevice(first.token, LocalId);
        ASSERT_EQ(registered.status, 200);
        deviceId = registered.json.value(u"deviceId").toString();
        const Answer again = before.refresh(first.refreshToken);
        ASSERT_EQ(again.status, 200);
        refreshed = {again.json.value(u"hqs").toString(), again.json.value(u"refresh_token").toString()};
    }
    struct stat status{};
    // stat is used so that the raw mode bits can be read. Masking with 0777 drops the file type
    // bits, so 0600 means read and write for the owner and nothing for group or others.
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "session tokens are the owner's alone";

    RunningStack after(path);
    ASSERT_TRUE(after.started);
    // The host that signed in before registers again as itself and keeps its code; a used
    // refresh token stays used, the newer one is good.
    const Answer registered = after.registerDevice(refreshed.token, LocalId);
    EXPECT_EQ(registered.status, 200);
    EXPECT_EQ(registered.json.value(u"deviceId").toString(), deviceId);
    EXPECT_EQ(after.registerDevice(first.token, LocalId).status, 200) << "a refresh leaves the older session live";
    // The first refresh token was spent before the restart and is still refused after it, so
    // restoring does not revive a spent token.
    EXPECT_EQ(after.refresh(first.refreshToken).status, 401);
    EXPECT_EQ(after.refresh(refreshed.refreshToken).status, 200);
    // The count follows from the first run: the sign-in and the refresh gave two sessions, and one
    // device was registered.
    EXPECT_TRUE(after.log.contains(u"state: 2 sessions and 1 devices kept from the last run (" + path + u")"))
        << after.log.join(u'\n').toStdString();

    // A device known from before is told apart from one never registered.
    RunningStack third(path);
    // A third stack reads the same file. The code derived from the restored deviceId gives 409
    // because no host is connected, while a code nothing has gives 404.
    EXPECT_EQ(third.invite(LocalStack::pairingCode(deviceId)), 409) << "registered but not online";
    EXPECT_EQ(third.invite(QStringLiteral("ZZZZ-0000")), 404);

    // Without the file, as before this change, the same session is refused.
    QTemporaryDir elsewhere;
    // A path in another folder has no file to restore, so the token the first stacks honoured gets
    // 401 here.
    RunningStack fresh(elsewhere.filePath(QStringLiteral("stack.json")));
    EXPECT_EQ(fresh.registerDevice(refreshed.token, LocalId).status, 401);
}

TEST(LocalStackState, AFileItCannotUseIsSaidAndReplacedByAGoodOne)
{
    // There are three ways a file can be unusable: JSON cut off mid-value, a version number other
    // than the one read here, and a file one byte over StackState::MaxFileSize.
    const struct {
        const char *what;
        QByteArray content;
    } cases[] = {
        {"not JSON", "{\"version\":1,\"sessions\":[{\"tok"},
        {"another format", R"({"version":7,"sessions":[]})"},
        {"larger than any it writes", QByteArray(StackState::MaxFileSize + 1, ' ')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("stack.json"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.content);
        file.close();

        // The stack must still start and log why the file was not used. After one sign-in, the
        // file it writes in place of the bad one has to read back.
        RunningStack stack(path);
        ASSERT_TRUE(stack.started);
        EXPECT_TRUE(stack.log.join(u'\n').contains(u"state: " + path + u" cannot be used ("))
            << stack.log.join(u'\n').toStdString();
        const Session session = stack.signIn();
        ASSERT_FALSE(session.token.isEmpty());
        QString why;
        // read reports failure through why, which the assertion message prints.
        const auto written = StackState::read(path, &why);
        ASSERT_TRUE(written) << why.toStdString();
        // Exactly one session means nothing from the unusable file was carried over, and only this
        // run's sign-in was written.
        ASSERT_EQ(written->sessions.size(), 1u);
        EXPECT_EQ(written->sessions.front().token, session.token);
        EXPECT_EQ(written->accountId, LocalStack::AccountId);
    }
}

TEST(LocalStackState, TheFileStaysBoundedKeepingTheNewest)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("stack.json"));
    RunningStack stack(path);
    ASSERT_TRUE(stack.started);
    // Far more than the stack keeps, as from many runs that each signed in anew.
    std::vector<FakeIdentityService::IssuedSession> many;
    // The 2000 sessions go straight into the identity service through restoreSessions, without a
    // file. The next write then has to trim them.
    for (int i = 0; i < 2000; ++i)
        many.push_back({QStringLiteral("hqs_old_%1").arg(i), QStringLiteral("refresh_old_%1").arg(i)});
    stack.stack.identity().restoreSessions(many);
    // The sign-in comes after the injected sessions, so it is the newest one and must be the one
    // kept at the end of the list.
    const Session newest = stack.signIn();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(stack.registerDevice(newest.token, QStringLiteral("device-%1-aaaa-bbbb").arg(i, 4, 10, QLatin1Char('0'))).status, 200);

    QString why;
    const auto written = StackState::read(path, &why);
    ASSERT_TRUE(written) << why.toStdString();
    // Every bound is checked together with the newest entry, so trimming has to drop from the
    // front: the oldest sessions and devices go first.
    EXPECT_LE(written->sessions.size(), 256u);
    EXPECT_EQ(written->sessions.back().token, newest.token);
    EXPECT_LE(written->devices.size(), 64u);
    EXPECT_EQ(written->devices.back().proposedId, u"device-0099-aaaa-bbbb");
    EXPECT_LT(QFileInfo(path).size(), 64 * 1024);
    // The stack itself holds no more than it wrote.
    EXPECT_LE(stack.stack.relay().devices().size(), 64u);
    // hqs_old_0 is the oldest injected session. Its being gone shows that trimming also applies to
    // the live set, not just the file.
    EXPECT_FALSE(stack.stack.identity().isLiveSession(QStringLiteral("hqs_old_0")));
}
