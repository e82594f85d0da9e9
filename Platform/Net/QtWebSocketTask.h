#pragma once

#include "Platform/Net/WebSocketMailbox.h"
#include "Platform/Net/Net.h"

#include <QObject>
#include <QTimer>
#include <QWebSocket>


namespace platform {

// A WebSocketTask over QWebSocket. Socket signals only update state and complete waiters; the
// waiting coroutines resume from the event loop, never inside a QWebSocket signal, so callers
// may drop the task (and with it the socket) at any point of their own code. Every waiter
// holds the task, so the task outlives them; each is completed by a message, the connection's
// end, or cancel(). A send made before the connection is open (or before resume()) waits for
// it and goes out in order. Main thread only.
class QtWebSocketTask final : public WebSocketTask,
                              public std::enable_shared_from_this<QtWebSocketTask> {
public:
    // Like an HTTP request, the opening handshake gives up after `connectTimeout`.
    explicit QtWebSocketTask(QUrl url,
                             std::chrono::milliseconds connectTimeout = std::chrono::seconds(60));
    ~QtWebSocketTask() override;
    QtWebSocketTask(const QtWebSocketTask &) = delete;
    QtWebSocketTask &operator=(const QtWebSocketTask &) = delete;

    void resume() override;
    QCoro::Task<Expected<WebSocketMessage, Error>> receive() override;
    QCoro::Task<Expected<void, Error>> send(QString text) override;
    void cancel(int closeCode, QByteArray reason) override;

private:
    enum class State { Idle, Connecting, Open, Ended };

    void onConnected();
    void onMessage(WebSocketMessage message);
    void onSocketError(QAbstractSocket::SocketError error);
    void onUnconnected();
    void end(Error error);
    Expected<void, Error> write(const QString &text);

    QUrl m_url;
    State m_state = State::Idle;
    bool m_handshakeSent = false;
    bool m_peerClosed = false; // the peer sent a close frame
    completion::WebSocketMailbox m_mailbox;

    QObject m_context; // receiver of every socket and timer connection; see the destructor
    QWebSocket m_socket;
    QTimer m_connectTimer;
};

} // namespace platform
