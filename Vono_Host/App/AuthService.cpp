/*
 * Keeps the application's sign-in model in step with the account library's manager. attach
 * subscribes to the manager's state changes and queues a restore of the stored session. Each state
 * then passes through applyManagerState, which, for a signed-in state, first reads the stored
 * session token and then sets token, account ID, email and state together under a SignedInWatch.
 * Generation counters let a newer state supersede a run still waiting on the keychain, and
 * superseded runs wait until newestStateApplied completes them. beginSignIn and signOut drive the
 * manager and record analytics, and construction clears data left by an older sign-in scheme.
 */
#include "Vono_Host/App/AuthService.h"

#include "HarbentAccount/HarbentError.h"
#include "HarbentAccount/KeychainStorage.h"
#include "Platform/Core/Graphemes.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Log/Log.h"
#include "Vono_Host/App/Analytics.h"
#include "Vono_Host/App/Constants.h"
#include "Vono_Host/App/HarbentAccountBridge.h"

#include <QGuiApplication>
#include <QWindow>

namespace vono {

using harbent::HarbentError;
using ManagerState = harbent::HarbentAccountManager::State;

namespace {

// The auth_transport value attached to every sign-in analytics event.
const QString AuthTransport = QStringLiteral("aswas");

// Defaults keys of the older sign-in scheme: any one present marks a person who signed in the old
// way, and all of them are removed at every construction.
const char *const LegacyDefaultsKeys[] = {
    "vono.auth.email", "vono.auth.uid", "vono.auth.idToken", "vono.auth.refreshToken", "vono.auth.issuedAt",
};
// Keychain accounts of the older scheme, stored under the service made of the app identifier
// followed by LegacyKeychainServiceSuffix.
const char *const LegacyKeychainAccounts[] = {"harbent-app-session", "firebase-session"};
// Leftovers of a browser sign-in in progress, removed at every construction whether or not they
// are present.
const char *const PendingBrowserSignInKeys[] = {
    "vono.host.pendingAuthState", "vono.host.pendingAuthNonce", "vono.host.pendingAuthCodeVerifier",
    "vono.host.pendingAuthStartedAt", "vono.host.pendingAuthLoopbackPort",
};

// The text a person reads for a failed sign-in: the library's message, else the error's own.
QString describe(const std::exception &error)
{
    // The library's error is tried first, then the application's own AuthError, and only then the
    // plain what() text.
    if (const auto *harbentError = dynamic_cast<const HarbentError *>(&error))
        return harbentError->errorDescription();
    if (const auto *authError = dynamic_cast<const AuthError *>(&error))
        return authError->errorDescription();
    return QString::fromUtf8(error.what());
}

// Only the library's authorizationCancelled kind counts as a cancellation; an AuthError never
// does.
bool isCancellation(const std::exception &error)
{
    const auto *harbentError = dynamic_cast<const HarbentError *>(&error);
    return harbentError && harbentError->kind() == HarbentError::Kind::authorizationCancelled;
}

} // namespace

// Relies on m_kind being declared before m_what, so errorDescription reads an initialised kind;
// what() then returns a buffer that lives as long as the error.
AuthError::AuthError(Kind kind) : m_kind(kind), m_what(errorDescription().toUtf8()) {}

QString AuthError::errorDescription() const
{
    switch (m_kind) {
    case Kind::unavailable:
        return QStringLiteral("Harbent Account is temporarily unavailable. Please try again in a minute.");
    case Kind::browserOpenFailed:
        return QStringLiteral("Couldn't open your browser for Harbent Account sign-in.");
    }
    // Reached only for a kind outside the enum, which gives an empty message.
    return {};
}

// Nested watches are allowed: an inner watch's destructor stays silent because the counter is
// still above zero, so only the outermost reports, against its own starting value.
AuthService::SignedInWatch::SignedInWatch(AuthService &service) : m_service(service), m_was(service.isSignedIn())
{
    ++m_service.m_signedInWatches;
}

AuthService::SignedInWatch::~SignedInWatch()
{
    --m_service.m_signedInWatches;
    m_service.signedInMayHaveChanged(m_was);
}

QPointer<QObject> AuthService::applicationWindow()
{
    // A QCoreApplication without a GUI has no windows to offer, so the sign-in has no anchor.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return nullptr;
    if (QWindow *focused = QGuiApplication::focusWindow())
        return focused;
    const QWindowList topLevel = QGuiApplication::topLevelWindows();
    for (QWindow *window : topLevel) {
        if (window->isVisible())
            return window;
    }
    const QWindowList all = QGuiApplication::allWindows();
    return all.isEmpty() ? nullptr : all.first();
}

// m_sessionReader is built from m_deps.keychain, which works because m_deps is declared before it
// and so is already moved in.
AuthService::AuthService(Dependencies dependencies, QObject *parent)
    : QObject(parent), m_deps(std::move(dependencies)), m_sessionReader(m_deps.keychain)
{
    // Starts the keychain removals without awaiting them; they carry on after the constructor
    // returns.
    clearLegacyKeychainAndDefaults();
    if (m_deps.browserSession)
        connect(m_deps.browserSession, &platform::BrowserWebAuthenticationSession::manualAddressChanged, this,
                &AuthService::signInManualAddressChanged);
}

void AuthService::cancelSignIn()
{
    if (m_deps.browserSession)
        m_deps.browserSession->cancel();
}

std::optional<platform::BrowserWebAuthenticationSession::ManualOpen> AuthService::signInManualAddress() const
{
    return m_deps.browserSession ? m_deps.browserSession->manualAddress() : std::nullopt;
}

AuthService::~AuthService()
{
    // Their frames resume after this, find the service gone and end.
    newestStateApplied();
}

void AuthService::clearLegacyKeychainAndDefaults()
{
    platform::Defaults &defaults = m_deps.defaults;
    // Someone who signed in the old way has to pass through onboarding again.
    for (const char *key : LegacyDefaultsKeys) {
        // One legacy key is enough to clear the onboarding flag, so the loop stops at the first
        // found.
        if (defaults.object(QString::fromLatin1(key))) {
            defaults.remove(QString::fromLatin1(OnboardingCompletedKey));
            break;
        }
    }
    for (const char *key : LegacyDefaultsKeys)
        defaults.remove(QString::fromLatin1(key));
    for (const char *key : PendingBrowserSignInKeys)
        defaults.remove(QString::fromLatin1(key));
    removeLegacyKeychainItems(m_deps.keychain);
}

QCoro::Task<> AuthService::removeLegacyKeychainItems(platform::Keychain &keychain)
{
    // The older scheme's service name, for example the app identifier with ".auth" appended.
    const QString service = Constants::appIdentifier() + QString::fromLatin1(LegacyKeychainServiceSuffix);
    for (const char *account : LegacyKeychainAccounts) {
        // Named, not a braced temporary inside the co_await: GCC 12 destroys such a temporary twice.
        const platform::KeychainQuery query{service, QString::fromLatin1(account), std::nullopt, std::nullopt};
        co_await keychain.removeAsync(query);
    }
}

void AuthService::attach(HarbentAccountBridge *bridge)
{
    // A null bridge is stored too; beginSignIn then throws unavailable and no state ever arrives.
    m_bridge = bridge;
    if (!bridge)
        return;
    // The library may call from another thread, and calls once before returning: every call
    // only hands a copy of the state to the main thread, where this object may be gone by then.
    m_managerStateSubscription = bridge->manager().onStateChange([self = QPointer(this)](const ManagerState &state) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, state] {
                if (self)
                    self->applyManagerState(state);
            },
            Qt::QueuedConnection);
    });
    // Queued behind the first state, so the restored account is never overtaken by it.
    QMetaObject::invokeMethod(
        this, [self = QPointer(this), bridge = QPointer(bridge)] { restoreAndApply(self, bridge); },
        Qt::QueuedConnection);
}

// Static, taking guarded pointers, so a service or bridge destroyed during an await is noticed
// rather than used.
QCoro::Task<> AuthService::restoreAndApply(QPointer<AuthService> self, QPointer<HarbentAccountBridge> bridge)
{
    if (!bridge)
        co_return;
    std::optional<harbent::HarbentAccount> account;
    try {
        // A restore that throws is treated like one that found nothing.
        account = co_await bridge->restore();
    } catch (const std::exception &) {
        // The user simply stays signed out.
    }
    if (self && !account)
        co_await self->logWhyNotRestored();
    // The manager's current state is applied whether or not the restore succeeded, so the model
    // ends matching the manager.
    if (self && bridge)
        co_await self->applyManagerState(bridge->manager().state());
}

QCoro::Task<> AuthService::logWhyNotRestored() const
{
    const QPointer self(this);
    // Reads the same slug the session reader uses, only to learn why nothing could be restored.
    harbent::KeychainStorage storage(m_deps.keychain, QString::fromLatin1(HarbentAccountSessionReader::AppSlug), std::nullopt);
    QString why;
    std::optional<HarbentError> failure;
    try {
        co_await storage.getAsync(harbent::KeychainStorage::Keys::session);
        why = QStringLiteral("the stored session is kept but could not be used now (expired, or the identity service "
                             "gave no new one)");
    } catch (const HarbentError &error) {
        failure = error;
    }
    // ItemNotFound separates "nothing stored" from a keychain that could not be read at all.
    if (failure)
        why = failure->status() == platform::keychain_status::ItemNotFound
                  ? QStringLiteral("no stored session (never signed in, signed out, or the session ended)")
                  : u"the keychain could not be read, the stored session is left as it is: " + failure->errorDescription();
    // m_deps belongs to the service, so nothing is logged once it is gone.
    if (self)
        m_deps.log.systemLine(u"[vonohost-auth] signed out at launch: " + why);
}

QCoro::Task<> AuthService::applyManagerState(ManagerState managerState)
{
    // Example: a signed-in state gets generation 1 and awaits the keychain; a signed-out state
    // arrives as 2 and is applied at once. Run 1 resumes, sees 1 ≠ 2 and, since 2 is already
    // applied, returns without touching the model.
    const quint64 generation = ++m_managerStateGeneration;
    std::optional<HarbentAccountSessionSnapshot> snapshot;
    // Only a signed-in state awaits anything, so every other state is applied immediately and in
    // arrival order.
    if (managerState.kind() == ManagerState::Kind::signedIn && m_bridge) {
        const QPointer self(this);
        snapshot = co_await m_sessionReader.readSession();
        if (!self)
            co_return;
        if (generation != m_managerStateGeneration) {
            if (m_appliedGeneration == m_managerStateGeneration)
                co_return;
            // The newest run has not applied yet (it is itself waiting on the keychain), so this
            // run parks until newestStateApplied completes it.
            auto newest = std::make_shared<platform::completion::Completion<bool>>();
            m_supersededRuns.push_back(newest);
            co_await newest->wait();
            co_return;
        }
    }
    const SignedInWatch watch(*this);
    switch (managerState.kind()) {
    case ManagerState::Kind::signingIn:
        setState(AuthState::signingIn());
        break;
    case ManagerState::Kind::signedIn: {
        const harbent::HarbentAccount &account = *managerState.account();
        // Without a stored snapshot the token is empty, so isSignedIn stays false even though an
        // account ID is set.
        setAppSessionToken(snapshot ? snapshot->token : QString());
        setHarbentAccountID(account.harbentAccountId.raw);
        setAccountEmail(account.emailPrimary);
        setState(AuthState::signedIn(account.emailPrimary, account.harbentAccountId.raw));
        Analytics::configureAuthContext(account.harbentAccountId.raw, m_appSessionToken);
        break;
    }
    case ManagerState::Kind::failed:
        // A cancelled sign-in is not shown as an error: the model returns to signed in if it still
        // is, else to signed out.
        if (managerState.error()->kind() == HarbentError::Kind::authorizationCancelled) {
            setState(isSignedIn() ? AuthState::signedIn(m_accountEmail, m_harbentAccountID) : AuthState::signedOut());
        } else {
            setState(AuthState::error(managerState.error()->errorDescription()));
        }
        break;
    case ManagerState::Kind::signedOut:
        setAppSessionToken({});
        setHarbentAccountID({});
        setAccountEmail({});
        setState(AuthState::signedOut());
        clearAnalyticsAuthContext();
        break;
    }
    // A newer run started from inside the notifications above completes the waiters itself.
    if (generation == m_managerStateGeneration)
        newestStateApplied();
}

void AuthService::newestStateApplied()
{
    // std::exchange empties the list before completing it, and the resumes are posted, so the
    // waiters run later on the main thread.
    m_appliedGeneration = m_managerStateGeneration;
    for (const auto &run : std::exchange(m_supersededRuns, {}))
        run->complete(true, platform::completion::Resume::Posted);
}

QCoro::Task<> AuthService::beginSignIn(QString source)
{
    m_deps.log.systemLine(u"[vonohost-auth] beginSignIn entered source=" + source);
    const QPointer<HarbentAccountBridge> bridge = m_bridge;
    // Both checks throw before the state or analytics change, as the header promises.
    if (!bridge)
        throw AuthError::unavailable();
    const QPointer<QObject> window = m_deps.presentingWindow ? m_deps.presentingWindow() : nullptr;
    if (!window)
        throw AuthError::browserOpenFailed();

    setState(AuthState::signingIn());
    Analytics::track(QStringLiteral("auth_started"),
                     {{QStringLiteral("source"), source}, {QStringLiteral("auth_transport"), AuthTransport}});

    QPointer self(this);
    std::exception_ptr failure;
    try {
        co_await bridge->manager().signIn(window);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;

    if (!failure) {
        if (bridge) {
            // Awaited so the completion event carries the account ID of the model as applied.
            co_await applyManagerState(bridge->manager().state());
            if (!self)
                co_return;
        }
        Analytics::track(QStringLiteral("auth_completed"), {{QStringLiteral("source"), source},
                                                            {QStringLiteral("auth_transport"), AuthTransport},
                                                            {QStringLiteral("harbent_account_id"), m_harbentAccountID}});
        co_return;
    }
    try {
        // Rethrown only to inspect it: exceptions not derived from std::exception escape this try
        // and propagate unchanged.
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        if (isCancellation(error)) {
            // The manager ends a cancelled sign-in failed, a state applied without waiting.
            if (bridge)
                applyManagerState(bridge->manager().state());
            Analytics::track(QStringLiteral("auth_failed"), {{QStringLiteral("source"), source},
                                                             {QStringLiteral("auth_transport"), AuthTransport},
                                                             {QStringLiteral("error"), QStringLiteral("cancelled")}});
            co_return;
        }
        // The state follows the manager's failed state through the subscription.
        Analytics::track(QStringLiteral("auth_failed"), {{QStringLiteral("source"), source},
                                                         {QStringLiteral("auth_transport"), AuthTransport},
                                                         {QStringLiteral("error"), describe(error)}});
        // Rethrows the original exception to the caller after recording it.
        throw;
    }
}

QCoro::Task<> AuthService::signOut()
{
    const QPointer<HarbentAccountBridge> bridge = m_bridge;
    if (bridge) {
        QPointer self(this);
        try {
            // Errors are swallowed so signOut never fails, as its declaration says.
            co_await bridge->manager().signOut();
        } catch (const std::exception &) {
            // The library ends signed out whatever the identity service said.
        }
        if (!self)
            co_return;
    }
    // The analytics context is cleared even when there is no bridge to sign out of.
    clearAnalyticsAuthContext();
}

QCoro::Task<std::optional<QString>> AuthService::getIdToken(bool forceRefresh)
{
    Q_UNUSED(forceRefresh);
    // Read before the watch: the service may be gone once the keychain answers.
    QPointer self(this);
    const auto snapshot = co_await m_sessionReader.readSession();
    if (!self)
        co_return std::nullopt;
    const SignedInWatch watch(*this);
    // Only a token with the hqs_ prefix is taken from the keychain; anything else falls back to
    // the token already in the model.
    if (snapshot && snapshot->token.startsWith(u"hqs_")) {
        setAppSessionToken(snapshot->token);
        // What the manager's state put in place is never overwritten from the keychain.
        if (m_harbentAccountID.isEmpty())
            setHarbentAccountID(snapshot->accountID);
        if (m_accountEmail.isEmpty())
            setAccountEmail(snapshot->email);
        co_return snapshot->token;
    }
    // A copy: QCoro's co_return moves from any non-const lvalue it is given, members included.
    if (isSignedIn())
        co_return std::optional<QString>(m_appSessionToken);
    co_return std::nullopt;
}

QCoro::Task<bool> AuthService::handleOpenURL(QUrl url)
{
    const QString host = url.host().toLower();
    co_return url.scheme().toLower() == u"vevezidu" && (host == u"app-auth" || host == u"signed-in");
}

bool AuthService::isSignedIn() const
{
    // Both the token's and the account ID's prefix are required; a token alone, as after a missing
    // snapshot, is not signed in.
    return m_appSessionToken.startsWith(u"hqs_") && m_harbentAccountID.startsWith(u"ha_");
}

QString AuthService::accountDisplayName() const
{
    if (!m_accountEmail.isEmpty())
        return m_accountEmail;
    // Counts graphemes so the cut never splits a character. Example: a 20-grapheme ID shows its
    // first 9, "..." and its last 4; an ID of 13 or fewer is shown whole.
    const QStringList characters = platform::graphemes(m_harbentAccountID);
    if (characters.size() > 13)
        return characters.mid(0, 9).join(QString()) + u"..." + characters.mid(characters.size() - 4).join(QString());
    return m_harbentAccountID;
}

void AuthService::setState(AuthState state)
{
    // AuthState compares every field, so re-applying an identical state emits nothing.
    if (state == m_state)
        return;
    m_state = std::move(state);
    Q_EMIT stateChanged();
}

void AuthService::setAppSessionToken(const QString &token)
{
    if (token == m_appSessionToken)
        return;
    // Captured before the assignment, so signedInMayHaveChanged can compare the old value with the
    // new one.
    const bool was = isSignedIn();
    m_appSessionToken = token;
    Q_EMIT appSessionTokenChanged();
    signedInMayHaveChanged(was);
}

void AuthService::setHarbentAccountID(const QString &id)
{
    if (id == m_harbentAccountID)
        return;
    const bool was = isSignedIn();
    m_harbentAccountID = id;
    Q_EMIT harbentAccountIDChanged();
    signedInMayHaveChanged(was);
}

void AuthService::setAccountEmail(const QString &email)
{
    if (email == m_accountEmail)
        return;
    // The email plays no part in isSignedIn, so no signed-in check follows.
    m_accountEmail = email;
    Q_EMIT accountEmailChanged();
}

void AuthService::signedInMayHaveChanged(bool was)
{
    // Silent while any SignedInWatch is open; the outermost watch's destructor reports the change
    // once every field is in place.
    if (m_signedInWatches > 0)
        return;
    const bool now = isSignedIn();
    if (now != was)
        Q_EMIT isSignedInChanged(now);
}

void AuthService::clearAnalyticsAuthContext()
{
    // Empty values for both the account ID and the token remove the account from later analytics
    // events.
    Analytics::configureAuthContext(std::nullopt, std::nullopt);
}

} // namespace vono
