#pragma once

#include "HarbentAccount/HarbentAccount.h"
#include "HarbentAccount/HarbentJSON.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace harbent {

// The app session as the library keeps it, one keychain item under "harbent_session". Its keys
// are camel case, unlike the identity service's wire records.
struct StoredSession {
    QString hqs;
    std::optional<QString> refreshToken;
    HarbentDate expiresAt{};
    HarbentAccount account;
    QString appSlug;
    HarbentDate issuedAt{};

    // At or after expiresAt.
    bool isExpired(HarbentDate now) const { return now >= expiresAt; }

    QByteArray encoded() const;
    // None for anything that is not a complete record: wrong JSON, a missing member, a bad date.
    static std::optional<StoredSession> decode(const QByteArray &bytes);

    bool operator==(const StoredSession &) const = default;
};

} // namespace harbent
