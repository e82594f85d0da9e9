/*
 * Decides whether the local stack may answer a request: the Host must name its own port, any
 * Origin must be its own, and a request that is no GET, HEAD or upgrade must also meet what its
 * Sender kind requires. isOwnOrigin strips the scheme and reuses the Host test.
 */
#include "SameOrigin.h"

namespace same_origin {

namespace {

bool isOwnAuthority(const QByteArray &authority, quint16 port)
{
    const QByteArray suffix = ':' + QByteArray::number(port);
    if (!authority.endsWith(suffix))
        return false;
    // The port must match exactly as the suffix; e.g. "LocalHost:8080" on port 8080 leaves host
    // "localhost", which passes.
    const QByteArray host = authority.chopped(suffix.size()).toLower();
    return host == "127.0.0.1" || host == "localhost";
}

} // namespace

bool isOwnOrigin(const QByteArray &origin, quint16 port)
{
    return origin.startsWith("http://") && isOwnAuthority(origin.mid(7), port);
}

std::optional<Refusal> check(const local_http::Request &request, quint16 port, bool upgrade, Sender sender)
{
    if (!isOwnAuthority(request.header("Host").trimmed(), port)) {
        return Refusal{421, QStringLiteral("This server answers only for 127.0.0.1:%1 and localhost:%1.").arg(port)};
    }
    const bool hasOrigin = request.hasHeader("Origin");
    if (hasOrigin && !isOwnOrigin(request.header("Origin"), port))
        return Refusal{403, QStringLiteral("Requests from other web pages are refused.")};
    // Only Host and Origin are checked for these; no body rule applies.
    if (upgrade || request.method == "GET" || request.method == "HEAD")
        return std::nullopt;
    if (sender != Sender::Anyone && !hasOrigin)
        return Refusal{403, QStringLiteral("Only this server's own pages may send this.")};
    if (sender == Sender::OwnForm)
        return std::nullopt;
    // Parameters are dropped and case ignored: "Application/JSON; charset=utf-8" becomes
    // "application/json".
    const QByteArray type = request.header("Content-Type").split(';').value(0).trimmed().toLower();
    if (type != "application/json")
        return Refusal{415, QStringLiteral("Send the request as application/json.")};
    return std::nullopt;
}

} // namespace same_origin
