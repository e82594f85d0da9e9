/*
 * Implements the scripted test connection on a WebSocketMailbox: calls from the code under test
 * (resume, cancel) resume waiters with Resume::Posted, while the test's peer calls (deliver, fail)
 * use Resume::Now. Sends made before resume() wait in the mailbox and are flushed through write(),
 * which records the text or returns the configured send error. receive() and send() hold
 * shared_from_this() so the task outlives its pending waiters.
 */
#include "Platform/Net/FakeWebSocketTask.h"

namespace platform {

using completion::Resume;

FakeWebSocketTask::FakeWebSocketTask(QUrl url) : m_url(std::move(url)) {}

// Every waiter holds the task, so none is left here.
FakeWebSocketTask::~FakeWebSocketTask() = default;

void FakeWebSocketTask::resume()
{
    // Once the connection has ended, resume() neither marks the task resumed nor flushes queued
    // sends.
    if (m_resumed || m_mailbox.failure()) {
        return;
    }
    m_resumed = true;
    m_mailbox.flushQueuedSends([this](const QString &text) { return write(text); }, Resume::Posted);
}

QCoro::Task<Expected<WebSocketMessage, Error>> FakeWebSocketTask::receive()
{
    // Held across the suspension so the task cannot be destroyed while this receive waits.
    const auto self = shared_from_this();
    co_return co_await m_mailbox.receive();
}

QCoro::Task<Expected<void, Error>> FakeWebSocketTask::send(QString text)
{
    const auto self = shared_from_this();
    co_return co_await m_mailbox.send(std::move(text), m_resumed,
                                      [this](const QString &t) { return write(t); });
}

void FakeWebSocketTask::cancel(int closeCode, QByteArray reason)
{
    // Only the first cancel's code and reason are kept; later calls still end the mailbox.
    if (!m_cancelCode) {
        m_cancelCode = closeCode;
        m_cancelReason = std::move(reason);
    }
    // Dropped before ending, so cancel discards buffered messages instead of letting them be
    // received first as fail() does.
    m_mailbox.dropBuffered();
    m_mailbox.end(urlError(url_error::Cancelled), Resume::Posted);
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
    return m_mailbox.end(std::move(error), Resume::Now);
}

bool FakeWebSocketTask::closeFromPeer(int closeCode, const QString &reason)
{
    return fail(webSocketClosedError(closeCode, reason));
}

bool FakeWebSocketTask::deliver(WebSocketMessage message)
{
    if (!m_resumed || m_mailbox.failure()) {
        return false;
    }
    // Text is measured in UTF-8 bytes: "é" counts as 2, as on the wire.
    const qsizetype size = message.kind == WebSocketMessage::Kind::Text ? message.text.toUtf8().size()
                                                                       : message.data.size();
    // A message of exactly MaxWebSocketMessageSize bytes is still accepted.
    if (size > MaxWebSocketMessageSize) {
        fail(webSocketMessageTooLargeError());
        return false;
    }
    m_mailbox.deliver(std::move(message), Resume::Now);
    return true;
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
