#pragma once

#include "Platform/Keychain/Keychain.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

typedef struct _GCancellable GCancellable;

namespace platform {

// Generic-password items in the Secret Service (gnome-keyring, KWallet, KeePassXC ...) through
// libsecret, stored in the default collection under the schema "<app id>.GenericPassword"
// with the attributes service, account, access-group (only when set) and accessibility. Data
// travels as "application/octet-stream" secrets, so any bytes come back unchanged.
//
// Never prompts: a locked collection gives InteractionNotAllowed, no Secret Service on the bus
// NotAvailable, a missing default collection NoDefaultKeychain, other service failures
// InternalError (AuthFailed when access is denied).
//
// Every call opens its own Secret Service session on GLib's shared session-bus connection (the
// one libsecret always uses) and drops it again, so a restarted keyring daemon is picked up
// and no GLib state outlives the call or touches the caller's main loop.
//
// The ...Async calls run one at a time on a worker thread of the keychain's own and resume
// their caller on the main loop; a keyring that answers late or never holds up only them.
// Destroying the keychain cancels the call under way and fails those still waiting with
// NotAvailable.
class SecretServiceKeychain final : public Keychain {
public:
    // `appIdentifier` names the schema: items stored under another identifier are not seen.
    explicit SecretServiceKeychain(const QString &appIdentifier);
    ~SecretServiceKeychain() override;
    SecretServiceKeychain(const SecretServiceKeychain &) = delete;
    SecretServiceKeychain &operator=(const SecretServiceKeychain &) = delete;

    KeychainStatus update(const KeychainQuery &query, const QByteArray &data) override;
    KeychainStatus add(const KeychainQuery &query, const QByteArray &data) override;
    KeychainStatus copyMatching(const KeychainQuery &query, QByteArray *data) override;
    KeychainStatus remove(const KeychainQuery &query) override;

    QCoro::Task<KeychainStatus> updateAsync(KeychainQuery query, QByteArray data) override;
    QCoro::Task<KeychainStatus> addAsync(KeychainQuery query, QByteArray data) override;
    QCoro::Task<KeychainRead> copyMatchingAsync(KeychainQuery query) override;
    QCoro::Task<KeychainStatus> removeAsync(KeychainQuery query) override;

    // Why the last call failed, as the bus or the Secret Service put it; empty after a
    // success. For the caller's log: statuses alone lose the detail.
    QString lastErrorMessage() const;

private:
    class Worker;

    // Keeps `message` for lastErrorMessage() and returns `status`.
    KeychainStatus finish(KeychainStatus status, QString message);
    // Runs `call` on the worker; `abandoned` is the result when the keychain goes first.
    template <typename T>
    QCoro::Task<T> onWorker(std::function<T()> call, T abandoned);

    const QByteArray m_schemaName;
    mutable std::mutex m_mutex;
    QString m_lastErrorMessage;
    GCancellable *m_cancellable;
    std::unique_ptr<Worker> m_worker; // last: its thread uses everything above
};

} // namespace platform
