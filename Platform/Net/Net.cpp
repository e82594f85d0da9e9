/*
 * Builds the Error values for URL loading and WebSocket closes, and does case-insensitive header
 * lookup and replacement for HttpRequest and HttpResponse. urlError pairs UrlErrorDomain with
 * describe()'s text; the WebSocket errors start from NetworkConnectionLost and append the close
 * code.
 */
#include "Platform/Net/Net.h"

#include "Platform/Log/LogText.h"

#include <algorithm>

namespace platform {

namespace {

bool sameName(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QString describe(int code)
{
    switch (code) {
    case url_error::Unknown:
        return QStringLiteral("unknown error");
    case url_error::Cancelled:
        return QStringLiteral("cancelled");
    case url_error::BadURL:
        return QStringLiteral("bad URL");
    case url_error::TimedOut:
        return QStringLiteral("The request timed out.");
    case url_error::UnsupportedURL:
        return QStringLiteral("unsupported URL");
    case url_error::CannotFindHost:
        return QStringLiteral("A server with the specified hostname could not be found.");
    case url_error::CannotConnectToHost:
        return QStringLiteral("Could not connect to the server.");
    case url_error::NetworkConnectionLost:
        return QStringLiteral("The network connection was lost.");
    case url_error::HTTPTooManyRedirects:
        return QStringLiteral("too many HTTP redirects");
    case url_error::NotConnectedToInternet:
        return QStringLiteral("The Internet connection appears to be offline.");
    case url_error::BadServerResponse:
        return QStringLiteral("bad server response");
    case url_error::UserAuthenticationRequired:
        return QStringLiteral("user authentication required");
    case url_error::SecureConnectionFailed:
        return QStringLiteral(
            "An SSL error has occurred and a secure connection to the server cannot be made.");
    default:
        // Codes without a description name the number: -1234 gives "URL error -1234".
        return QStringLiteral("URL error %1").arg(code);
    }
}

} // namespace

Error urlError(int code)
{
    return Error{QString::fromLatin1(UrlErrorDomain), code, describe(code)};
}

Error webSocketClosedError(int closeCode, const QString &reason)
{
    Error error = urlError(url_error::NetworkConnectionLost);
    const QString code = QString::number(closeCode);
    // Close code 1000 with reason "bye" gives "The network connection was lost. (close code 1000:
    // bye)", the reason passed through loggableText first; an empty reason leaves out the colon
    // part.
    error.description += reason.isEmpty()
                             ? QStringLiteral(" (close code %1)").arg(code)
                             : QStringLiteral(" (close code %1: %2)").arg(code, loggableText(reason));
    return error;
}

Error webSocketMessageTooLargeError()
{
    // Reported as a peer close with code 1009 and a fixed reason, so it reads like any other
    // close.
    return webSocketClosedError(1009, QStringLiteral("message too big"));
}

void HttpRequest::setHeader(const QByteArray &name, const QByteArray &value)
{
    // Names match case-insensitively, so setting "content-type" replaces an existing
    // "Content-Type".
    const auto named = [&name](const auto &header) { return sameName(header.first, name); };
    const auto first = std::find_if(headers.begin(), headers.end(), named);
    if (first == headers.end()) {
        headers.append({name, value});
        return;
    }
    // The first match keeps its position and its original spelling of the name; only the value
    // changes.
    first->second = value;
    // Later duplicates would be sent too; setting a header means it has exactly this value.
    headers.erase(std::remove_if(std::next(first), headers.end(), named), headers.end());
}

std::optional<QByteArray> HttpResponse::header(QByteArrayView name) const
{
    // The first match wins; a missing name yields nullopt, never an empty value.
    for (const auto &[key, value] : headers) {
        if (sameName(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace platform
