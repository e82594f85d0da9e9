#pragma once

#include "Platform/Crypto/FakeRandomSource.h"
#include "Platform/OAuth/OAuthClient.h"

#include <utility>
#include <vector>

namespace platform {

// A scripted OAuth client for the drivers' tests. Discovery answers at once with `discovery`
// (a configuration of https://auth.example.test unless changed; both halves may be set or
// unset, as a faulty client might); with no `discovery` the callback is kept for the test.
// Presentation answers at once with what `onPresent` returns for the request, else keeps the
// callback. Requests are built as the real client builds them, from counting "random" bytes.
class FakeOAuthClient final : public OAuthClient {
public:
    using DiscoveryOutcome = std::pair<std::optional<OAuthServiceConfiguration>, std::optional<Error>>;
    using AuthorizationOutcome = std::pair<std::optional<OAuthAuthorizationResponse>, std::optional<Error>>;

    static OAuthServiceConfiguration exampleConfiguration()
    {
        OAuthServiceConfiguration configuration;
        configuration.issuer = QUrl(QStringLiteral("https://auth.example.test"));
        configuration.authorizationEndpoint = QUrl(QStringLiteral("https://auth.example.test/authorize"));
        configuration.tokenEndpoint = QUrl(QStringLiteral("https://auth.example.test/token"));
        return configuration;
    }

    std::optional<DiscoveryOutcome> discovery = DiscoveryOutcome{exampleConfiguration(), std::nullopt};
    std::function<std::optional<AuthorizationOutcome>(const OAuthAuthorizationRequest &)> onPresent;
    std::optional<Error> requestFailure;

    void discoverConfiguration(QUrl issuer, DiscoveryCallback callback) override
    {
        m_issuers.push_back(issuer);
        if (discovery)
            callback(discovery->first, discovery->second);
        else
            m_discoveryCallbacks.push_back(std::move(callback));
    }

    Expected<OAuthAuthorizationRequest, Error>
    authorizationRequest(OAuthServiceConfiguration configuration, QString clientID, QStringList scopes,
                         QUrl redirectURL, QString responseType, QMap<QString, QString> additionalParameters) override
    {
        if (requestFailure)
            return Unexpected{*requestFailure};
        return OAuthAuthorizationRequest::make(std::move(configuration), std::move(clientID), std::move(scopes),
                                               std::move(redirectURL), std::move(responseType),
                                               std::move(additionalParameters), m_random);
    }

    void present(OAuthAuthorizationRequest request, QPointer<QObject> anchor, AuthorizationCallback callback) override
    {
        m_presented.push_back(request);
        m_anchors.push_back(anchor);
        if (onPresent) {
            if (const auto outcome = onPresent(request)) {
                callback(outcome->first, outcome->second);
                return;
            }
        }
        m_authorizationCallbacks.push_back(std::move(callback));
    }

    const std::vector<QUrl> &issuers() const { return m_issuers; }
    const std::vector<OAuthAuthorizationRequest> &presented() const { return m_presented; }
    const std::vector<QPointer<QObject>> &anchors() const { return m_anchors; }
    // Kept callbacks, oldest first; a test may call one more than once.
    const std::vector<DiscoveryCallback> &discoveryCallbacks() const { return m_discoveryCallbacks; }
    const std::vector<AuthorizationCallback> &authorizationCallbacks() const { return m_authorizationCallbacks; }

private:
    FakeRandomSource m_random;
    std::vector<QUrl> m_issuers;
    std::vector<OAuthAuthorizationRequest> m_presented;
    std::vector<QPointer<QObject>> m_anchors;
    std::vector<DiscoveryCallback> m_discoveryCallbacks;
    std::vector<AuthorizationCallback> m_authorizationCallbacks;
};

} // namespace platform
