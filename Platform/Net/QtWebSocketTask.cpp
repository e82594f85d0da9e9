#include "Platform/Net/QtWebSocketTask.h"

#include <QThread>

namespace platform {

namespace {

int urlErrorCode(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::AddressInUseError:
    case QAbstractSocket::SocketAddressNotAvailableError:
        return url_error::CannotConnectToHost;
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::ProxyConnectionClosedError:
        return url_error::NetworkConnectionLost;
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::ProxyNotFoundError:
        return url_error::CannotFindHost;
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return url_error::TimedOut;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return url_error::SecureConnectionFailed;
    case QAbstractSocket::ProxyAuthenticationRequiredError:
        return url_error::UserAuthenticationRequired;
    case QAbstractSocket::ProxyProtocolError:
        return url_error::BadServerResponse;
    default:
        return url_error::Unknown;
    }
}

Error socketError(QAbstractSocket::SocketError error, const QString &qtDescription)
{
    const int code = urlErrorCode(error);
    Error result = urlError(code);
    if (code == url_error::Unknown) {
        result.description += QStringLiteral(": ") + qtDescription;
    }
    return result;
}

std::optional<Error> checkUrl(QUrl &url)
{
    if (!url.isValid() || url.isRelative()) {
        return urlError(url_error::BadURL);
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        url.setScheme(scheme == QLatin1String("http") ? QStringLiteral("ws")
                                                      : QStringLiteral("wss"));
    } else if (scheme != QLatin1String("ws") && scheme != QLatin1String("wss")) {
        return urlError(url_error::UnsupportedURL);
    }
    if (url.host().isEmpty()) {
        return urlError(url_error::BadURL);
    }
    return std::nullopt;
}

// Codes an endpoint may send; anything else would make the peer fail the connection instead.
int sendableCloseCode(int code)
{
    const bool registered = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
    const bool private_ = code >= 3000 && code <= 4999;
    return registered || private_ ? code : QWebSocketProtocol::CloseCodeNormal;
}

// A close reason must fit the control frame: at most 123 bytes of UTF-8.
QString closeReason(const QByteArray &reason)
{
    QString text = QString::fromUtf8(reason);
    while (text.toUtf8().size() > 123) {
        text.chop(1);
    }
    return text;
}

} // namespace

QtWebSocketTask::QtWebSocketTask(QUrl url, std::chrono::milliseconds connectTimeout)
    : m_url(std::move(url))
{
    m_socket.setMaxAllowedIncomingMessageSize(quint64(MaxWebSocketMessageSize));
    m_socket.setMaxAllowedIncomingFrameSize(quint64(MaxWebSocketMessageSize));
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(connectTimeout);
    QObject::connect(&m_connectTimer, &QTimer::timeout, &m_context, [this] {
        end(urlError(url_error::TimedOut));
        m_socket.abort();
    });
    QObject::connect(&m_socket, &QWebSocket::connected, &m_context, [this] { onConnected(); });
    QObject::connect(&m_socket, &QWebSocket::textMessageReceived, &m_context,
                     [this](const QString &text) {
                         onMessage({WebSocketMessage::Kind::Text, text, {}});
                     });
    QObject::connect(&m_socket, &QWebSocket::binaryMessageReceived, &m_context,
                     [this](const QByteArray &data) {
                         onMessage({WebSocketMessage::Kind::Binary, {}, data});
                     });
    QObject::connect(&m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error),
                     &m_context,
                     [this](QAbstractSocket::SocketError error) { onSocketError(error); });
    QObject::connect(&m_socket, &QWebSocket::disconnected, &m_context, [this] { onUnconnected(); });
    // Qt handles the peer's close frame by closing too, which announces itself here; a
    // connection that merely drops goes without it.
    QObject::connect(&m_socket, &QWebSocket::aboutToClose, &m_context, [this] {
        m_peerClosed = m_peerClosed || m_state == State::Open;
    });
    // While connecting, the only bytes written are the opening handshake: the server was reached.
    QObject::connect(&m_socket, &QWebSocket::bytesWritten, &m_context, [this] {
        m_handshakeSent = m_handshakeSent || m_state == State::Connecting;
    });
    QObject::connect(&m_socket, &QWebSocket::stateChanged, &m_context,
                     [this](QAbstractSocket::SocketState state) {
                         if (state == QAbstractSocket::UnconnectedState) {
                             onUnconnected();
                         }
                     });
}

QtWebSocketTask::~QtWebSocketTask()
{
    // Every waiter holds the task, so none is left. The socket may still signal while it is
    // destroyed, after our other members are gone: cut it off first.
    Q_ASSERT(!m_mailbox.hasWaiters());
    QObject::disconnect(&m_socket, nullptr, &m_context, nullptr);
    m_socket.abort();
}

void QtWebSocketTask::resume()
{
    Q_ASSERT(QThread::currentThread() == m_context.thread());
    if (m_state != State::Idle) {
        return;
    }
    if (auto error = checkUrl(m_url)) {
        end(*error);
        return;
    }
    m_state = State::Connecting;
    m_connectTimer.start();
    m_socket.open(m_url);
}

QCoro::Task<Expected<WebSocketMessage, Error>> QtWebSocketTask::receive()
{
    Q_ASSERT(QThread::currentThread() == m_context.thread());
    const auto self = shared_from_this();
    co_return co_await m_mailbox.receive();
}

QCoro::Task<Expected<void, Error>> QtWebSocketTask::send(QString text)
{
    Q_ASSERT(QThread::currentThread() == m_context.thread());
    const auto self = shared_from_this();
    co_return co_await m_mailbox.send(std::move(text), m_state == State::Open,
                                      [this](const QString &t) { return write(t); });
}

void QtWebSocketTask::cancel(int closeCode, QByteArray reason)
{
    Q_ASSERT(QThread::currentThread() == m_context.thread());
    m_mailbox.dropBuffered();
    const bool open = m_state == State::Open;
    end(urlError(url_error::Cancelled));
    if (open && m_socket.state() == QAbstractSocket::ConnectedState) {
        m_socket.close(static_cast<QWebSocketProtocol::CloseCode>(sendableCloseCode(closeCode)),
                       closeReason(reason));
    } else {
        m_socket.abort();
    }
}

void QtWebSocketTask::onConnected()
{
    if (m_state != State::Connecting) {
        return;
    }
    m_state = State::Open;
    m_connectTimer.stop();
    // Written here, in order, before any later send() can overtake them.
    m_mailbox.flushQueuedSends([this](const QString &text) { return write(text); },
                               completion::Resume::Posted);
}

void QtWebSocketTask::onMessage(WebSocketMessage message)
{
    if (m_state != State::Open) {
        return;
    }
    m_mailbox.deliver(std::move(message), completion::Resume::Posted);
}

void QtWebSocketTask::onSocketError(QAbstractSocket::SocketError error)
{
    if (m_state == State::Connecting) {
        // Qt reports a rejected handshake (an HTTP status other than 101) as a refusal.
        const bool rejected = m_handshakeSent && error == QAbstractSocket::ConnectionRefusedError;
        end(rejected ? urlError(url_error::BadServerResponse)
                     : socketError(error, m_socket.errorString()));
        m_socket.abort();
    }
    // While open, the end of the connection follows and is reported with its close code.
}

void QtWebSocketTask::onUnconnected()
{
    if (m_state == State::Open) {
        // Qt says 1000 for a dropped connection too; without a close frame it is 1006. Qt closes
        // with 1009 itself when the peer's message goes past the limit.
        if (!m_peerClosed)
            end(webSocketClosedError(QWebSocketProtocol::CloseCodeAbnormalDisconnection, {}));
        else if (m_socket.closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
            end(webSocketMessageTooLargeError());
        else
            end(webSocketClosedError(m_socket.closeCode(), m_socket.closeReason()));
    } else if (m_state == State::Connecting) {
        // Normally the error came first and ended the task already.
        end(urlError(url_error::CannotConnectToHost));
    }
}

void QtWebSocketTask::end(Error error)
{
    if (m_state == State::Ended) {
        return;
    }
    m_state = State::Ended;
    m_connectTimer.stop();
    m_mailbox.end(std::move(error), completion::Resume::Posted);
}

Expected<void, Error> QtWebSocketTask::write(const QString &text)
{
    const qint64 size = text.toUtf8().size();
    if (m_socket.sendTextMessage(text) != size) {
        return Unexpected{urlError(url_error::NetworkConnectionLost)};
    }
    return {};
}

} // namespace platform
