#include "Platform/Net/FakeWebSocketTask.h"

namespace platform {

FakeWebSocketTask::FakeWebSocketTask(QUrl url) : m_url(std::move(url)) {}

// Every waiter holds the task, so none is left here.
FakeWebSocketTask::~FakeWebSocketTask() = default;

void FakeWebSocketTask::resume()
{
    if (m_resumed || m_failure) {
        return;
    }
    m_resumed = true;
    for (auto queued = std::exchange(m_queuedSends, {}); auto &[text, done] : queued) {
        done->complete(write(text), Sent::Resume::Posted);
    }
}

QCoro::Task<Expected<WebSocketMessage, Error>> FakeWebSocketTask::receive()
{
    const auto self = shared_from_this();
    if (!m_buffer.empty()) {
        WebSocketMessage message = std::move(m_buffer.front());
        m_buffer.pop_front();
        co_return message;
    }
    if (m_failure) {
        co_return Unexpected{*m_failure};
    }
    auto received = std::make_shared<Received>();
    m_receivers.push_back(received);
    co_return co_await received->wait();
}

QCoro::Task<Expected<void, Error>> FakeWebSocketTask::send(QString text)
{
    const auto self = shared_from_this();
    if (m_failure) {
        co_return Unexpected{*m_failure};
    }
    if (m_resumed) {
        co_return write(text);
    }
    auto sent = std::make_shared<Sent>();
    m_queuedSends.push_back({std::move(text), sent});
    co_return co_await sent->wait();
}

void FakeWebSocketTask::cancel(int closeCode, QByteArray reason)
{
    if (!m_cancelCode) {
        m_cancelCode = closeCode;
        m_cancelReason = std::move(reason);
    }
    m_buffer.clear();
    end(urlError(url_error::Cancelled), Received::Resume::Posted);
}

bool FakeWebSocketTask::deliverText(QString text)
{
    return deliver({WebSocketMessage::Kind::Text, std::move(text), {}});
}

bool FakeWebSocketTask::deliverBinary(QByteArray data)
{
    return deliver({WebSocketMessage::Kind::Binary, {}, std::move(data)});
}

bool FakeWebSocketTask::fail(Error error)
{
    if (m_failure) {
        return false;
    }
    end(std::move(error), Received::Resume::Now);
    return true;
}

bool FakeWebSocketTask::closeFromPeer(int closeCode, const QString &reason)
{
    return fail(webSocketClosedError(closeCode, reason));
}

bool FakeWebSocketTask::deliver(WebSocketMessage message)
{
    if (!m_resumed || m_failure) {
        return false;
    }
    if (m_receivers.empty()) {
        m_buffer.push_back(std::move(message));
        return true;
    }
    const auto receiver = std::move(m_receivers.front());
    m_receivers.pop_front();
    receiver->complete(std::move(message), Received::Resume::Now);
    return true;
}

void FakeWebSocketTask::end(Error error, Received::Resume how)
{
    if (m_failure) {
        return;
    }
    m_failure = error;
    // Completing may run the code under test, which may call back in: take the waiters first.
    for (auto receivers = std::exchange(m_receivers, {}); const auto &receiver : receivers) {
        receiver->complete(Unexpected{error}, how);
    }
    for (auto queued = std::exchange(m_queuedSends, {}); const auto &send : queued) {
        send.done->complete(Unexpected{error}, how);
    }
}

Expected<void, Error> FakeWebSocketTask::write(const QString &text)
{
    if (m_sendError) {
        return Unexpected{*m_sendError};
    }
    m_sentTexts.append(text);
    return {};
}

} // namespace platform
