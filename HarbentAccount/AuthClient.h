#pragma once

#include "HarbentAccount/HarbentConfig.h"
#include "HarbentAccount/HarbentDeprecationNotice.h"
#include "HarbentAccount/HarbentError.h"
#include "HarbentAccount/HqsResponse.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace platform {
struct HttpResponse;
}

namespace harbent {

// The library's only client of the identity service: one call, one POST with a JSON body, the
// version headers and, with a token, bearer authorisation. Every reply's deprecation header is
// handed on and applied before the status is looked at. Throws HarbentError only; never
// retries, never logs. Main thread (its NetSession's thread); hold it in a shared_ptr while a
// request is in flight.
class AuthClient {
public:
    struct AppleAuthcodeResponse {
        bool ok = false;
        std::optional<QString> harbentAccountId;
        std::optional<QString> email;
        std::optional<QString> hqs;
        std::optional<QString> refreshToken;
        std::optional<HarbentDate> expiresAt;
        bool operator==(const AppleAuthcodeResponse &) const = default;
    };
    struct AppDataTokenResponse {
        bool ok = false;
        QString appDataToken;
        HarbentDate expiresAt{};
        bool operator==(const AppDataTokenResponse &) const = default;
    };

    // Called synchronously with every non-empty list of notices, before any version rule can
    // throw. Set once, before the first request.
    using DeprecationCallback = std::function<void(const QList<HarbentDeprecationNotice> &)>;

    // Replies are read up to this size; a longer one is not decoded (a success is malformed, an
    // error has no code): no identity-service record comes near it.
    static constexpr qsizetype MaxBodySize = 1 << 20;

    explicit AuthClient(HarbentConfig config);

    void setOnDeprecationNotice(DeprecationCallback callback) { m_onDeprecationNotice = std::move(callback); }
    const HarbentConfig &config() const { return m_config; }

    QCoro::Task<HqsResponse> exchangeAuthCode(QString code, std::optional<QString> verifier);
    QCoro::Task<AppleAuthcodeResponse> exchangeAppleAuthCode(QString authorizationCode,
                                                             std::optional<QString> identityToken);
    QCoro::Task<HqsResponse> refreshSession(QString refreshToken);
    QCoro::Task<> revokeSession(QString hqs);
    QCoro::Task<AppDataTokenResponse> fetchAppDataToken(QString hqs);

private:
    // Sends the request and applies the deprecation and status rules; returns the success
    // body for the caller to decode.
    QCoro::Task<QByteArray> request(QString path, std::optional<QJsonObject> body,
                                    std::optional<QString> hqs);
    void handleDeprecationHeaders(const platform::HttpResponse &response) const;
    static void mapStatusError(const platform::HttpResponse &response);

    HarbentConfig m_config;
    DeprecationCallback m_onDeprecationNotice;
};

} // namespace harbent
