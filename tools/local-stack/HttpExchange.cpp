/*
 * Serves one HTTP request per connection. acceptConnections parents each socket to an owner,
 * stamps it with its acceptance order and optional deadline timers, and calls the handler on every
 * readyRead. readRequest only peeks until a whole head and body are buffered, then consumes them,
 * or reports a WebSocket upgrade and leaves it unread. doneReading clears the stamp, the buffer
 * cap and the deadlines, so limits end when reading ends. The ReadingSince property is the shared
 * state: its presence marks a connection still being read, and its value orders eviction.
 */
#include "HttpExchange.h"

#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <vector>

namespace local_http {

namespace {

// Statuses not listed get the generic phrase "Status"; the numeric code sent is still the real
// one.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 426: return "Upgrade Required";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Set on a connection while its request is read: its place in the order of acceptance.
constexpr const char *ReadingSince = "local_http.readingSince";
constexpr QLatin1StringView Deadline("local_http.deadline");

// doneReading clears the property by setting an invalid QVariant, so that is what ends "reading".
bool isReading(const QObject *socket)
{
    return socket->property(ReadingSince).isValid();
}

// The request is read (or handed over): the connection's limits end here.
void doneReading(QTcpSocket &socket)
{
    if (!isReading(&socket))
        return;
    socket.setProperty(ReadingSince, QVariant());
    // Zero removes the cap, so bytes after the hand-over, such as WebSocket frames, are no longer
    // bounded by limits.readBuffer.
    socket.setReadBufferSize(0);
    // Only direct-child timers named Deadline go; any other timer on the socket stays.
    const auto deadlines = socket.findChildren<QTimer *>(Deadline, Qt::FindDirectChildrenOnly);
    for (QTimer *timer : deadlines)
        delete timer;
}

QTimer *deadline(QTcpSocket *socket, std::chrono::milliseconds after)
{
    auto *timer = new QTimer(socket);
    timer->setObjectName(Deadline);
    timer->setSingleShot(true);
    timer->setInterval(after);
    // The timer checks isReading again, so a deadline that fires after the request was read does
    // nothing.
    QObject::connect(timer, &QTimer::timeout, socket, [socket] {
        if (isReading(socket))
            socket->abort();
    });
    timer->start();
    return timer;
}

} // namespace

QByteArray Request::header(QByteArrayView name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool Request::hasHeader(QByteArrayView name) const
{
    for (const auto &entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QJsonObject Request::json() const
{
    return QJsonDocument::fromJson(body).object();
}

ReadResult readRequest(QTcpSocket &socket, Upgrades upgrades, qsizetype maxHead, qsizetype maxBody)
{
    ReadResult result;
    // peek consumes nothing, so an incomplete head stays buffered and is parsed again from the
    // start on the next readyRead.
    const QByteArray peeked = socket.peek(maxHead);
    const qsizetype headEnd = peeked.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        // No blank line within maxHead bytes means the head is too long; the connection is aborted
        // without an answer.
        if (peeked.size() >= maxHead) {
            socket.abort();
            result.state = ReadState::Invalid;
        }
        return result;
    }
    const QList<QByteArray> lines = peeked.left(headEnd).split('\n');
    // The request line must split into exactly three parts, as in "GET /ice?x=1 HTTP/1.1"; a
    // doubled space adds an empty part and gets a 400.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3) {
        writeReply(socket, 400, {}, {});
        result.state = ReadState::Invalid;
        return result;
    }
    Request &request = result.request;
    request.method = requestLine[0];
    request.target = requestLine[1];
    // A scheme and host are prepended so that QUrl can split the target: "/ice?x=1" gives path
    // "/ice" and query x=1.
    const QUrl target(QString::fromLatin1("http://local" + request.target));
    request.path = target.path();
    request.query = QUrlQuery(target);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Lines with no name before the colon are skipped; repeated names are all kept in order,
        // and header() returns the first.
        if (colon > 0)
            request.headers.emplace_back(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
    }
    // The upgrade is reported before Content-Length is checked and before anything is read, so
    // QWebSocketServer still receives the whole head.
    if (upgrades == Upgrades::HandOver
        && request.header("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0) {
        doneReading(socket);
        result.state = ReadState::WebSocketUpgrade;
        return result;
    }
    request.hasBody = request.hasHeader("Content-Length");
    // A missing or non-numeric Content-Length reads as 0, which means no body.
    const qsizetype length = request.header("Content-Length").toLongLong();
    if (length < 0 || length > maxBody) {
        socket.abort();
        result.state = ReadState::Invalid;
        return result;
    }
    // For example, with headEnd 100 and length 10, 114 bytes must be available: the head, the
    // 4-byte blank line and the body.
    if (socket.bytesAvailable() < headEnd + 4 + length)
        return result; // the body is still on its way
    socket.read(headEnd + 4);
    request.body = socket.read(length);
    doneReading(socket);
    result.state = ReadState::Complete;
    return result;
}

int connectionsReading(const QObject *owner)
{
    int reading = 0;
    const auto sockets = owner->findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly);
    for (const QTcpSocket *socket : sockets)
        reading += isReading(socket) && socket->state() != QAbstractSocket::UnconnectedState ? 1 : 0;
    return reading;
}

void acceptConnections(QTcpServer &listener, QObject *owner,
                       const std::function<void(QTcpSocket *)> &onReadable, const ConnectionLimits &limits)
{
    while (QTcpSocket *socket = listener.nextPendingConnection()) {
        if (limits.maxOpen > 0) {
            // Room for this one: the connection that has been reading longest goes (a normal
            // request is read within a moment of its connection, so it is never that one).
            const auto sockets = owner->findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly);
            std::vector<QTcpSocket *> reading;
            for (QTcpSocket *other : sockets) {
                if (isReading(other) && other->state() != QAbstractSocket::UnconnectedState)
                    reading.push_back(other);
            }
            std::sort(reading.begin(), reading.end(), [](const QTcpSocket *a, const QTcpSocket *b) {
                return a->property(ReadingSince).toLongLong() < b->property(ReadingSince).toLongLong();
            });
            // Evicts the oldest readers until maxOpen − 1 remain, making room for the new one.
            // With maxOpen 4 and 5 reading, i runs 0 and 1; two go and three stay.
            for (std::size_t i = 0; i + limits.maxOpen <= reading.size(); ++i) {
                reading[i]->abort();
                reading[i]->deleteLater();
            }
        }
        socket->setParent(owner);
        // The counter is shared by every server in the process and only grows, so ReadingSince
        // values compare correctly across owners.
        static qint64 accepted = 0; // main thread only, as every server here
        socket->setProperty(ReadingSince, ++accepted);
        if (limits.readBuffer > 0)
            socket->setReadBufferSize(limits.readBuffer);
        if (limits.idle.count() > 0) {
            QTimer *idle = deadline(socket, limits.idle);
            // Each readyRead restarts only the idle timer; the total deadline keeps running from
            // acceptance.
            QObject::connect(socket, &QTcpSocket::readyRead, idle, qOverload<>(&QTimer::start));
        }
        if (limits.total.count() > 0)
            deadline(socket, limits.total);
        QObject::connect(socket, &QTcpSocket::readyRead, owner, [onReadable, socket] { onReadable(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes that arrived before the readyRead hook-up raise no new signal, so they are handled
        // here.
        if (socket->bytesAvailable())
            onReadable(socket);
    }
}

void writeReply(QTcpSocket &socket, int status, const Headers &headers, const QByteArray &body,
                bool headOnly)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto &[name, value] : headers)
        out += name + ": " + value + "\r\n";
    // Content-Length is the body's size even with headOnly, as a HEAD answer requires.
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!headOnly)
        out += body;
    socket.write(out);
    // disconnectFromHost closes only after the written bytes are flushed.
    socket.disconnectFromHost();
}

} // namespace local_http
