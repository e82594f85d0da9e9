#pragma once

#include "HarbentAccount/HarbentDeprecationNotice.h"

#include <QList>
#include <QString>

#include <optional>

namespace platform {
struct HttpResponse;
}

namespace harbent {

// Reads the "Harbent-Deprecation" header: notices separated by ",", each a kind ("endpoint" or
// "client") followed by ";"-separated key=value parameters. Kinds and keys ignore case, values
// keep theirs; there is no quoting. Pure functions, any thread.
namespace HarbentDeprecationParser {

// The notices in header order; never fails, possibly empty.
QList<HarbentDeprecationNotice> parse(const QString &headerValue);

// An internet date-time without fractional seconds, else a plain yyyy-MM-dd (midnight UTC).
std::optional<HarbentDate> parseISO8601(const QString &text);

} // namespace HarbentDeprecationParser

// The response's "Harbent-Deprecation" header parsed; empty when it has none.
QList<HarbentDeprecationNotice> harbentDeprecationNotices(const platform::HttpResponse &response);

// Dotted version comparison: -1, 0 or 1. Missing parts count as 0, and so does any part that is
// not wholly a signed decimal 64-bit integer ("0-beta", "rc1").
namespace Semver {
int compare(const QString &a, const QString &b);
}

} // namespace harbent
