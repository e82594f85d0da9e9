#pragma once

#include "HarbentAccount/HarbentAccount.h"
#include "HarbentAccount/HarbentDeprecationNotice.h"
#include "HarbentAccount/HarbentJSON.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace harbent {

// The app-session reply of the code exchange and the refresh. Unknown keys are ignored; "ok"
// is decoded but never checked.
struct HqsResponse {
    bool ok = false;
    QString hqs;
    std::optional<QString> sessionToken;
    std::optional<QString> refreshToken;
    std::optional<qint64> expiresIn;
    HarbentDate expiresAt{};
    HarbentAccountID harbentAccountId;
    QString email;
    QString appSlug;
    std::optional<QString> platform;
    std::optional<QString> appDataToken;
    std::optional<HarbentDate> appDataTokenExpiresAt;
    std::optional<LibVersionPolicy> libVersionPolicy;

    QJsonObject toJson() const;
    static platform::Expected<HqsResponse, QString> decode(const QByteArray &bytes);

    bool operator==(const HqsResponse &) const = default;
};

} // namespace harbent
