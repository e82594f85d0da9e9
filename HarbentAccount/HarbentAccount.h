#pragma once

#include "Platform/Core/Expected.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

namespace harbent {

// The identity service's account identifier, kept exactly as received.
struct HarbentAccountID {
    QString raw;

    // "ha_" followed by a lower-case version-7 UUID with the RFC 4122 variant.
    bool isWellFormed() const;
    const QString &description() const { return raw; }
    bool operator==(const HarbentAccountID &) const = default;
};

// Sign-in methods, in the identity service's spelling.
enum class HarbentProvider { password, emailLink, google, apple, passkey };

QString rawValue(HarbentProvider provider);
std::optional<HarbentProvider> providerFromRaw(const QString &raw);

// The signed-in identity.
struct HarbentAccount {
    HarbentAccountID harbentAccountId;
    QString emailPrimary;
    // None differs from an empty list.
    std::optional<QList<HarbentProvider>> providers;

    // "harbent_account_id", "email_primary" and, only when not none, "providers".
    QJsonObject toJson() const;
    // Fails on a missing or mistyped member and on an unknown provider.
    static platform::Expected<HarbentAccount, QString> fromJson(const QJsonValue &value);

    bool operator==(const HarbentAccount &) const = default;
};

} // namespace harbent
