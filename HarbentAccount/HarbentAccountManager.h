#pragma once

#include "HarbentAccount/HarbentAccount.h"
#include "HarbentAccount/HarbentConfig.h"
#include "HarbentAccount/HarbentDeprecationNotice.h"
#include "HarbentAccount/HarbentError.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {
class Clock;
class Keychain;
class RandomSource;
} // namespace platform

namespace harbent {

class AuthClient;
class DPoPSigner;
class KeychainStorage;
class OAuthDriver;
class SignInWithAppleDriver;
struct HqsResponse;
struct StoredSession;

// The library's façade: owns the configuration and the components, publishes the account
// state and records the identity service's deprecation notices. The state is written, and
// state handlers are called, on the main thread; the sign-in, restore and sign-out flows
// (HarbentAccountManagerFlows.cpp) run on the caller's task and hand each transition to the
// main thread. Observers connect to the change signals, which fire only for a changed value.
class HarbentAccountManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(harbent::HarbentAccountManager::State state READ state NOTIFY stateChanged)
    Q_PROPERTY(std::optional<harbent::LibVersionPolicy> libVersionPolicy READ libVersionPolicy NOTIFY libVersionPolicyChanged)
    Q_PROPERTY(std::optional<harbent::HarbentDeprecationNotice> lastDeprecationNotice READ lastDeprecationNotice
                   NOTIFY lastDeprecationNoticeChanged)

public:
    class State {
    public:
        enum class Kind { signingIn, signedIn, failed, signedOut };

        static State signingIn(bool pending = true);
        static State signedIn(HarbentAccount account);
        static State failed(HarbentError error);
        static State signedOut();

        Kind kind() const { return m_kind; }
        bool pending() const { return m_pending; }
        const HarbentAccount *account() const { return m_account ? &*m_account : nullptr; }
        const HarbentError *error() const { return m_error ? &*m_error : nullptr; }

        bool operator==(const State &) const = default;

    private:
        explicit State(Kind kind) : m_kind(kind) {}

        Kind m_kind;
        bool m_pending = false;
        std::optional<HarbentAccount> m_account;
        std::optional<HarbentError> m_error;
    };

    using StateHandler = std::function<void(const State &)>;

    // Keeps one handler registered. release(), or dropping the last reference, removes it;
    // both are harmless when repeated or after the manager is gone.
    class StateSubscription {
    public:
        explicit StateSubscription(std::function<void()> cancel) : m_cancel(std::move(cancel)) {}
        ~StateSubscription() { release(); }
        StateSubscription(const StateSubscription &) = delete;
        StateSubscription &operator=(const StateSubscription &) = delete;
        void release()
        {
            if (m_cancel)
                m_cancel();
        }

    private:
        std::function<void()> m_cancel;
    };

    struct Dependencies {
        // These three must outlive the manager and every operation it started.
        platform::Keychain &keychain;
        platform::Clock &clock;
        platform::RandomSource &random;
        // The browser sign-in; without one, signIn fails with authorizationFailed.
        std::shared_ptr<OAuthDriver> oauthDriver;
        // Makes the driver of one Sign in with Apple; without it, that sign-in fails.
        std::function<std::unique_ptr<SignInWithAppleDriver>()> makeAppleDriver;
    };

    // Never fails, and touches no keychain: the DPoP key is loaded at its first use.
    HarbentAccountManager(HarbentConfig config, Dependencies dependencies, QObject *parent = nullptr);
    ~HarbentAccountManager() override;

    State state() const;
    std::optional<LibVersionPolicy> libVersionPolicy() const { return m_libVersionPolicy; }
    std::optional<HarbentDeprecationNotice> lastDeprecationNotice() const { return m_lastDeprecationNotice; }
    const HarbentConfig &config() const { return m_config; }

    // Any thread. Calls the handler with the current state before returning, then on every
    // transition (also one to the same state), on the main thread, outside any lock.
    [[nodiscard]] std::shared_ptr<StateSubscription> onStateChange(StateHandler handler);

    // Both load the DPoP key on first use, awaiting the keychain, and keep it. None without a
    // signer; the signer's errors are thrown.
    QCoro::Task<std::optional<QString>> dpopThumbprint();
    QCoro::Task<std::optional<QString>> generateDPoPProof(QUrl htu, QString htm, std::optional<QString> accessToken);

    // Browser sign-in. Throws HarbentError; the state ends in signedIn or failed.
    QCoro::Task<HarbentAccount> signIn(QPointer<QObject> anchor);
    QCoro::Task<HarbentAccount> signInWithApple(QPointer<QObject> anchor);
    // The stored session, refreshed when expired; none when there is no usable one. Never throws.
    QCoro::Task<std::optional<HarbentAccount>> restore();
    // Revokes and forgets the stored session; always ends signedOut. Never throws.
    QCoro::Task<> signOut();
    // Throws notSignedIn without a stored session, else the client's errors.
    QCoro::Task<QString> getAppDataToken();

Q_SIGNALS:
    void stateChanged();
    void libVersionPolicyChanged();
    void lastDeprecationNoticeChanged();

private:
    // Shared with subscriptions, which hold it weakly: one lock, guarding the table only.
    struct HandlerTable {
        std::mutex lock;
        QHash<QUuid, StateHandler> handlers;
    };

    // Main thread only; the one writer of the state.
    void transition(const State &state);
    // Runs transition on the main thread and returns once it ran; nothing when the manager
    // is gone by then.
    static void transitionOnMain(const QPointer<HarbentAccountManager> &self, const State &state);
    void handleDeprecationNotices(const QList<HarbentDeprecationNotice> &notices);
    void setLibVersionPolicy(const std::optional<LibVersionPolicy> &policy);
    void setLastDeprecationNotice(const std::optional<HarbentDeprecationNotice> &notice);

    // The flows' shared steps. They use only what they are given, so a flow can finish
    // storing its session even when the manager goes away meanwhile.
    // The flows' frames hold the storage they pass, so it outlives each wait on the keychain.
    static QCoro::Task<HarbentAccount> complete(QPointer<HarbentAccountManager> self, KeychainStorage &storage,
                                                platform::Clock &clock, HqsResponse exchange);
    static QCoro::Task<std::optional<StoredSession>> readSession(KeychainStorage &storage);
    static HarbentError mapInteractiveError(std::exception_ptr error);
    // The signer, loaded at the first call; null when none could be made. Calls that overlap the
    // first load each load, and the first to finish is kept.
    QCoro::Task<std::shared_ptr<DPoPSigner>> dpopSigner();

    HarbentConfig m_config;
    platform::Clock &m_clock;
    mutable std::mutex m_stateMutex; // the state is written on the main thread, read anywhere
    State m_state = State::signedOut();
    std::optional<LibVersionPolicy> m_libVersionPolicy;
    std::optional<HarbentDeprecationNotice> m_lastDeprecationNotice;
    std::shared_ptr<HandlerTable> m_handlerTable;
    std::shared_ptr<KeychainStorage> m_storage;
    std::shared_ptr<AuthClient> m_authClient;
    std::shared_ptr<OAuthDriver> m_oauthDriver;
    std::function<std::unique_ptr<SignInWithAppleDriver>()> m_makeAppleDriver;
    platform::Keychain &m_keychain;
    platform::RandomSource &m_random;
    std::optional<std::shared_ptr<DPoPSigner>> m_dpopSigner; // none: not loaded yet
};

} // namespace harbent
