#pragma once

#include "Platform/Core/Completion.h"
#include "Platform/Net/FakeWebSocketTask.h"
#include "Platform/Net/Net.h"

#include <QList>

#include <deque>
#include <functional>
#include <vector>

namespace platform {

// A scripted NetSession for unit tests. Every request is recorded. It is answered by the
// handler if one is set and returns a result, else by the next scripted result, else it stays
// pending until the test calls respond(). Answers given while the request is sent complete it
// without suspending; respond() resumes the waiting code at once, inside the call.
// Main thread only.
class FakeNetSession final : public NetSession {
public:
    using Result = Expected<HttpResponse, Error>;
    using Handler = std::function<std::optional<Result>(const HttpRequest &)>;

    FakeNetSession() = default;
    // Requests still pending fail as Cancelled, as they do when a real session goes.
    ~FakeNetSession() override;
    FakeNetSession(const FakeNetSession &) = delete;
    FakeNetSession &operator=(const FakeNetSession &) = delete;

    QCoro::Task<Result> send(HttpRequest request) override;
    std::shared_ptr<WebSocketTask> webSocketTask(QUrl url) override;

    void setHandler(Handler handler) { m_handler = std::move(handler); }
    void enqueue(Result result) { m_scripted.push_back(std::move(result)); }
    std::size_t scriptedLeft() const { return m_scripted.size(); }

    // Every request sent, in order; indices are stable.
    std::vector<HttpRequest> requests() const;
    const HttpRequest &request(std::size_t index) const { return m_exchanges.at(index).request; }
    std::size_t requestCount() const { return m_exchanges.size(); }
    // Indices of the requests not answered yet, oldest first.
    QList<std::size_t> pendingRequests() const;
    // Answers pending request `index`; false when there is no such request or it was answered.
    bool respond(std::size_t index, Result result);

    // Every task created, in order, so a test can reach what the code under test made.
    const std::vector<std::shared_ptr<FakeWebSocketTask>> &webSockets() const
    {
        return m_webSockets;
    }
    // Runs on every new task before the code under test gets it, e.g. to make its sends fail.
    void setWebSocketSetup(std::function<void(FakeWebSocketTask &)> setup)
    {
        m_webSocketSetup = std::move(setup);
    }

private:
    using Pending = completion::Completion<Result>;
    struct Exchange {
        HttpRequest request;
        std::shared_ptr<Pending> result;
    };

    Handler m_handler;
    std::deque<Result> m_scripted;
    std::vector<Exchange> m_exchanges;
    std::vector<std::shared_ptr<FakeWebSocketTask>> m_webSockets;
    std::function<void(FakeWebSocketTask &)> m_webSocketSetup;
};

} // namespace platform
