#include "HarbentAccount/HarbentAccountManager.h"

#include "HarbentAccount/AuthClient.h"
#include "HarbentAccount/DPoPSigner.h"
#include "HarbentAccount/KeychainStorage.h"
#include "HarbentAccount/OAuthDriver.h"
#include "HarbentAccount/SignInWithAppleDriver.h"

#include <QCoreApplication>
#include <QThread>

namespace harbent {

using State = HarbentAccountManager::State;

State State::signingIn(bool pending)
{
    State state(Kind::signingIn);
    state.m_pending = pending;
    return state;
}

State State::signedIn(HarbentAccount account)
{
    State state(Kind::signedIn);
    state.m_account = std::move(account);
    return state;
}

State State::failed(HarbentError error)
{
    State state(Kind::failed);
    state.m_error = std::move(error);
    return state;
}

State State::signedOut()
{
    return State(Kind::signedOut);
}

HarbentAccountManager::HarbentAccountManager(HarbentConfig config, Dependencies dependencies, QObject *parent)
    : QObject(parent),
      m_config(std::move(config)),
      m_clock(dependencies.clock),
      m_handlerTable(std::make_shared<HandlerTable>()),
      m_storage(std::make_shared<KeychainStorage>(dependencies.keychain, m_config.appSlug,
                                                  m_config.keychainAccessGroup)),
      m_authClient(std::make_shared<AuthClient>(m_config)),
      m_oauthDriver(std::move(dependencies.oauthDriver)),
      m_makeAppleDriver(std::move(dependencies.makeAppleDriver)),
      m_keychain(dependencies.keychain),
      m_random(dependencies.random)
{
    // The client may outlive the manager inside a flow still running; the weak hold makes
    // its notices go nowhere then.
    m_authClient->setOnDeprecationNotice(
        [self = QPointer<HarbentAccountManager>(this)](const QList<HarbentDeprecationNotice> &notices) {
            if (self)
                self->handleDeprecationNotices(notices);
        });
}

HarbentAccountManager::~HarbentAccountManager() = default;

State HarbentAccountManager::state() const
{
    const std::lock_guard lock(m_stateMutex);
    return m_state;
}

void HarbentAccountManager::transition(const State &state)
{
    Q_ASSERT(thread() == QThread::currentThread());
    bool changed = false;
    {
        const std::lock_guard lock(m_stateMutex);
        changed = !(m_state == state);
        m_state = state;
    }
    if (changed)
        Q_EMIT stateChanged();

    // Copied under the lock and called outside it, so a handler may subscribe or cancel
    // (its own entry or another's) without deadlock; a handler cancelled meanwhile still gets
    // this one call.
    QList<StateHandler> handlers;
    {
        const std::lock_guard lock(m_handlerTable->lock);
        handlers = m_handlerTable->handlers.values();
    }
    for (const StateHandler &handler : handlers)
        handler(state);
}

void HarbentAccountManager::transitionOnMain(const QPointer<HarbentAccountManager> &self, const State &state)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        if (self)
            self->transition(state);
        return;
    }
    // Off the main thread: wait until the main thread has run the transition, so that a flow's
    // later steps never overtake its state.
    QMetaObject::invokeMethod(
        app, [self, state] {
            if (self)
                self->transition(state);
        },
        Qt::BlockingQueuedConnection);
}

std::shared_ptr<HarbentAccountManager::StateSubscription>
HarbentAccountManager::onStateChange(StateHandler handler)
{
    const QUuid id = QUuid::createUuid();
    {
        const std::lock_guard lock(m_handlerTable->lock);
        m_handlerTable->handlers.insert(id, handler);
    }
    handler(state());
    return std::make_shared<StateSubscription>(
        [table = std::weak_ptr<HandlerTable>(m_handlerTable), id] {
            if (const auto strong = table.lock()) {
                const std::lock_guard lock(strong->lock);
                strong->handlers.remove(id);
            }
        });
}

void HarbentAccountManager::handleDeprecationNotices(const QList<HarbentDeprecationNotice> &notices)
{
    // One queued block per notice, in order, each holding the manager weakly; a version error
    // may therefore reach its caller before these run.
    for (const HarbentDeprecationNotice &notice : notices) {
        QMetaObject::invokeMethod(
            this, [self = QPointer<HarbentAccountManager>(this), notice] {
                if (!self)
                    return;
                self->setLastDeprecationNotice(notice);
                if (const auto *client = notice.client())
                    self->setLibVersionPolicy(LibVersionPolicy{client->minVersion, client->currentVersion,
                                                               std::nullopt, client->reason, std::nullopt});
            },
            Qt::QueuedConnection);
    }
}

void HarbentAccountManager::setLibVersionPolicy(const std::optional<LibVersionPolicy> &policy)
{
    if (m_libVersionPolicy == policy)
        return;
    m_libVersionPolicy = policy;
    Q_EMIT libVersionPolicyChanged();
}

void HarbentAccountManager::setLastDeprecationNotice(const std::optional<HarbentDeprecationNotice> &notice)
{
    if (m_lastDeprecationNotice == notice)
        return;
    m_lastDeprecationNotice = notice;
    Q_EMIT lastDeprecationNoticeChanged();
}

QCoro::Task<std::shared_ptr<DPoPSigner>> HarbentAccountManager::dpopSigner()
{
    // Copies: QCoro's co_return moves from a non-const lvalue, the cache included.
    if (m_dpopSigner)
        co_return std::shared_ptr<DPoPSigner>(*m_dpopSigner);
    const QPointer<HarbentAccountManager> self(this);
    std::shared_ptr<DPoPSigner> signer;
    try {
        signer = co_await DPoPSigner::load(m_keychain, m_random, m_clock);
    } catch (const HarbentError &) {
        // No signer: the proof operations answer none. Nothing else depends on it.
    }
    if (!self)
        co_return signer;
    if (!m_dpopSigner)
        m_dpopSigner = signer;
    co_return std::shared_ptr<DPoPSigner>(*m_dpopSigner);
}

QCoro::Task<std::optional<QString>> HarbentAccountManager::dpopThumbprint()
{
    const std::shared_ptr<DPoPSigner> signer = co_await dpopSigner();
    if (!signer)
        co_return std::nullopt;
    co_return signer->jktThumbprint();
}

QCoro::Task<std::optional<QString>> HarbentAccountManager::generateDPoPProof(QUrl htu, QString htm,
                                                                             std::optional<QString> accessToken)
{
    const std::shared_ptr<DPoPSigner> signer = co_await dpopSigner();
    if (!signer)
        co_return std::nullopt;
    co_return signer->generateProof(htu, htm, accessToken);
}

} // namespace harbent
