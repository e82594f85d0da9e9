/*
 * Shared helpers for the Harbent account tests: a fixed configuration, canned network replies, a
 * complete session reply body, a reader for request bodies, and an awaiter that turns an expected
 * failure into its HarbentError. reply, json and offline all return the Expected type a scripted
 * network session hands back, so the same values can be queued or returned from a handler. The
 * tests combine them as json(200, hqsBody()) for a successful session reply.
 */
#pragma once

#include "HarbentAccount/HarbentConfig.h"
#include "HarbentAccount/HarbentError.h"
#include "Platform/Net/FakeNetSession.h"
#include "support/Await.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <memory>

namespace harbent_test {

// Every value is fixed because other tests compare against it, for example client id vono-client
// and scopes openid and email sent as "openid email". The session may be null for tests that never
// reach the network.
inline harbent::HarbentConfig testConfig(std::shared_ptr<platform::NetSession> session)
{
    return harbent::HarbentConfig{
        QUrl(QStringLiteral("https://auth.example.test")),
        QUrl(QStringLiteral("https://id.example.test/base/path")),
        QStringLiteral("vono"),
        QStringLiteral("vono-client"),
        QStringLiteral("1.5"),
        QStringLiteral("0.1.0"),
        QUrl(QStringLiteral("vevezidu://auth/callback")),
        harbent::AuthScheme::aswas,
        std::nullopt,
        {QStringLiteral("openid"), QStringLiteral("email")},
        std::move(session),
    };
}

// Wraps a status and body in the success side of Expected with no headers. A non-empty deprecation
// adds one Harbent-Deprecation header, and the default empty value adds none.
inline platform::Expected<platform::HttpResponse, platform::Error>
reply(int status, const QByteArray &body, const QByteArray &deprecation = {})
{
    platform::HttpResponse response{status, {}, body};
    if (!deprecation.isEmpty())
        response.headers.append({"Harbent-Deprecation", deprecation});
    return response;
}

inline platform::Expected<platform::HttpResponse, platform::Error> json(int status, const QJsonObject &object,
                                                                       const QByteArray &deprecation = {})
{
    // Compact encoding gives a single-line JSON body. The deprecation value passes through
    // unchanged.
    return reply(status, QJsonDocument(object).toJson(QJsonDocument::Compact), deprecation);
}

inline platform::Expected<platform::HttpResponse, platform::Error> offline()
{
    // Returns the error side of Expected, so the caller sees a transport failure and no HTTP
    // response at all.
    return platform::Unexpected{platform::urlError(platform::url_error::NotConnectedToInternet)};
}

// A session reply with every required member.
inline QJsonObject hqsBody(const QString &hqs = QStringLiteral("hqs_new"),
                           const QString &expiresAt = QStringLiteral("2026-01-01T02:00:00Z"))
{
    return QJsonObject{
        {QStringLiteral("ok"), true},
        {QStringLiteral("hqs"), hqs},
        {QStringLiteral("refresh_token"), QStringLiteral("refresh_new")},
        {QStringLiteral("expires_at"), expiresAt},
        {QStringLiteral("harbent_account_id"), QStringLiteral("ha_new")},
        {QStringLiteral("email"), QStringLiteral("new@example.test")},
        {QStringLiteral("app_slug"), QStringLiteral("vono-from-server")},
        {QStringLiteral("providers"), QJsonArray{QStringLiteral("password")}},
    };
}

inline QJsonObject bodyOf(const platform::HttpRequest &request)
{
    // If the body is not a JSON object, this gives an empty object, so later value() lookups
    // return undefined rather than failing.
    return QJsonDocument::fromJson(request.body).object();
}

// Awaits a task that must fail and returns its HarbentError.
template <typename T>
harbent::HarbentError awaitError(QCoro::Task<T> task)
{
    // Only HarbentError is caught here, so any other exception escapes to the test framework.
    try {
        vono_test::await(std::move(task));
    } catch (const harbent::HarbentError &error) {
        return error;
    }
    // Reached only when the task completed normally. The test is marked failed but keeps going, so
    // a placeholder error is returned to give the caller's comparison a value.
    ADD_FAILURE() << "expected a HarbentError";
    return harbent::HarbentError::malformedResponse(QStringLiteral("test: no error thrown"));
}

} // namespace harbent_test
