#pragma once

#include "Platform/Net/WebSocketMailbox.h"
#include "Platform/Net/Net.h"

#include <QStringList>


namespace platform {

// A scripted WebSocket connection for unit tests. It records what the code under test does with
// it, and the test plays the peer. The connection counts as open from resume() on.
//
// What the test does (deliver, fail) resumes a waiting receive at once, inside the call. What the
// code under test does (resume, cancel) resumes its waiters from the event loop, as the real task
// does: flush posted events (FakeClock::flush()) to see them run. Main thread only.
class FakeWebSocketTask final : public WebSocketTask,
                                public std::enable_shared_from_this<FakeWebSocketTask> {
public:
    explicit FakeWebSocketTask(QUrl url);
    ~FakeWebSocketTask() override;
    FakeWebSocketTask(const FakeWebSocketTask &) = delete;
    FakeWebSocketTask &operator=(const FakeWebSocketTask &) = delete;

    void resume() override;
    QCoro::Task<Expected<WebSocketMessage, Error>> receive() override;
    // Waits for resume() when called before it, like a real task still connecting.
    QCoro::Task<Expected<void, Error>> send(QString text) override;
    void cancel(int closeCode, QByteArray reason) override;

    // What the code under test did.
    const QUrl &url() const { return m_url; }
    bool isResumed() const { return m_resumed; }
    bool isCancelled() const { return m_cancelCode.has_value(); }
    // The first cancel() call's arguments.
    std::optional<int> cancelCode() const { return m_cancelCode; }
    const QByteArray &cancelReason() const { return m_cancelReason; }
    // Texts handed over successfully, in order.
    const QStringList &sentTexts() const { return m_sentTexts; }
    bool isReceiving() const { return m_mailbox.hasWaitingReceive(); }
    // The failure that ended the connection, if it has ended.
    const std::optional<Error> &failure() const { return m_mailbox.failure(); }

    // The peer's side. A message reaches a waiting receive at once or is buffered; it is
    // dropped (false) unless the connection is open: resumed and not ended. One larger than
    // MaxWebSocketMessageSize ends the connection as the real task does (also false).
    bool deliverText(QString text);
    bool deliverBinary(QByteArray data);
    // Ends the connection (could not connect, lost, closed by the peer): messages already
    // buffered are still received, then every receive and send fails with `error`.
    // False when it had already ended.
    bool fail(Error error);
    bool closeFromPeer(int closeCode, const QString &reason = {});
    // Sends fail with `error` from now on without ending the connection; nullopt undoes it.
    void setSendError(std::optional<Error> error) { m_sendError = std::move(error); }

private:
    bool deliver(WebSocketMessage message);
    Expected<void, Error> write(const QString &text);

    QUrl m_url;
    bool m_resumed = false;
    std::optional<int> m_cancelCode;
    QByteArray m_cancelReason;
    QStringList m_sentTexts;
    std::optional<Error> m_sendError;
    completion::WebSocketMailbox m_mailbox;
};

} // namespace platform
