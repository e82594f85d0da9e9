#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace platform {
class Keychain;
}

namespace vono {

// The three fields of the account library's stored session the application needs.
struct HarbentAccountSessionSnapshot {
    QString token;
    QString accountID;
    QString email;
    bool operator==(const HarbentAccountSessionSnapshot &) const = default;
};

// Reads the account library's session record straight from the keychain, so that the app
// session token is at hand even when only the account travels in the manager's state. Reads
// only: never writes, refreshes or checks expiry. The keychain must outlive the reader.
class HarbentAccountSessionReader {
public:
    static constexpr const char *AppSlug = "vono";

    explicit HarbentAccountSessionReader(platform::Keychain &keychain) : m_keychain(keychain) {}

    // None when the item is missing or cannot be decoded. Awaits the keychain: the main thread
    // never blocks on it.
    QCoro::Task<std::optional<HarbentAccountSessionSnapshot>> readSession() const;

private:
    platform::Keychain &m_keychain;
};

} // namespace vono
