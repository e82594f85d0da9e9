#pragma once

#include "HarbentAccount/HarbentAccountManager.h"
#include "Platform/OAuth/BrowserWebAuthenticationSession.h"
#include "Platform/Core/Completion.h"
#include "Vono_Host/App/HarbentAccountSessionReader.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
class Defaults;
class Keychain;
class Log;
} // namespace platform

namespace vono {

class HarbentAccountBridge;

// The sign-in failures of the application's own, each with a fixed message.
class AuthError : public std::exception {
public:
    enum class Kind { unavailable, browserOpenFailed };

    static AuthError unavailable() { return AuthError(Kind::unavailable); }
    static AuthError browserOpenFailed() { return AuthError(Kind::browserOpenFailed); }

    Kind kind() const { return m_kind; }
    QString errorDescription() const;
    const char *what() const noexcept override { return m_what.constData(); }
    bool operator==(const AuthError &other) const { return m_kind == other.m_kind; }

private:
    explicit AuthError(Kind kind);
    Kind m_kind;
    QByteArray m_what;
};

// The application's one view of who is signed in: mirrors the account manager's state into a
// small observable model, starts browser sign-in and sign-out, hands the app session token to
// the host, recognises the sign-in callback URLs and removes an older sign-in scheme's data.
// Main thread only.
class AuthService : public QObject {
    Q_OBJECT
    Q_PROPERTY(vono::AuthService::AuthState state READ state WRITE setState NOTIFY stateChanged)
    Q_PROPERTY(QString appSessionToken READ appSessionToken NOTIFY appSessionTokenChanged)
    Q_PROPERTY(QString harbentAccountID READ harbentAccountID NOTIFY harbentAccountIDChanged)
    Q_PROPERTY(QString accountEmail READ accountEmail NOTIFY accountEmailChanged)
    Q_PROPERTY(bool isSignedIn READ isSignedIn NOTIFY isSignedInChanged)

public:
    struct AuthState {
        enum class Kind { signedIn, error, signedOut, signingIn };
        Kind kind = Kind::signedOut;
        QString email;   // signedIn
        QString uid;     // signedIn
        QString message; // error

        static AuthState signedIn(QString email, QString uid) { return {Kind::signedIn, std::move(email), std::move(uid), {}}; }
        static AuthState error(QString message) { return {Kind::error, {}, {}, std::move(message)}; }
        static AuthState signedOut() { return {Kind::signedOut, {}, {}, {}}; }
        static AuthState signingIn() { return {Kind::signingIn, {}, {}, {}}; }
        bool operator==(const AuthState &) const = default;
    };

    // The window that anchors the browser sign-in; null when the application has none.
    using WindowLookup = std::function<QPointer<QObject>()>;

    struct Dependencies {
        platform::Defaults &defaults; // used only by the legacy clean-up
        platform::Keychain &keychain; // the account library's stored session, the legacy items
        platform::Log &log;
        WindowLookup presentingWindow = applicationWindow;
        // The browser flow the sign-in waits on, for Cancel and the address to open by hand;
        // none where sign-in does not go through the browser.
        platform::BrowserWebAuthenticationSession *browserSession = nullptr;
    };

    static constexpr const char *OnboardingCompletedKey = "vono.host.hasCompletedOnboarding";
    static constexpr const char *LegacyKeychainServiceSuffix = ".auth";

    // The application's focused window, else its first visible top-level window, else any of
    // its windows; null without a GUI application.
    static QPointer<QObject> applicationWindow();

    // Removes the older sign-in scheme's data on the way.
    explicit AuthService(Dependencies dependencies, QObject *parent = nullptr);
    ~AuthService() override;

    // Follows the bridge's manager and restores the stored session. Called once.
    void attach(HarbentAccountBridge *bridge);

    // Browser sign-in. Throws AuthError before anything starts, else what the account library
    // throws; a sign-in the user cancelled returns normally.
    QCoro::Task<> beginSignIn(QString source);
    // Never fails.
    QCoro::Task<> signOut();
    // The app session token, the keychain's copy first; none while signed out. The flag does not
    // change the result.
    QCoro::Task<std::optional<QString>> getIdToken(bool forceRefresh);
    // Ends a sign-in waiting on the browser as if the person had closed the page.
    void cancelSignIn();
    // The sign-in page's address while the browser could not be opened for it.
    std::optional<platform::BrowserWebAuthenticationSession::ManualOpen> signInManualAddress() const;
    // Whether the URL is one of the sign-in callbacks that need no further handling.
    QCoro::Task<bool> handleOpenURL(QUrl url);

    const AuthState &state() const { return m_state; }
    void setState(AuthState state);
    const QString &appSessionToken() const { return m_appSessionToken; }
    const QString &harbentAccountID() const { return m_harbentAccountID; }
    const QString &accountEmail() const { return m_accountEmail; }
    bool isSignedIn() const;
    QString accountDisplayName() const;

Q_SIGNALS:
    void stateChanged();
    void appSessionTokenChanged();
    void harbentAccountIDChanged();
    void accountEmailChanged();
    void isSignedInChanged(bool signedIn);
    void signInManualAddressChanged();

private:
    // Holds isSignedInChanged back while the model changes in several steps, so observers see it
    // once, with every field already in place.
    class SignedInWatch {
    public:
        explicit SignedInWatch(AuthService &service);
        ~SignedInWatch();
        SignedInWatch(const SignedInWatch &) = delete;
        SignedInWatch &operator=(const SignedInWatch &) = delete;

    private:
        AuthService &m_service;
        bool m_was;
    };

    void clearLegacyKeychainAndDefaults();
    // The keychain must outlive the removals, which run on after the service is gone.
    static QCoro::Task<> removeLegacyKeychainItems(platform::Keychain &keychain);
    // A signed-in state reads the stored session first and then changes the model in one step;
    // a state that arrives meanwhile supersedes it, so the model always ends on the newest. A
    // superseded run returns once the newest has been applied, so whoever awaits it reads the
    // model as it ends.
    QCoro::Task<> applyManagerState(harbent::HarbentAccountManager::State state);
    void newestStateApplied();
    void setAppSessionToken(const QString &token);
    void setHarbentAccountID(const QString &id);
    void setAccountEmail(const QString &email);
    void signedInMayHaveChanged(bool was);
    void clearAnalyticsAuthContext();
    static QCoro::Task<> restoreAndApply(QPointer<AuthService> self, QPointer<HarbentAccountBridge> bridge);
    // Says in the log why the launch ended signed out: nothing stored, a keychain that could
    // not be read (locked, no Secret Service), or a stored session that was kept but not usable.
    QCoro::Task<> logWhyNotRestored() const;

    Dependencies m_deps;
    HarbentAccountSessionReader m_sessionReader;
    AuthState m_state = AuthState::signedOut();
    QString m_appSessionToken;
    QString m_harbentAccountID;
    QString m_accountEmail;
    QPointer<HarbentAccountBridge> m_bridge;
    std::shared_ptr<harbent::HarbentAccountManager::StateSubscription> m_managerStateSubscription;
    int m_signedInWatches = 0;
    quint64 m_managerStateGeneration = 0; // counts applyManagerState calls
    quint64 m_appliedGeneration = 0;      // the newest one that has changed the model
    // Superseded runs waiting for the newest; all completed by then or when the service goes.
    std::vector<std::shared_ptr<platform::completion::Completion<bool>>> m_supersededRuns;
};

} // namespace vono
