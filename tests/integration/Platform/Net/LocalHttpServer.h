#pragma once

#include "HttpExchange.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QUrl>

#include <functional>
#include <optional>
#include <utility>

// A small HTTP/1.1 responder on 127.0.0.1 for tests: it records every request and answers as
// the test's handler says, one request per connection.
class LocalHttpServer : public QObject {
    Q_OBJECT
public:
    using Headers = local_http::Headers;
    using Request = local_http::Request;
    struct Reply {
        int status = 200;
        Headers headers;
        QByteArray body;
    };
    // nullopt: say nothing and hold the connection open. Status 0: close it without a word.
    using Handler = std::function<std::optional<Reply>(const Request &)>;

    LocalHttpServer();

    void setHandler(Handler handler) { m_handler = std::move(handler); }
    QUrl url(const QString &pathAndQuery) const;
    const QList<Request> &requests() const { return m_requests; }

Q_SIGNALS:
    void requestReceived();

private:
    void readFrom(QTcpSocket *socket);

    QTcpServer m_server;
    Handler m_handler;
    QList<Request> m_requests;
};
