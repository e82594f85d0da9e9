/*
 * The challenge is derived in the constructor's initializer list from codeVerifier. That member is
 * declared first, so it is already set when the challenge is computed. generate only supplies a
 * random verifier.
 */
#include "HarbentAccount/PKCE.h"

#include "HarbentAccount/SecureRandom.h"
#include "Platform/Crypto/Crypto.h"

namespace harbent {

PKCE::PKCE(QString verifier)
    : codeVerifier(std::move(verifier)),
      codeChallenge(QString::fromLatin1(platform::crypto::base64UrlEncode(
          platform::crypto::sha256(codeVerifier.toUtf8()))))
{
}

std::optional<PKCE> PKCE::generate(platform::RandomSource &random)
{
    auto verifier = SecureRandom::urlSafeString(random, 32);
    if (!verifier)
        return std::nullopt;
    return PKCE(std::move(*verifier));
}

} // namespace harbent
