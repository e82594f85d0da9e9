#include "Platform/Net/QtNetSession.h"

#include "Platform/Net/QtWebSocketTask.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace platform {

namespace {

// Transport failures only: content and server errors (4xx, 5xx) come with a status and are
// responses. OperationCanceledError is what Qt reports for its own transfer time-out too.
int urlErrorCode(QNetworkReply::NetworkError error, bool abortedByUs)
{
    switch (error) {
    case QNetworkReply::OperationCanceledError:
        return abortedByUs ? url_error::Cancelled : url_error::TimedOut;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::ProxyConnectionRefusedError:
        return url_error::CannotConnectToHost;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::ProxyConnectionClosedError:
        return url_error::NetworkConnectionLost;
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyNotFoundError:
        return url_error::CannotFindHost;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        return url_error::TimedOut;
    case QNetworkReply::SslHandshakeFailedError:
        return url_error::SecureConnectionFailed;
    case QNetworkReply::NetworkSessionFailedError:
        return url_error::NotConnectedToInternet;
    case QNetworkReply::TooManyRedirectsError:
        return url_error::HTTPTooManyRedirects;
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::AuthenticationRequiredError:
        return url_error::UserAuthenticationRequired;
    case QNetworkReply::ProtocolUnknownError:
        return url_error::UnsupportedURL;
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
        return url_error::BadServerResponse;
    default:
        return url_error::Unknown;
    }
}

// Network, proxy and protocol errors end a transfer even after a status line arrived: the body
// is incomplete. Content and server errors (201-299, 401-499) merely mirror the status.
bool isTransportError(QNetworkReply::NetworkError error)
{
    return (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)
           || (error >= QNetworkReply::ProtocolUnknownError
               && error <= QNetworkReply::ProtocolFailure);
}

Error replyError(const QNetworkReply &reply, bool abortedByUs)
{
    const int code = urlErrorCode(reply.error(), abortedByUs);
    Error error = urlError(code);
    if (code == url_error::Unknown) {
        error.description += QStringLiteral(": ") + reply.errorString();
    }
    return error;
}

std::optional<Error> checkUrl(const QUrl &url)
{
    if (!url.isValid() || url.isRelative()) {
        return urlError(url_error::BadURL);
    }
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        return urlError(url_error::UnsupportedURL);
    }
    if (url.host().isEmpty()) {
        return urlError(url_error::BadURL);
    }
    return std::nullopt;
}

QNetworkRequest toQt(const HttpRequest &request)
{
    QNetworkRequest qt(request.url);
    HttpHeaders merged;
    for (const auto &[name, value] : request.headers) {
        // Repeated names become one comma-separated header, as HTTP allows.
        const auto same = std::find_if(merged.begin(), merged.end(), [&name = name](const auto &header) {
            return header.first.compare(name, Qt::CaseInsensitive) == 0;
        });
        if (same == merged.end()) {
            merged.append({name, value});
        } else {
            same->second += ", " + value;
        }
    }
    for (const auto &[name, value] : merged) {
        qt.setRawHeader(name, value);
    }
    const auto timeout = std::clamp<std::chrono::milliseconds::rep>(
        request.timeout.count(), 0, std::numeric_limits<int>::max());
    qt.setTransferTimeout(static_cast<int>(timeout));
    qt.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                    request.cachePolicy == CachePolicy::ReloadIgnoringLocalCacheData
                        ? QNetworkRequest::AlwaysNetwork
                        : QNetworkRequest::PreferNetwork);
    return qt;
}

} // namespace

QNetworkReply *QtNetSession::start(const QNetworkRequest &request, const QByteArray &method,
                                   const QByteArray &body)
{
    // The standard verbs through their own calls: Qt knows a HEAD response has no body only
    // for head(), and would wait for one after sendCustomRequest("HEAD").
    if (method == "GET" && body.isEmpty()) {
        return m_manager.get(request);
    }
    if (method == "HEAD" && body.isEmpty()) {
        return m_manager.head(request);
    }
    if (method == "DELETE" && body.isEmpty()) {
        return m_manager.deleteResource(request);
    }
    if (method == "POST") {
        return m_manager.post(request, body);
    }
    if (method == "PUT") {
        return m_manager.put(request, body);
    }
    return body.isEmpty() ? m_manager.sendCustomRequest(request, method)
                          : m_manager.sendCustomRequest(request, method, body);
}

QtNetSession::QtNetSession() = default;

QtNetSession::~QtNetSession()
{
    // abort() emits finished() at once, which completes the waiter (resuming it later from the
    // event loop) and removes the entry; take the list first.
    const auto replies = m_inFlight.keys();
    for (QNetworkReply *reply : replies) {
        if (auto it = m_inFlight.find(reply); it != m_inFlight.end()) {
            it->abortedByUs = true;
            reply->abort();
        }
    }
    // Should a reply not have finished on abort(), its waiter must not be left suspended.
    for (const InFlight &inFlight : std::as_const(m_inFlight)) {
        inFlight.result->complete(Unexpected{urlError(url_error::Cancelled)},
                                  Pending::Resume::Posted);
    }
    // The manager deletes its replies when it goes.
}

QCoro::Task<Expected<HttpResponse, Error>> QtNetSession::send(HttpRequest request)
{
    Q_ASSERT(QThread::currentThread() == m_manager.thread());
    if (auto error = checkUrl(request.url)) {
        co_return Unexpected{*error};
    }
    QNetworkReply *reply = start(toQt(request), request.method, request.body);
    auto result = std::make_shared<Pending>();
    m_inFlight.insert(reply, InFlight{result, false, request.maxResponseBody});
    // Safe to capture `this`: the manager owns the reply, so the connections die with the session.
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] { finish(reply); });
    if (request.maxResponseBody) {
        QObject::connect(reply, &QNetworkReply::readyRead, reply,
                         [this, reply] { readLimited(reply); });
    }
    if (request.timeout.count() > 0) {
        // The transfer timeout only sees a silence; a server sending a byte now and then would
        // hold the request for as long as it likes.
        auto *deadline = new QTimer(reply); // goes with the reply
        deadline->setSingleShot(true);
        QObject::connect(deadline, &QTimer::timeout, reply, [this, reply] {
            const auto it = m_inFlight.find(reply);
            if (it == m_inFlight.end()) {
                return;
            }
            it->pastDeadline = true;
            reply->abort(); // emits finished() at once, which takes the entry
        });
        deadline->start(std::chrono::milliseconds(
            std::min<std::chrono::milliseconds::rep>(request.timeout.count(), std::numeric_limits<int>::max() / 2) * 2));
    }
    // Only the completion is touched after this: the session may be gone by the time it resumes.
    co_return co_await result->wait();
}

bool QtNetSession::appendLimited(InFlight &inFlight, QNetworkReply &reply)
{
    if (!inFlight.bodyTruncated) {
        const qsizetype room = std::max<qsizetype>(0, *inFlight.bodyLimit - inFlight.body.size());
        // One byte past the limit tells a body that ends exactly there from a longer one.
        inFlight.body += reply.read(room + 1);
        if (inFlight.body.size() > *inFlight.bodyLimit) {
            inFlight.body.truncate(*inFlight.bodyLimit);
            inFlight.bodyTruncated = true;
        }
    }
    return inFlight.bodyTruncated;
}

void QtNetSession::readLimited(QNetworkReply *reply)
{
    const auto it = m_inFlight.find(reply);
    if (it == m_inFlight.end() || it->bodyTruncated || !appendLimited(*it, *reply)) {
        return;
    }
    // abort() emits finished() at once, which takes the entry: touch nothing after it.
    reply->abort();
}

void QtNetSession::finish(QNetworkReply *reply)
{
    InFlight inFlight = m_inFlight.take(reply);
    reply->deleteLater();
    if (!inFlight.result) {
        return;
    }
    if (inFlight.pastDeadline) {
        inFlight.result->complete(Unexpected{urlError(url_error::TimedOut)}, Pending::Resume::Posted);
        return;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const bool cutShort = inFlight.bodyTruncated && status.isValid();
    if (!cutShort && (isTransportError(reply->error()) || !status.isValid())) {
        inFlight.result->complete(Unexpected{replyError(*reply, inFlight.abortedByUs)},
                                  Pending::Resume::Posted);
        return;
    }
    HttpResponse response;
    response.status = status.toInt();
    response.headers = reply->rawHeaderPairs();
    if (inFlight.bodyLimit) {
        appendLimited(inFlight, *reply); // what came after the last readyRead
        response.body = std::move(inFlight.body);
        response.bodyTruncated = inFlight.bodyTruncated;
    } else {
        response.body = reply->readAll();
    }
    inFlight.result->complete(std::move(response), Pending::Resume::Posted);
}

std::shared_ptr<WebSocketTask> QtNetSession::webSocketTask(QUrl url)
{
    return std::make_shared<QtWebSocketTask>(std::move(url));
}

} // namespace platform
