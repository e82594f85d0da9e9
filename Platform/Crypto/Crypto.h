#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace platform::crypto {

QByteArray sha256(QByteArrayView data);

// base64url (RFC 4648 section 5) without padding.
QByteArray base64UrlEncode(QByteArrayView data);
// The inverse. "-" and "_" are read as "+" and "/" (so the standard characters are accepted
// too), padding is optional; any other character (whitespace included), misplaced padding or a
// dangling single character gives nothing.
std::optional<QByteArray> base64UrlDecode(QByteArrayView text);

// True when `signature` (64 bytes) is a valid Ed25519 signature of `message` under the raw
// 32-byte `publicKey`. Keys or signatures of any other length are simply not valid.
bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature);

} // namespace platform::crypto
