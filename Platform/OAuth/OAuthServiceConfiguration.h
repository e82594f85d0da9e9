#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"

#include <QByteArray>
#include <QJsonObject>
#include <QUrl>

#include <optional>

namespace platform {

// An authorization server's endpoints, as its OpenID Connect discovery document names them.
struct OAuthServiceConfiguration {
    QUrl issuer{};
    QUrl authorizationEndpoint{};
    QUrl tokenEndpoint{};
    std::optional<QUrl> endSessionEndpoint{};
    QJsonObject discoveryDocument{}; // everything the issuer published, for callers that need more

    bool operator==(const OAuthServiceConfiguration &) const = default;

    // Documents larger than this are not read: no discovery document comes near it.
    static constexpr qsizetype MaxDocumentSize = 256 * 1024;

    // <issuer>/.well-known/openid-configuration, keeping the issuer's own path; none for an
    // issuer that is not an absolute http(s) URL without query or fragment.
    static std::optional<QUrl> discoveryURL(const QUrl &issuer);
    // Needs "issuer", "authorization_endpoint" and "token_endpoint" as absolute http(s) URLs;
    // anything else fails with InvalidDiscoveryDocument (JSONDeserializationError is not used:
    // to the caller a bad document is a bad document).
    static Expected<OAuthServiceConfiguration, Error> fromDiscoveryDocument(const QByteArray &json);
};

} // namespace platform
