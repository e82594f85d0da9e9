/*
 * Builds the account library's configuration from the application's constants, then builds the
 * account manager from that configuration and the injected keychain, clock, random source and
 * driver factories, and owns the manager. restore() awaits the manager's restore. When an account
 * comes back and the bridge still exists, it raises didJustRestore and starts a detached coroutine
 * that sleeps RestoreFlagDuration on the injected clock and then lowers the flag.
 */
#include "Vono_Host/App/HarbentAccountBridge.h"

#include "HarbentAccount/OAuthDriver.h"
#include "HarbentAccount/SignInWithAppleDriver.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Clock/CancelToken.h"
#include "Platform/Net/Net.h"
#include "Vono_Host/App/Constants.h"

namespace vono {

using harbent::HarbentAccountManager;
using harbent::HarbentConfig;

HarbentConfig HarbentAccountBridge::configuration(std::shared_ptr<platform::NetSession> urlSession)
{
    // The values are matched by position, so their order must follow HarbentConfig's own; swapping
    // two lines can silently exchange settings such as the two origins or the two "vono" strings.
    return HarbentConfig{
        Constants::authorityOrigin(),
        Constants::identityOrigin(),
        QStringLiteral("vono"),
        QStringLiteral("vono"),
        Constants::version(),
        harbent::HarbentAccountLibrary::libVersion,
        QUrl(QStringLiteral("vevezidu://auth/callback")),
        harbent::AuthScheme::aswas,
        std::nullopt,
        {QStringLiteral("harbent.account")},
        std::move(urlSession),
    };
}

namespace {

HarbentAccountManager::Dependencies managerDependencies(const HarbentAccountBridge::Dependencies &deps,
                                                        const HarbentConfig &config)
{
    // This driver is made once, now, for this configuration; an empty factory leaves it null.
    std::shared_ptr<harbent::OAuthDriver> oauthDriver = deps.makeOAuthDriver ? deps.makeOAuthDriver(config) : nullptr;
    std::function<std::unique_ptr<harbent::SignInWithAppleDriver>()> makeAppleDriver;
    if (deps.makeAppleDriver)
        makeAppleDriver = [make = deps.makeAppleDriver, config] { return make(config); };
    return {deps.keychain, deps.clock, deps.random, std::move(oauthDriver), std::move(makeAppleDriver)};
}

} // namespace

HarbentAccountBridge::HarbentAccountBridge(Dependencies dependencies, QObject *parent)
    : QObject(parent), m_clock(dependencies.clock)
{
    // One configuration feeds both the manager and the driver factories, so the manager and its
    // drivers see the same settings.
    const HarbentConfig config = configuration(dependencies.urlSession);
    m_manager = std::make_unique<HarbentAccountManager>(config, managerDependencies(dependencies, config));
}

HarbentAccountBridge::~HarbentAccountBridge() = default;

void HarbentAccountBridge::setDidJustRestore(bool value)
{
    if (value == m_didJustRestore)
        return;
    m_didJustRestore = value;
    Q_EMIT didJustRestoreChanged();
}

QCoro::Task<std::optional<harbent::HarbentAccount>> HarbentAccountBridge::restore()
{
    // Taken before the await because the bridge may be destroyed while the manager restores; after
    // resuming, members are touched only if self still points at it.
    QPointer self(this);
    auto account = co_await m_manager->restore();
    if (!self || !account)
        co_return account;
    setDidJustRestore(true);
    // Not stored and never cancelled: a later restore starts its own, and whichever ends first
    // lowers the flag.
    lowerRestoreFlagLater(self, m_clock);
    co_return account;
}

QCoro::Task<> HarbentAccountBridge::lowerRestoreFlagLater(QPointer<HarbentAccountBridge> self, platform::Clock &clock)
{
    // A sleep cut short (the clock going away) lowers the flag just the same.
    co_await clock.sleep(RestoreFlagDuration, platform::CancelToken());
    // Example: restores ending at 0 s and 3 s each start a 5 s sleep; the first wakes at 5 s and
    // lowers the flag, and the second wakes at 8 s, finds it already false, and does nothing.
    if (self && self->m_didJustRestore)
        self->setDidJustRestore(false);
}

} // namespace vono
