// HarbentAccountManager's sign-in, restore, sign-out and app-data-token flows.
//
// Every flow copies the components it needs (shared) into its own frame before its first
// suspension and holds the manager only through a QPointer: a manager destroyed mid-flow lets
// the flow finish its keychain and network work but makes no transition.
#include "HarbentAccount/HarbentAccountManager.h"

#include "HarbentAccount/AuthClient.h"
#include "HarbentAccount/HqsResponse.h"
#include "HarbentAccount/KeychainStorage.h"
#include "HarbentAccount/OAuthDriver.h"
#include "HarbentAccount/SignInWithAppleDriver.h"
#include "HarbentAccount/StoredSession.h"
#include "Platform/Clock/Clock.h"

namespace harbent {

namespace {

HarbentDate nowOf(const platform::Clock &clock)
{
    return std::chrono::floor<std::chrono::milliseconds>(clock.now());
}

// Failures that say nothing about the stored session: the service was not reached, it failed
// on its own side, or what came back was not its answer (a body that is not its JSON, or one cut
// off at the size limit: a proxy's page, a broken transfer). Only the service's own refusal ends
// the session; after these the refresh token may still be good, so restore keeps it.
bool isTransient(const HarbentError &error)
{
    return error.kind() == HarbentError::Kind::networkUnavailable
        || error.kind() == HarbentError::Kind::malformedResponse
        || (error.kind() == HarbentError::Kind::serverError && error.status() >= 500);
}

} // namespace

HarbentError HarbentAccountManager::mapInteractiveError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const HarbentError &e) {
        return e;
    } catch (const std::exception &e) {
        return HarbentError::authorizationFailed(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        return HarbentError::authorizationFailed(QStringLiteral("unknown error"));
    }
}

QCoro::Task<std::optional<StoredSession>> HarbentAccountManager::readSession(KeychainStorage &storage)
{
    co_return co_await storage.getJSONAsync<StoredSession>(KeychainStorage::Keys::session);
}

QCoro::Task<HarbentAccount> HarbentAccountManager::complete(QPointer<HarbentAccountManager> self,
                                                            KeychainStorage &storage, platform::Clock &clock,
                                                            HqsResponse exchange)
{
    const StoredSession session{
        exchange.hqs,
        exchange.refreshToken,
        exchange.expiresAt,
        HarbentAccount{exchange.harbentAccountId, exchange.email, std::nullopt},
        exchange.appSlug,
        nowOf(clock),
    };
    co_await storage.setAsync(session.encoded(), KeychainStorage::Keys::session);
    transitionOnMain(self, State::signedIn(session.account));
    co_return session.account;
}

QCoro::Task<HarbentAccount> HarbentAccountManager::signIn(QPointer<QObject> anchor)
{
    const QPointer<HarbentAccountManager> self(this);
    const auto storage = m_storage;
    const auto client = m_authClient;
    const auto driver = m_oauthDriver;
    platform::Clock &clock = m_clock;

    transitionOnMain(self, State::signingIn(true));
    std::exception_ptr failure;
    try {
        if (!driver)
            throw HarbentError::authorizationFailed(QStringLiteral("no_sign_in_driver"));
        const OAuthAuthorizationResult result = co_await driver->authorize(anchor);
        const HqsResponse exchange = co_await client->exchangeAuthCode(result.authorizationCode, result.codeVerifier);
        co_return co_await complete(self, *storage, clock, exchange);
    } catch (...) {
        failure = std::current_exception();
    }
    const HarbentError error = mapInteractiveError(failure);
    transitionOnMain(self, State::failed(error));
    throw error;
}

QCoro::Task<HarbentAccount> HarbentAccountManager::signInWithApple(QPointer<QObject> anchor)
{
    const QPointer<HarbentAccountManager> self(this);
    const auto storage = m_storage;
    const auto client = m_authClient;
    const QString appSlug = m_config.appSlug;
    std::unique_ptr<SignInWithAppleDriver> driver = m_makeAppleDriver ? m_makeAppleDriver() : nullptr;
    platform::Clock &clock = m_clock;

    transitionOnMain(self, State::signingIn(true));
    std::exception_ptr failure;
    try {
        if (!driver)
            throw HarbentError::authorizationFailed(QStringLiteral("siwa_unavailable"));
        const auto authorization = co_await driver->authorize(anchor);
        const auto reply = co_await client->exchangeAppleAuthCode(authorization.authorizationCode,
                                                                  authorization.identityToken);
        if (!reply.hqs || !reply.harbentAccountId || !reply.email || !reply.expiresAt)
            throw HarbentError::authorizationFailed(QStringLiteral("apple_authcode_unavailable"));
        const StoredSession session{
            *reply.hqs,
            reply.refreshToken,
            *reply.expiresAt,
            HarbentAccount{HarbentAccountID{*reply.harbentAccountId}, *reply.email, std::nullopt},
            appSlug,
            nowOf(clock),
        };
        co_await storage->setAsync(session.encoded(), KeychainStorage::Keys::session);
        transitionOnMain(self, State::signedIn(session.account));
        co_return session.account;
    } catch (...) {
        failure = std::current_exception();
    }
    const HarbentError error = mapInteractiveError(failure);
    transitionOnMain(self, State::failed(error));
    throw error;
}

QCoro::Task<std::optional<HarbentAccount>> HarbentAccountManager::restore()
{
    const QPointer<HarbentAccountManager> self(this);
    const auto storage = m_storage;
    const auto client = m_authClient;
    platform::Clock &clock = m_clock;

    const std::optional<StoredSession> stored = co_await readSession(*storage);
    if (!stored)
        co_return std::nullopt;

    if (stored->isExpired(nowOf(clock)) && stored->refreshToken) {
        std::optional<HarbentError> failure;
        try {
            const HqsResponse exchange = co_await client->refreshSession(*stored->refreshToken);
            co_return co_await complete(self, *storage, clock, exchange);
        } catch (const HarbentError &e) {
            failure = e;
        } catch (...) {
            failure = HarbentError::malformedResponse();
        }
        // A refresh that could not reach the service proves nothing about the session: keep
        // it for the next launch rather than signing the user out for a network outage.
        if (!isTransient(*failure))
            co_await storage->deleteDataAsync(KeychainStorage::Keys::session);
        co_return std::nullopt;
    }

    if (stored->isExpired(nowOf(clock))) {
        co_await storage->deleteDataAsync(KeychainStorage::Keys::session);
        co_return std::nullopt;
    }
    transitionOnMain(self, State::signedIn(stored->account));
    co_return stored->account;
}

QCoro::Task<> HarbentAccountManager::signOut()
{
    const QPointer<HarbentAccountManager> self(this);
    const auto storage = m_storage;
    const auto client = m_authClient;

    // Named before it is tested: with GCC 12 a task awaited inside an if condition is never
    // destroyed.
    const std::optional<StoredSession> stored = co_await readSession(*storage);
    if (stored) {
        try {
            co_await client->revokeSession(stored->hqs);
        } catch (...) {
            // The session is forgotten here whatever the service says.
        }
    }
    co_await storage->deleteDataAsync(KeychainStorage::Keys::session);
    transitionOnMain(self, State::signedOut());
}

QCoro::Task<QString> HarbentAccountManager::getAppDataToken()
{
    const auto storage = m_storage;
    const auto client = m_authClient;
    const std::optional<StoredSession> stored = co_await readSession(*storage);
    if (!stored)
        throw HarbentError::notSignedIn();
    const AuthClient::AppDataTokenResponse reply = co_await client->fetchAppDataToken(stored->hqs);
    co_return reply.appDataToken;
}

} // namespace harbent
