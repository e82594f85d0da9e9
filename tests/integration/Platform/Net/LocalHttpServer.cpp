/*
 * Listens on a free loopback port and passes each connection's bytes to readFrom until a whole
 * request has arrived, then records it, signals, and replies as the handler decides.
 */
#include "LocalHttpServer.h"

#include <QTcpSocket>

LocalHttpServer::LocalHttpServer()
{
    // Port 0 lets the system choose a free port; url reads it back.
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
    auto [state, request] = local_http::readRequest(*socket, local_http::Upgrades::Answer);
    if (state != local_http::ReadState::Complete)
        return;
    // Later bytes on this connection are ignored: one request per connection.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    m_requests.append(request);

    // With no handler set, every request gets an empty 200.
    const std::optional<Reply> reply = m_handler ? m_handler(request) : Reply{};
    Q_EMIT requestReceived();
    if (!reply)
        return;
    if (reply->status == 0) {
        socket->abort();
        return;
    }
    local_http::writeReply(*socket, reply->status, reply->headers, reply->body, request.method == "HEAD");
}
