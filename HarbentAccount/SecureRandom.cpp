/*
 * Draws bytes from a platform random source and encodes them as a base64url string.
 */
#include "HarbentAccount/SecureRandom.h"

#include "Platform/Crypto/Crypto.h"
#include "Platform/Crypto/RandomSource.h"

namespace harbent {

std::optional<QString> SecureRandom::urlSafeString(platform::RandomSource &random, int byteCount)
{
    if (byteCount < 0)
        return std::nullopt;
    const auto bytes = random.bytes(byteCount);
    // A short read counts as failure, so the string never carries fewer bytes than were asked for.
    if (!bytes || bytes->size() != byteCount)
        return std::nullopt;
    return QString::fromLatin1(platform::crypto::base64UrlEncode(*bytes));
}

} // namespace harbent
