#pragma once

#include <QString>

#include <optional>

namespace platform {
class RandomSource;
}

namespace harbent {

namespace SecureRandom {
// byteCount secure random bytes as base64url without padding (16 bytes: 22 characters).
// None when the random source fails or the count is negative: the caller cannot go on.
std::optional<QString> urlSafeString(platform::RandomSource &random, int byteCount);
} // namespace SecureRandom

} // namespace harbent
