/*
 * Implements the test NetSession. Each send records its request together with a shared Completion.
 * It answers at once from the handler or the scripted queue, or leaves the request for respond().
 * limited() cuts bodies to the request's maxResponseBody as a real session would, and the
 * destructor cancels whatever is still pending.
 */
#include "Platform/Net/FakeNetSession.h"

namespace platform {

namespace {

// As a real session reads it: no more of the body than the request allows.
FakeNetSession::Result limited(const HttpRequest &request, FakeNetSession::Result result)
{
    // Error results and requests without a limit pass unchanged. For example, a limit of 4 with a
    // 10-byte body keeps 4 bytes and sets bodyTruncated.
    if (result && request.maxResponseBody && result->body.size() > *request.maxResponseBody) {
        result->body.truncate(*request.maxResponseBody);
        result->bodyTruncated = true;
    }
    return result;
}

} // namespace

FakeNetSession::~FakeNetSession()
{
    // The pending list is taken before the loop, so requests sent by code resumed during
    // destruction are not cancelled here.
    for (const auto index : pendingRequests()) {
        // Copied: the resumed code may still send, growing the list.
        const auto result = m_exchanges[index].result;
        result->complete(Unexpected{urlError(url_error::Cancelled)}, Pending::Resume::Now);
    }
}

QCoro::Task<FakeNetSession::Result> FakeNetSession::send(HttpRequest request)
{
    const auto result = std::make_shared<Pending>();
    // Recorded before answering, so requestCount includes a request answered at once. Since
    // entries are only appended, its index stays fixed.
    m_exchanges.push_back({request, result});
    std::optional<Result> answer;
    if (m_handler) {
        answer = m_handler(request);
    }
    // A handler returning nullopt falls through to the script, and a handled request leaves the
    // script untouched.
    if (!answer && !m_scripted.empty()) {
        answer = std::move(m_scripted.front());
        m_scripted.pop_front();
    }
    if (answer) {
        // Completing before the co_await lets wait() return without suspending.
        result->complete(limited(request, std::move(*answer)), Pending::Resume::Now);
    }
    co_return co_await result->wait();
}

std::shared_ptr<WebSocketTask> FakeNetSession::webSocketTask(QUrl url)
{
    auto task = std::make_shared<FakeWebSocketTask>(std::move(url));
    m_webSockets.push_back(task);
    if (m_webSocketSetup) {
        m_webSocketSetup(*task);
    }
    return task;
}

std::vector<HttpRequest> FakeNetSession::requests() const
{
    std::vector<HttpRequest> all;
    all.reserve(m_exchanges.size());
    for (const auto &exchange : m_exchanges) {
        all.push_back(exchange.request);
    }
    return all;
}

QList<std::size_t> FakeNetSession::pendingRequests() const
{
    QList<std::size_t> pending;
    for (std::size_t i = 0; i < m_exchanges.size(); ++i) {
        if (!m_exchanges[i].result->isDone()) {
            pending.append(i);
        }
    }
    return pending;
}

bool FakeNetSession::respond(std::size_t index, Result result)
{
    // An index past the end gives false. For an already-answered index, the result is whatever
    // complete reports.
    if (index >= m_exchanges.size()) {
        return false;
    }
    // Copied: completing resumes the code under test, which may send again.
    const auto pending = m_exchanges[index].result;
    return pending->complete(limited(m_exchanges[index].request, std::move(result)),
                             Pending::Resume::Now);
}

} // namespace platform
