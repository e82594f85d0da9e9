#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>

namespace platform {
class NetSession;
}

namespace harbent {

enum class AuthScheme { aswas, loopback };

QString rawValue(AuthScheme scheme);
std::optional<AuthScheme> authSchemeFromRaw(const QString &raw);

namespace HarbentAccountLibrary {
inline const QString libVersion = QStringLiteral("0.1.0");
// "HarbentAccount/0.1.0 (<host>)"; the version is part of the text, not read from libVersion.
QString versionLine(const QString &host);
} // namespace HarbentAccountLibrary

// What the application hands to the manager, copied into the identity-service client and the
// sign-in drivers. Built once; nothing here is validated.
struct HarbentConfig {
    QUrl authorityURL;          // OpenID Connect issuer, used only by the browser sign-in
    QUrl identityURL;           // request paths are resolved against it
    QString appSlug;            // "app_slug", and the suffix of the keychain service
    QString clientID;
    QString clientVersion;
    QString libVersion;         // HarbentAccountLibrary::libVersion
    QUrl redirectURI;
    AuthScheme preferredScheme = AuthScheme::aswas; // stored, never read
    std::optional<QString> keychainAccessGroup;
    QStringList scopes;
    // Every identity-service request goes through it. Shared so that requests in flight keep
    // it alive; main thread only, like every NetSession.
    std::shared_ptr<platform::NetSession> urlSession;
};

} // namespace harbent
