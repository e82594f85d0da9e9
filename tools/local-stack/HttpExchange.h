#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrlQuery>

#include <chrono>
#include <functional>
#include <utility>

class QObject;
class QTcpServer;
class QTcpSocket;

// The HTTP/1.1 plumbing of the small local servers (the local stack's relay, identity service
// and viewer files; the Net layer tests' responder): one request per connection, answered and
// closed.
namespace local_http {

using Headers = QList<std::pair<QByteArray, QByteArray>>;

struct Request {
    QByteArray method;
    QByteArray target; // path and query, as sent
    QString path;
    QUrlQuery query;
    Headers headers;
    QByteArray body;
    bool hasBody = false; // a Content-Length header was sent

    // The first header with this name (any case); empty when there is none.
    QByteArray header(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const;
    // The body as a JSON object; empty when it is none.
    QJsonObject json() const;
};

enum class ReadState {
    Incomplete,       // wait for more bytes
    Invalid,          // answered 400 or aborted: forget the socket
    WebSocketUpgrade, // left unread, for QWebSocketServer::handleConnection
    Complete,         // head and body consumed
};

struct ReadResult {
    ReadState state = ReadState::Incomplete;
    Request request;
};

enum class Upgrades {
    HandOver, // a WebSocket upgrade is reported, not read
    Answer,   // it is read like any request (a server that speaks no WebSocket)
};

// Looks at what the socket holds and consumes it only when a whole request is there. Once it is
// (or an upgrade is found), the connection's ConnectionLimits no longer apply.
ReadResult readRequest(QTcpSocket &socket, Upgrades upgrades = Upgrades::HandOver,
                       qsizetype maxHead = 64 * 1024, qsizetype maxBody = 16 * 1024 * 1024);

// What a server that anyone on the machine can reach allows a connection while its request is
// read (zero: no bound). A connection past maxOpen pushes out the one that has been reading
// longest; one silent for `idle`, or not done within `total`, is closed; no more than
// `readBuffer` bytes of it are held before its request is read. A request read whole (or an
// upgrade handed over) is bound by none of these any more.
struct ConnectionLimits {
    int maxOpen = 0;
    std::chrono::milliseconds idle{0};
    std::chrono::milliseconds total{0};
    qsizetype readBuffer = 0;
};

// Takes every pending connection of `listener` into `owner` (which then owns the sockets) and
// calls `onReadable` whenever one has bytes, including bytes that came before the hook-up.
void acceptConnections(QTcpServer &listener, QObject *owner,
                       const std::function<void(QTcpSocket *)> &onReadable, const ConnectionLimits &limits = {});
// How many of `owner`'s connections are still being read.
int connectionsReading(const QObject *owner);

// Writes the reply with Content-Length and "Connection: close", then closes. `headOnly` leaves
// the body out (an answer to HEAD).
void writeReply(QTcpSocket &socket, int status, const Headers &headers, const QByteArray &body,
                bool headOnly = false);

} // namespace local_http
