#include "LocalHttpServer.h"

#include <QTcpSocket>

std::optional<QByteArray> LocalHttpServer::Request::header(QByteArrayView name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

LocalHttpServer::LocalHttpServer()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            // The socket is the server's child: whatever stays open goes with the server.
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        }
    });
}

QUrl LocalHttpServer::url(const QString &pathAndQuery) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2")
                    .arg(QString::number(m_server.serverPort()), pathAndQuery));
}

void LocalHttpServer::readFrom(QTcpSocket *socket)
{
    // Keeps reading until the head and the announced body are in; the property holds what has
    // come so far.
    QByteArray data = socket->property("pending").toByteArray() + socket->readAll();
    socket->setProperty("pending", data);
    const qsizetype headEnd = data.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        return;
    }
    const QList<QByteArray> lines = data.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    Request request;
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0) {
            request.headers.append(
                {lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
        }
    }
    const qsizetype length = request.header("content-length").value_or("0").toLongLong();
    if (data.size() - headEnd - 4 < length) {
        return;
    }
    request.body = data.mid(headEnd + 4, length);
    socket->setProperty("pending", QByteArray());
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    m_requests.append(request);

    const std::optional<Reply> reply = m_handler ? m_handler(request) : Reply{};
    Q_EMIT requestReceived();
    if (!reply) {
        return;
    }
    if (reply->status == 0) {
        socket->abort();
        return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply->status) + " Status\r\n";
    for (const auto &[name, value] : reply->headers) {
        out += name + ": " + value + "\r\n";
    }
    out += "Content-Length: " + QByteArray::number(reply->body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (request.method != "HEAD") {
        out += reply->body;
    }
    socket->write(out);
    socket->disconnectFromHost();
}
