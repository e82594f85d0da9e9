/*
 * Maps each AuthScheme to its wire text and back, and builds the library's version line for a
 * given host.
 */
#include "HarbentAccount/HarbentConfig.h"

namespace harbent {

QString rawValue(AuthScheme scheme)
{
    switch (scheme) {
    case AuthScheme::aswas:
        return QStringLiteral("aswas");
    case AuthScheme::loopback:
        return QStringLiteral("loopback");
    }
    // Reached only for a value outside the enum; it yields an empty string.
    return {};
}

std::optional<AuthScheme> authSchemeFromRaw(const QString &raw)
{
    for (AuthScheme scheme : {AuthScheme::aswas, AuthScheme::loopback}) {
        if (rawValue(scheme) == raw)
            return scheme;
    }
    return std::nullopt;
}

QString HarbentAccountLibrary::versionLine(const QString &host)
{
    return u"HarbentAccount/0.1.0 (" + host + u')';
}

} // namespace harbent
