#pragma once

#include "HttpExchange.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>

#include <deque>
#include <map>
#include <vector>

class QTcpSocket;

// An OpenID Connect authorization server and the identity service on 127.0.0.1, for the
// account library's end-to-end tests and the local stack. One port serves:
//   GET  /.well-known/openid-configuration  the discovery document (issuer = origin())
//   GET  /authorize                          302 to the request's redirect_uri with a fresh code
//                                            and the request's state; with `asksConsent`, a page
//                                            whose Allow / Cancel post back to /authorize first,
//                                            with a one-time token bound to that request (or at
//                                            once for the holder of `approvalSecret`); Allow
//                                            answers with a page that hands the code to the app
//                                            and says when the app has signed in
//   GET  /authorize/status?code=             {"signedIn": whether that code was exchanged}
//   POST the five identity-service paths     sessions as a real service would issue them
//   POST /api/app-events                     the app's mirrored analytics events: 202, recorded
// Every reply can be scripted per path (used once each, in order), with any headers, such as
// "Harbent-Deprecation". Without a script the service behaves: a code is good once and only
// with the verifier whose S256 challenge came with it; refresh tokens and session tokens are
// good while issued and not revoked. Every request is recorded. Main thread only.
//
// start() listens on a port of its own; a server that owns the port (the local stack) hands
// requests to answer() and says which origin it serves under with setOrigin().
class FakeIdentityService : public QObject {
    Q_OBJECT

public:
    static inline const QString DiscoveryPath = QStringLiteral("/.well-known/openid-configuration");
    static inline const QString AuthorizePath = QStringLiteral("/authorize");
    static inline const QString AuthorizeStatusPath = QStringLiteral("/authorize/status");
    static inline const QString ExchangePath = QStringLiteral("/api/app-sessions/exchange");
    static inline const QString RefreshPath = QStringLiteral("/api/app-sessions/refresh");
    static inline const QString RevokePath = QStringLiteral("/api/sessions/revoke");
    static inline const QString AppleAuthcodePath = QStringLiteral("/api/integrations/apple/authcode");
    static inline const QString AppDataTokenPath = QStringLiteral("/api/app-data-token");
    static inline const QString AppEventsPath = QStringLiteral("/api/app-events");

    using Headers = local_http::Headers;
    struct Reply {
        int status = 200;
        QByteArray body{};
        Headers headers{};
        // Nothing is ever sent: the connection stays open and silent, as with a service that
        // hangs. The client that gives up closes it (requestAbandoned).
        bool withheld = false;
    };
    // What a faulty service (or something in front of it) sends in place of its own replies:
    // nothing at all, a 200 whose body is not JSON, a 200 whose body is far larger than any of
    // its own.
    static Reply silence() { return Reply{200, {}, {}, true}; }
    static Reply garbage();
    static Reply oversized(qsizetype bytes = 64 * 1024 * 1024);
    using Request = local_http::Request;

    explicit FakeIdentityService(QObject *parent = nullptr);
    ~FakeIdentityService() override;

    bool start();
    QUrl origin() const;
    void setOrigin(QUrl origin) { m_origin = std::move(origin); }

    // Records the request and answers it: what start()'s own listener does with each request.
    Reply answer(const Request &request);
    // Keeps the connection of a withheld reply open, unanswered, until the client closes it.
    void hold(QTcpSocket *socket, const QString &path);

    // The account that every sign-in signs into, and when issued sessions expire.
    QString accountId = QStringLiteral("ha_e2e");
    QString email = QStringLiteral("e2e@example.test");
    QString appSlug = QStringLiteral("vono");
    QString sessionExpiresAt = QStringLiteral("2026-01-01T01:00:00.000Z");
    // More members of the discovery document, such as what the server says of its responses.
    QJsonObject discoveryExtras;
    // The authorization server's registrations: an authorization request naming another client
    // or redirect is refused with a page, never redirected. Empty: any.
    QString clientId;
    QStringList redirectUris;
    // Whether /authorize asks the person first (the local stack) or redirects at once (tests
    // whose browser only follows redirects).
    bool asksConsent = false;
    // With asksConsent, a GET /authorize that carries this secret in the sign_in_approval header
    // is approved at once, as when the run's own scripted browser asks (see SignInApproval.h).
    // Empty: every caller is asked.
    QByteArray approvalSecret;

    // Used once each, in order, before the default behaviour. For /authorize, `Reply::body` is
    // ignored: queueAuthorizeRedirect() scripts what the redirect carries instead.
    void queueReply(const QString &path, Reply reply) { m_scripted[path].push_back(std::move(reply)); }
    // The next /authorize redirects with these parameters (the request's state is added unless
    // they have one of their own; an empty value for "state" leaves it out).
    void queueAuthorizeRedirect(QUrlQuery parameters) { m_authorizeRedirects.push_back(std::move(parameters)); }
    // Headers added to every default reply of `path` (not to scripted ones).
    void setDefaultHeaders(const QString &path, Headers headers) { m_defaultHeaders[path] = std::move(headers); }

    // A refresh token issued before this service started (an earlier run's): good once, like
    // the service's own.
    void acceptRefreshToken(const QString &token) { m_refreshTokens.insert(token); }
    // The same for a session token: live until revoked.
    void acceptSession(const QString &token) { m_sessions.insert(token); }
    // Whether `token` is a session token this service issued (or accepted) and has not revoked.
    bool isLiveSession(const QString &token) const { return m_sessions.contains(token); }
    // A session it issued: the session token and the refresh token that came with it, each empty
    // once it is no longer good (revoked, used, or never live).
    struct IssuedSession {
        QString token;
        QString refreshToken;
        bool operator==(const IssuedSession &) const = default;
    };
    // The issued sessions of which something is still good, oldest first: what a service that
    // restarts keeps.
    std::vector<IssuedSession> issuedSessions() const;
    // Takes back sessions an earlier run issued (oldest first), under the same bound as its own:
    // beyond it the oldest go.
    void restoreSessions(const std::vector<IssuedSession> &sessions);
    // Off: requests and issued secrets are not kept (requests(), issuedSecrets() stay empty), for
    // a service that runs for days. On by default, for tests.
    void setRecording(bool recording) { m_recording = recording; }

    const std::vector<Request> &requests() const { return m_requests; }
    std::vector<Request> requestsTo(const QString &path) const;
    QSet<QString> liveSessions() const { return m_sessions; }
    // Every authorization code, session token, refresh token and app-data token handed out
    // (random, see IssuedToken.h), for tests that look for them where they must not be.
    const QStringList &issuedSecrets() const { return m_issued; }

Q_SIGNALS:
    void requestReceived(const FakeIdentityService::Request &request);
    // The client closed a connection whose reply was withheld: it gave up waiting.
    void requestAbandoned(const QString &path);

private:
    void acceptConnection();
    void readRequest(QTcpSocket *socket);
    Reply route(const Request &request);
    Reply authorize(const Request &request);
    Reply refuseAuthorization(const QUrlQuery &parameters) const;
    Reply redirectWithCode(const QUrl &redirect, const QUrlQuery &parameters);
    QString issueCode(const QUrlQuery &parameters);
    Reply signedInPage(const QUrl &redirect, const QUrlQuery &parameters);
    Reply authorizeStatus(const Request &request) const;
    QString consentToken(const QUrlQuery &parameters);
    bool takeConsentToken(const QUrlQuery &parameters);
    Reply exchange(const Request &request);
    Reply refresh(const Request &request);
    Reply revoke(const Request &request);
    Reply appleAuthcode(const Request &request);
    Reply appDataToken(const Request &request);
    QJsonObject issueSession();
    void forgetOldestSessions();
    bool bearerIsLive(const Request &request) const;

    QTcpServer m_listener;
    QUrl m_origin;
    std::map<QString, std::deque<Reply>> m_scripted;
    std::map<QString, Headers> m_defaultHeaders;
    std::deque<QUrlQuery> m_authorizeRedirects;
    std::vector<Request> m_requests;
    QHash<QString, QString> m_codeChallenges; // issued code -> its S256 challenge
    QStringList m_codeOrder;                  // the codes above, oldest first, to bound them
    QHash<QString, QString> m_consents;       // consent token -> the request it was shown for
    QStringList m_consentOrder;
    QStringList m_exchangedCodes;             // the latest codes that became sessions
    QStringList m_sessionOrder;               // live hqs tokens, oldest first, to bound them
    bool m_recording = true;
    QSet<QString> m_sessions;                  // live hqs tokens
    QSet<QString> m_refreshTokens;             // live refresh tokens
    QStringList m_issued;
};
