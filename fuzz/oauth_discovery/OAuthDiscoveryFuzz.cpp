// An authorization server's discovery document: refused with InvalidDiscoveryDocument, or read
// with every endpoint an absolute http(s) address.
#include "FuzzSupport.h"

#include "Platform/OAuth/OAuthError.h"
#include "Platform/OAuth/OAuthServiceConfiguration.h"

using namespace platform;

namespace {

// An address passes only if Qt parses it as valid, it is absolute, its host is non-empty and its
// scheme is exactly https or http; "https:/x" fails for lacking a host.
bool webAddress(const QUrl &url)
{
    return url.isValid() && !url.isRelative() && !url.host().isEmpty()
           && (url.scheme() == u"https" || url.scheme() == u"http");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto configuration = OAuthServiceConfiguration::fromDiscoveryDocument(fuzz::bytes(data, size));
    // A refusal must carry the InvalidDiscoveryDocument code; any other error code fails the
    // check.
    if (!configuration) {
        FUZZ_CHECK(configuration.error().code == oauth_error::InvalidDiscoveryDocument);
        return 0;
    }
    FUZZ_CHECK(webAddress(configuration->issuer));
    FUZZ_CHECK(webAddress(configuration->authorizationEndpoint));
    FUZZ_CHECK(webAddress(configuration->tokenEndpoint));
    // The end-session endpoint is optional: absence passes, but when present it must meet the same
    // rules as the required endpoints.
    FUZZ_CHECK(!configuration->endSessionEndpoint || webAddress(*configuration->endSessionEndpoint));
    return 0;
}
