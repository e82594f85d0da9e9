#pragma once

#include "Platform/Core/Completion.h"
#include "Platform/Net/Net.h"

#include <deque>
#include <functional>
#include <memory>

namespace platform::completion {

// What every WebSocketTask keeps on the caller's side of the connection: messages not yet
// received, receives and sends waiting, and the failure that ended the connection. The real
// task and the fake differ only in where messages and failures come from.
//
// The owner must keep itself alive while a coroutine waits here (its receive()/send() hold a
// shared_ptr to it) and must end() the mailbox before it goes, so no waiter is left behind.
class WebSocketMailbox {
public:
    using Received = Completion<Expected<WebSocketMessage, Error>>;
    using Sent = Completion<Expected<void, Error>>;
    using Writer = std::function<Expected<void, Error>(const QString &)>;

    // The next buffered message, the failure, or a wait for whichever comes first.
    QCoro::Task<Expected<WebSocketMessage, Error>> receive()
    {
        if (!m_buffer.empty()) {
            WebSocketMessage message = std::move(m_buffer.front());
            m_buffer.pop_front();
            co_return message;
        }
        if (m_failure)
            co_return Unexpected{*m_failure};
        auto received = std::make_shared<Received>();
        m_receivers.push_back(received);
        co_return co_await received->wait();
    }

    // Sends at once through `write` when `open`; otherwise waits, in order, until
    // flushQueuedSends() or end().
    QCoro::Task<Expected<void, Error>> send(QString text, bool open, Writer write)
    {
        if (m_failure)
            co_return Unexpected{*m_failure};
        if (open)
            co_return write(text);
        auto sent = std::make_shared<Sent>();
        m_queued.push_back({std::move(text), sent});
        co_return co_await sent->wait();
    }

    // Hands a message to the oldest waiting receive, or keeps it for the next one.
    void deliver(WebSocketMessage message, Resume how)
    {
        if (m_receivers.empty()) {
            m_buffer.push_back(std::move(message));
            return;
        }
        const auto receiver = std::move(m_receivers.front());
        m_receivers.pop_front();
        receiver->complete(std::move(message), how);
    }

    // The connection opened: writes what was sent before, in order.
    void flushQueuedSends(const Writer &write, Resume how)
    {
        for (auto queued = std::exchange(m_queued, {}); auto &entry : queued)
            entry.done->complete(write(entry.text), how);
    }

    // Ends the connection with `error`: every waiter fails with it, and so does every later
    // receive once the buffered messages are taken. False when it had ended already.
    bool end(Error error, Resume how)
    {
        if (m_failure)
            return false;
        m_failure = error;
        // Completing may run the caller's code, which may call back in: take the waiters first.
        for (auto receivers = std::exchange(m_receivers, {}); const auto &receiver : receivers)
            receiver->complete(Unexpected{error}, how);
        for (auto queued = std::exchange(m_queued, {}); const auto &entry : queued)
            entry.done->complete(Unexpected{error}, how);
        return true;
    }

    void dropBuffered() { m_buffer.clear(); }
    const std::optional<Error> &failure() const { return m_failure; }
    bool hasWaitingReceive() const { return !m_receivers.empty(); }
    bool hasWaiters() const { return !m_receivers.empty() || !m_queued.empty(); }

private:
    struct QueuedSend {
        QString text;
        std::shared_ptr<Sent> done;
    };

    std::optional<Error> m_failure;
    std::deque<WebSocketMessage> m_buffer;
    std::deque<std::shared_ptr<Received>> m_receivers;
    std::deque<QueuedSend> m_queued;
};

} // namespace platform::completion
