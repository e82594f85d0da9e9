// The redirect that brings the authorization server's answer back, as the address text that
// reaches the host. A response is only ever made from a redirect that carries the request's
// own state; a code, when there is one, is never empty.
#include "FuzzSupport.h"

#include "Platform/OAuth/OAuthAuthorizationRequest.h"
#include "Platform/OAuth/OAuthAuthorizationResponse.h"
#include "Platform/OAuth/OAuthError.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const OAuthAuthorizationRequest request = [] {
        OAuthAuthorizationRequest r;
        r.state = QStringLiteral("st4te-x_Y");
        r.redirectURL = QUrl(QStringLiteral("vevezidu://auth/callback"));
        return r;
    }();
    const QString text = QString::fromUtf8(fuzz::bytes(data, size));
    for (const QUrl::ParsingMode mode : {QUrl::TolerantMode, QUrl::StrictMode}) {
        const auto response = OAuthAuthorizationResponse::fromRedirect(request, QUrl(text, mode));
        if (!response)
            continue;
        FUZZ_CHECK(response->state == request.state);
        FUZZ_CHECK(response->parameters.value(QStringLiteral("state")) == request.state);
        FUZZ_CHECK(!response->parameters.contains(QStringLiteral("error")));
        FUZZ_CHECK(!response->authorizationCode || !response->authorizationCode->isEmpty());
    }
    return 0;
}
