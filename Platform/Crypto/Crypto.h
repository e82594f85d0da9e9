#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace platform::crypto {

// First thing in main(), before anything initialises OpenSSL: the process keeps OpenSSL's state
// until it ends instead of freeing it from an exit handler. OpenSSL 3's exit cleanup frees the
// per-thread state of every thread that used it without waiting for threads that are ending at
// that moment, and such a thread's own exit hook frees the same state again (a double free).
// GStreamer's streaming threads run DTLS through OpenSSL and go back to GLib's thread pool when
// a pipeline stops, where the ones beyond the pool's idle limit end at once: as a process exits
// right after closing a connection, one of them can be ending.
void keepStateUntilExit();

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
