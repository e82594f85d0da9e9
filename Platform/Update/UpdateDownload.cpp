/*
 * Streams one HTTP GET into the caller's device as a coroutine, holding it to a byte limit, an
 * idle time-out, redirects only to allowed addresses and a final 200 status. The reply's signal
 * handlers share a completion, an optional error of our own and the running byte count. A handler
 * that must stop the transfer records its reason and posts an abort. finished() then turns that
 * reason, a transport error or the status into the single result the coroutine awaits.
 */
#include "Platform/Update/UpdateDownload.h"

#include "Platform/Core/Completion.h"
#include "Platform/Net/Net.h"
#include "Platform/Update/Appcast.h"
#include "Platform/Update/Updater.h"

#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <limits>
#include <memory>

namespace platform {

namespace {

using Result = Expected<void, Error>;

Error tooLarge()
{
    return updateError(update_error::DownloadFailed,
                       QStringLiteral("The download is larger than allowed."));
}

Error statusError(int status)
{
    return updateError(update_error::DownloadFailed,
                       QStringLiteral("The server answered with status %1.").arg(status));
}

// Qt reply errors not listed here become url_error::Unknown, which finished() extends with Qt's
// own error text.
int transportCode(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return url_error::CannotConnectToHost;
    case QNetworkReply::HostNotFoundError:
        return url_error::CannotFindHost;
    case QNetworkReply::OperationCanceledError: // Qt's own transfer time-out
    case QNetworkReply::TimeoutError:
        return url_error::TimedOut;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
        return url_error::NetworkConnectionLost;
    case QNetworkReply::SslHandshakeFailedError:
        return url_error::SecureConnectionFailed;
    default:
        return url_error::Unknown;
    }
}

} // namespace

QCoro::Task<Expected<void, Error>> download(QNetworkAccessManager &manager, QUrl url,
                                            QIODevice &sink, DownloadLimits limits,
                                            CancelToken cancel,
                                            std::function<void(qint64, qint64)> progress)
{
    // A token that is already cancelled returns before any request exists, so there is no reply to
    // clean up.
    if (cancel.isCancelled())
        co_return Unexpected{updateError(update_error::Cancelled, QStringLiteral("Cancelled."))};
    QNetworkRequest request(url);
    // setTransferTimeout takes int milliseconds, so a longer idle time-out is clamped to INT_MAX
    // rather than wrapping to a negative value.
    request.setTransferTimeout(int(std::min<qint64>(limits.idleTimeout.count(),
                                                    std::numeric_limits<int>::max())));
    // AlwaysNetwork makes every download come from the server, never from a cached body.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // Every hop of a redirect must be an address the first one could have been.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    // The QPointer turns null once the reply is deleted; every handler below captures it by value.
    QPointer<QNetworkReply> reply = manager.get(request);
    reply->setReadBufferSize(256 * 1024);

    // Shared because the finished and destroyed handlers complete it after this frame has
    // suspended.
    auto result = std::make_shared<completion::Completion<Result>>();
    // Set when the transfer ended for a reason of ours, so the abort's error is not reported.
    auto ownFailure = std::make_shared<std::optional<Error>>();
    // The abort is posted: aborting from inside the reply's own metaDataChanged() makes Qt
    // report the end twice.
    auto fail = [reply, ownFailure](Error error) {
        // Only the first reason counts: a later failure neither replaces it nor posts a second
        // abort, so the waiter sees what actually stopped the transfer.
        if (*ownFailure)
            return;
        *ownFailure = std::move(error);
        QMetaObject::invokeMethod(
            reply, [reply] { reply->abort(); }, Qt::QueuedConnection);
    };
    qint64 received = 0;
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, fail](const QUrl &to) {
        // Under UserVerifiedRedirectPolicy, Qt follows a hop only after redirectAllowed(); the
        // other branch posts an abort instead.
        if (isAllowedUpdateAddress(to))
            Q_EMIT reply->redirectAllowed();
        else
            fail(updateError(update_error::DownloadFailed,
                             QStringLiteral("The update server redirected to an address that is not https.")));
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, fail, limits] {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Redirects are followed; anything else but 200 is checked again at the end.
        if (status.isValid() && status.toInt() >= 400) {
            // For example, a 404 fails as soon as headers arrive, before any body is stored; a 3xx
            // passes here as a redirect.
            fail(statusError(status.toInt()));
            return;
        }
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // A missing Content-Length leaves the limit to the running count in readyRead.
        if (length.isValid() && length.toLongLong() > limits.maxBytes)
            fail(tooLarge());
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply,
                     [reply, fail, ownFailure, limits, &sink, &received, progress] {
                         // Read before the failure check, so bytes that arrive while ending are
                         // drained and dropped.
                         const QByteArray chunk = reply->readAll();
                         if (*ownFailure)
                             return; // ending: what still arrives is not kept
                         received += chunk.size();
                         // With maxBytes 1000, chunks of 600 and 600 reach 1200; the second chunk
                         // fails here unwritten, so the sink never holds more than the limit.
                         if (received > limits.maxBytes) {
                             fail(tooLarge());
                             return;
                         }
                         // A short write into the sink fails the download with the sink's own
                         // error text.
                         if (sink.write(chunk) != chunk.size()) {
                             fail(updateError(update_error::DownloadFailed,
                                              QStringLiteral("The download could not be stored: ")
                                                  + sink.errorString()));
                             return;
                         }
                         if (progress) {
                             const QVariant total = reply->header(QNetworkRequest::ContentLengthHeader);
                             // The total is re-read on each chunk and is -1 when the server sent
                             // no Content-Length.
                             progress(received, total.isValid() ? total.toLongLong() : -1);
                         }
                     });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, result, ownFailure] {
        reply->deleteLater();
        if (*ownFailure) {
            // Our own reason wins over the OperationCanceledError that its abort produces.
            result->complete(Unexpected{**ownFailure}, completion::Resume::Posted);
        } else if (reply->error() != QNetworkReply::NoError
                   || !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
            // Also reached with NoError when no HTTP status arrived at all, which maps to Unknown.
            Error error = urlError(transportCode(reply->error()));
            if (error.code == url_error::Unknown)
                error.description += QStringLiteral(": ") + reply->errorString();
            result->complete(Unexpected{error}, completion::Resume::Posted);
        } else if (const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                   status != 200) {
            // A 2xx other than 200, or a 3xx that was not followed, ends here.
            result->complete(Unexpected{statusError(status)}, completion::Resume::Posted);
        } else {
            result->complete({}, completion::Resume::Posted);
        }
    });
    // A manager that goes away deletes its replies without a finished(): the waiter must not
    // be left suspended.
    QObject::connect(reply, &QObject::destroyed, [result] {
        result->complete(Unexpected{updateError(update_error::Cancelled, QStringLiteral("Cancelled."))},
                         completion::Resume::Posted);
    });
    // A cancel goes through fail(), so it ends like any other failure of ours, via the abort and
    // finished().
    const auto cancelId = cancel.onCancel([fail] {
        fail(updateError(update_error::Cancelled, QStringLiteral("Cancelled.")));
    });
    // `received` and `sink` live in this frame, which stays suspended until finished() has run.
    Result outcome = co_await result->wait();
    // Removed after the wait so that cancelling the token later does not call into this finished
    // download.
    cancel.removeCallback(cancelId);
    co_return outcome;
}

} // namespace platform
