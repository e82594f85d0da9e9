#pragma once

#include <QString>

#include <optional>

namespace platform {
class RandomSource;
}

namespace harbent {

// A PKCE pair with the S256 method (RFC 7636).
struct PKCE {
    QString codeVerifier;
    QString codeChallenge; // base64url of SHA-256 of the verifier's UTF-8 bytes
    QString codeChallengeMethod = QStringLiteral("S256");

    // The verifier is taken as given, unchecked.
    explicit PKCE(QString verifier);
    // A verifier of 32 random bytes (43 characters); none when the random source fails.
    static std::optional<PKCE> generate(platform::RandomSource &random);

    bool operator==(const PKCE &) const = default;
};

} // namespace harbent
