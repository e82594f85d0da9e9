#pragma once

#include "HarbentAccount/HarbentError.h"

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include <concepts>
#include <optional>

namespace platform {
class Keychain;
struct KeychainQuery;
} // namespace platform

namespace harbent {

// A record that the stores can keep as JSON: encoded() gives its bytes, decode() reads them
// back or gives none.
template <typename T>
concept StorableRecord = requires(const T &value, const QByteArray &bytes) {
    { value.encoded() } -> std::convertible_to<QByteArray>;
    { T::decode(bytes) } -> std::same_as<std::optional<T>>;
};

// Generic-password items of one service ("com.harbent." + app slug), keyed by account. Reads
// turn every failure into none, writes report keychainFailure, deletions report nothing.
// No lock of its own: the keychain is safe from any thread, and a write's update-then-add is
// not atomic.
class KeychainStorage {
public:
    struct Keys {
        static inline const QString session = QStringLiteral("harbent_session");
        static inline const QString dpopJwkThumbprint = QStringLiteral("harbent_dpop_jkt");
        static inline const QString oidcAuthState = QStringLiteral("harbent_oidc_authstate");
    };
    static inline const QString servicePrefix = QStringLiteral("com.harbent.");

    // The keychain must outlive the store.
    KeychainStorage(platform::Keychain &keychain, const QString &appSlug,
                    std::optional<QString> accessGroup);

    const QString &service() const { return m_service; }
    const std::optional<QString> &accessGroup() const { return m_accessGroup; }

    // Every operation awaits the keychain: the main thread never blocks on it. The store must
    // outlive the wait. Reads give none for any failure, deleteData reports nothing.
    QCoro::Task<std::optional<QByteArray>> getDataAsync(QString key);
    QCoro::Task<> deleteDataAsync(QString key);
    template <StorableRecord T>
    QCoro::Task<std::optional<T>> getJSONAsync(QString key)
    {
        const auto bytes = co_await getDataAsync(std::move(key));
        co_return bytes ? T::decode(*bytes) : std::nullopt;
    }

    // The steps the manager's flows use directly. setAsync: update, else add when no item
    // exists; throws keychainFailure with the final status. getAsync: throws keychainFailure for
    // any status but success, a missing item included.
    QCoro::Task<> setAsync(QByteArray data, QString account);
    QCoro::Task<QByteArray> getAsync(QString account);

private:
    platform::KeychainQuery itemQuery(const QString &account) const;

    platform::Keychain &m_keychain;
    QString m_service;
    std::optional<QString> m_accessGroup;
};

} // namespace harbent
