#pragma once

#include "Platform/Core/Completion.h"
#include "Platform/Net/Net.h"

#include <QHash>
#include <QNetworkAccessManager>

namespace platform {

// NetSession over one QNetworkAccessManager (HTTP) and a QWebSocket per WebSocket task.
// A request's timeout is Qt's transfer timeout: it fires when no bytes move for that long
// (zero: never). A transfer whose bytes keep trickling in ends as timed out all the same once
// twice that has passed since it began. Redirects follow Qt's default policy: followed, but never from https to http.
// Destroying the session aborts its requests in flight (they fail as Cancelled); its WebSocket
// tasks live on independently. Main thread only.
class QtNetSession final : public NetSession {
public:
    QtNetSession();
    ~QtNetSession() override;
    QtNetSession(const QtNetSession &) = delete;
    QtNetSession &operator=(const QtNetSession &) = delete;

    QCoro::Task<Expected<HttpResponse, Error>> send(HttpRequest request) override;
    std::shared_ptr<WebSocketTask> webSocketTask(QUrl url) override;

private:
    using Result = Expected<HttpResponse, Error>;
    using Pending = completion::Completion<Result>;

    struct InFlight {
        std::shared_ptr<Pending> result;
        bool abortedByUs = false;
        // With a body limit, the body is taken as it arrives so Qt never buffers more of it.
        std::optional<qsizetype> bodyLimit{};
        QByteArray body{};
        bool bodyTruncated = false;
        bool pastDeadline = false; // ended by us at twice the request's timeout
    };

    QNetworkReply *start(const QNetworkRequest &request, const QByteArray &method,
                         const QByteArray &body);
    void finish(QNetworkReply *reply);
    void readLimited(QNetworkReply *reply);
    static bool appendLimited(InFlight &inFlight, QNetworkReply &reply);

    QHash<QNetworkReply *, InFlight> m_inFlight; // outlives the manager and its replies
    QNetworkAccessManager m_manager;
};

} // namespace platform
