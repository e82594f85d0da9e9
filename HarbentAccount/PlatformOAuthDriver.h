#pragma once

#include "HarbentAccount/HarbentConfig.h"
#include "HarbentAccount/HarbentError.h"
#include "HarbentAccount/OAuthDriver.h"
#include "Platform/OAuth/OAuthServiceConfiguration.h"

#include <memory>

namespace platform {
class OAuthClient;
struct Error;
} // namespace platform

namespace harbent {

// The browser sign-in over the platform's OAuth client: discovery of the configuration's
// authority, an authorization-code request with PKCE presented in the web-authentication
// session, and the code with its verifier. Holds nothing between calls, so every sign-in gets
// a fresh state, nonce and PKCE pair. Main thread (the OAuth client's thread).
class PlatformOAuthDriver final : public OAuthDriver {
public:
    PlatformOAuthDriver(HarbentConfig config, std::shared_ptr<platform::OAuthClient> client);

    const HarbentConfig &config() const { return m_config; }

    QCoro::Task<OAuthAuthorizationResult> authorize(QPointer<QObject> anchor) override;
    // The authority's endpoints. Throws authorizationFailed (or authorizationCancelled).
    QCoro::Task<platform::OAuthServiceConfiguration> discoverConfiguration();

private:
    // The user closing the flow is authorizationCancelled; everything else, the server's error
    // replies and a state mismatch included, authorizationFailed with the client's description.
    static HarbentError map(const platform::Error &error);

    HarbentConfig m_config;
    std::shared_ptr<platform::OAuthClient> m_client;
};

} // namespace harbent
