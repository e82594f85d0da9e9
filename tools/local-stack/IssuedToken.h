#pragma once

#include <QString>
#include <QStringView>

// Everything the stack hands out that lets its holder in (authorization codes, session and
// refresh tokens, app-data tokens, consent tokens, invite secrets, viewer cookies) comes from
// here: the prefix that says what it is, then 256 bits from the system's CSPRNG, as hex. Two
// tokens share nothing but their prefix: holding one tells nothing about any other, earlier or
// later, and there is no counter or per-process tag to read off one.
namespace issued_token {

// 32 random bytes as 64 hex digits after `prefix`.
QString make(QStringView prefix = {});
// `bytes` random bytes (a multiple of 4) as hex, with no prefix.
QString randomHex(int bytes);

} // namespace issued_token
