#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace platform {

// URL-loading errors: the domain and the codes that callers test or report.
inline constexpr const char *UrlErrorDomain = "URLError";
namespace url_error {
inline constexpr int Unknown = -1;
inline constexpr int Cancelled = -999;
inline constexpr int BadURL = -1000;
inline constexpr int TimedOut = -1001;
inline constexpr int UnsupportedURL = -1002;
inline constexpr int CannotFindHost = -1003;
inline constexpr int CannotConnectToHost = -1004;
inline constexpr int NetworkConnectionLost = -1005;
inline constexpr int HTTPTooManyRedirects = -1007;
inline constexpr int NotConnectedToInternet = -1009;
inline constexpr int BadServerResponse = -1011;
inline constexpr int UserAuthenticationRequired = -1013;
inline constexpr int SecureConnectionFailed = -1200;
} // namespace url_error

// The largest WebSocket message (and frame) a task takes from its peer. A larger one ends the
// connection: the task closes it with 1009 ("message too big") and fails with
// webSocketMessageTooLargeError().
inline constexpr qsizetype MaxWebSocketMessageSize = 1 << 20;

// An Error in UrlErrorDomain with the standard description for `code`.
Error urlError(int code);

// What a WebSocket task fails with once the peer has closed the connection: NetworkConnectionLost,
// its description naming the close code (and the reason, when the peer gave one). A connection
// that dropped without a close frame reports 1006. The reason comes from the peer: it is
// escaped and cut like any remote text that may reach a log line.
Error webSocketClosedError(int closeCode, const QString &reason);
// What a WebSocket task fails with once a message went past MaxWebSocketMessageSize (or the
// peer closed with 1009, saying the same of ours): NetworkConnectionLost, close code 1009.
Error webSocketMessageTooLargeError();

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

enum class CachePolicy {
    UseProtocolCachePolicy,
    ReloadIgnoringLocalCacheData,
};

struct HttpRequest {
    // Every member has an initializer, so `HttpRequest{url}` builds under -Wextra -Werror.
    QUrl url{};
    QByteArray method = "GET";
    HttpHeaders headers{};
    QByteArray body{};
    std::chrono::milliseconds timeout{60'000};
    CachePolicy cachePolicy = CachePolicy::UseProtocolCachePolicy;
    // When set, at most this many bytes of the reply's body are read: a longer body ends the
    // transfer there, and the response carries what was read with `bodyTruncated` set. For
    // callers that need little or nothing of the body from a server they do not control.
    std::optional<qsizetype> maxResponseBody{};

    void setHeader(const QByteArray &name, const QByteArray &value);
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers{};
    QByteArray body{};
    bool bodyTruncated = false; // the body went past the request's maxResponseBody

    // The first header with this name, compared case-insensitively.
    std::optional<QByteArray> header(QByteArrayView name) const;
};

struct WebSocketMessage {
    enum class Kind { Text, Binary };
    Kind kind = Kind::Text;
    QString text{};    // Kind::Text
    QByteArray data{}; // Kind::Binary
};

// One WebSocket connection. Main thread only. Hold it in a shared_ptr: a pending receive or
// send keeps the task alive until it completes.
class WebSocketTask {
public:
    virtual ~WebSocketTask() = default;

    // Starts connecting. Messages are buffered from then on until received.
    virtual void resume() = 0;
    // The next message, or the failure that ended the connection (a connection that could not
    // be made, the peer closing, cancel()). After a failure every receive fails the same way.
    virtual QCoro::Task<Expected<WebSocketMessage, Error>> receive() = 0;
    // Completes once the frame is handed to the socket, or with the reason it could not be.
    virtual QCoro::Task<Expected<void, Error>> send(QString text) = 0;
    // Closes with the code and reason; pending and later receives and sends fail as cancelled.
    virtual void cancel(int closeCode, QByteArray reason) = 0;
};

// Carries HTTPS requests and WebSocket connections. Main thread only.
class NetSession {
public:
    virtual ~NetSession() = default;

    // A transport failure (time-out, refused connection, TLS) is an Error in UrlErrorDomain;
    // any HTTP status, 4xx and 5xx included, is a response.
    virtual QCoro::Task<Expected<HttpResponse, Error>> send(HttpRequest request) = 0;
    virtual std::shared_ptr<WebSocketTask> webSocketTask(QUrl url) = 0;
};

} // namespace platform
