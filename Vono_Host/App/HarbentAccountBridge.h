#pragma once

#include "HarbentAccount/HarbentAccountManager.h"

#include <QObject>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace platform {
class Clock;
class Keychain;
class NetSession;
class RandomSource;
} // namespace platform

namespace harbent {
class OAuthDriver;
class SignInWithAppleDriver;
} // namespace harbent

namespace vono {

// Owns the account library's manager for the life of the application, restores the stored
// session at start-up and raises `didJustRestore` for a few seconds after a restore, for the
// restored-session toast. Main thread only.
class HarbentAccountBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool didJustRestore READ didJustRestore WRITE setDidJustRestore NOTIFY didJustRestoreChanged)

public:
    struct Dependencies {
        // Every identity-service request goes through it.
        std::shared_ptr<platform::NetSession> urlSession;
        // These three must outlive the bridge and every operation it started.
        platform::Keychain &keychain;
        platform::Clock &clock;
        platform::RandomSource &random;
        // Make the sign-in drivers for the configuration the bridge built; either may be empty,
        // and that sign-in then fails.
        std::function<std::shared_ptr<harbent::OAuthDriver>(const harbent::HarbentConfig &)> makeOAuthDriver;
        std::function<std::unique_ptr<harbent::SignInWithAppleDriver>(const harbent::HarbentConfig &)> makeAppleDriver;
    };

    static constexpr auto RestoreFlagDuration = std::chrono::seconds(5);

    // The account library's settings for this application, over `urlSession`.
    static harbent::HarbentConfig configuration(std::shared_ptr<platform::NetSession> urlSession);

    explicit HarbentAccountBridge(Dependencies dependencies, QObject *parent = nullptr);
    ~HarbentAccountBridge() override;

    harbent::HarbentAccountManager &manager() { return *m_manager; }
    const harbent::HarbentAccountManager &manager() const { return *m_manager; }

    bool didJustRestore() const { return m_didJustRestore; }
    void setDidJustRestore(bool value);

    // The stored session, refreshed when needed; none when there is no usable one. A restored
    // account raises didJustRestore, which falls back on its own after RestoreFlagDuration.
    QCoro::Task<std::optional<harbent::HarbentAccount>> restore();

Q_SIGNALS:
    void didJustRestoreChanged();

private:
    static QCoro::Task<> lowerRestoreFlagLater(QPointer<HarbentAccountBridge> self, platform::Clock &clock);

    platform::Clock &m_clock;
    std::unique_ptr<harbent::HarbentAccountManager> m_manager;
    bool m_didJustRestore = false;
};

} // namespace vono
