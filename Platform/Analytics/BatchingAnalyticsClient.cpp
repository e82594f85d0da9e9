/*
 * Buffers analytics events and posts them in batches through a stored sender task, while a ticker
 * task flushes on a fixed interval. enqueue stamps each event with the current distinct id and
 * clock time, trims the queue to its bound, and flushes once enough events wait. flush starts
 * sendQueued only when no send is running. sendQueued moves up to maxBatch events into m_inFlight,
 * posts them, and then clears, drops or requeues them. close() waits on the m_idle token, which
 * sendQueued cancels when it finishes.
 */
#include "Platform/Analytics/BatchingAnalyticsClient.h"

#include "Platform/Log/Log.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

namespace platform {

namespace {

const QString ApplicationOpened = QStringLiteral("Application Opened");
const QString ApplicationClosed = QStringLiteral("Application Closed");

// A fresh random UUID in lower case without braces, used whenever no user is identified.
QString anonymousId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(); }

QString isoTimestamp(Clock::TimePoint time)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    // Milliseconds since the epoch shown in UTC; for example, 0 ms gives 1970-01-01T00:00:00.000Z.
    return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC).toString(Qt::ISODateWithMs);
}

// Whether sending the same batch again may succeed: the service was unreachable or busy.
bool worthRetrying(const Expected<HttpResponse, Error> &result)
{
    // A transport error with no response counts as retryable; for example, 503 is retryable and
    // 404 is not.
    if (!result)
        return true;
    const int status = result->status;
    return status == 408 || status == 429 || status >= 500;
}

QUrl batchUrl(const QUrl &origin)
{
    QUrl url = origin;
    QString path = url.path();
    // Trailing slashes are stripped first, so an origin path of "/x//" yields "/x/batch/" rather
    // than a doubled slash.
    while (path.endsWith(u'/'))
        path.chop(1);
    url.setPath(path + QStringLiteral("/batch/"));
    return url;
}

} // namespace

BatchingAnalyticsClient::BatchingAnalyticsClient(NetSession &net, Clock &clock, const Logger *logger)
    : BatchingAnalyticsClient(net, clock, logger, Limits{})
{
}

BatchingAnalyticsClient::BatchingAnalyticsClient(NetSession &net, Clock &clock, const Logger *logger,
                                                 Limits limits)
    : m_net(net), m_clock(clock), m_logger(logger), m_limits(limits), m_distinctId(anonymousId())
{
}

BatchingAnalyticsClient::~BatchingAnalyticsClient()
{
    // A close() still waiting resumes later and touches nothing of ours; the stored tasks
    // cancel themselves.
    if (m_idle)
        m_idle->cancel();
}

void BatchingAnalyticsClient::setup(const AnalyticsConfiguration &configuration)
{
    // After close() nothing restarts: there is no new configuration and no ticker.
    if (m_closed)
        return;
    m_configuration = configuration;
    // The ticker survives repeated setup() calls; stop() resets it, which lets a later setup()
    // start one again.
    if (!m_ticker) {
        m_ticker = StoredTask::start([this](CancelToken token) -> QCoro::Task<> {
            // Each tick lifts the hold left by a failed delivery before flushing, so a full queue
            // can send again.
            while (co_await m_clock.sleep(m_limits.flushInterval, token)) {
                m_holdUntilTick = false;
                flush();
            }
        });
    }
    // Once per process: setting up again (after the user opts back in) opens nothing.
    if (configuration.captureApplicationLifecycleEvents && !m_openedSent) {
        m_openedSent = true;
        enqueue(ApplicationOpened, {});
    }
}

void BatchingAnalyticsClient::capture(const QString &event, const QVariantMap &properties)
{
    if (!m_configuration || m_closed)
        return;
    enqueue(event, properties);
}

void BatchingAnalyticsClient::identify(const QString &distinctId, const QVariantMap &userProperties)
{
    // An empty id is ignored rather than replacing the current one.
    if (!m_configuration || m_closed || distinctId.isEmpty())
        return;
    m_distinctId = distinctId;
    // The $identify event already carries the new id, because enqueue stamps m_distinctId, which
    // was updated just above.
    enqueue(QStringLiteral("$identify"), {{QStringLiteral("$set"), userProperties}});
}

void BatchingAnalyticsClient::reset() { m_distinctId = anonymousId(); }

void BatchingAnalyticsClient::stop()
{
    // A batch already on the wire cannot be called back; cancelling the sender makes it ignore
    // the outcome, so a failed one is not kept for a retry either.
    m_configuration.reset();
    m_ticker.reset();
    m_sender.reset();
    m_sending = false;
    m_queue.clear();
    m_inFlight.clear();
    m_dropped = 0;
    m_holdUntilTick = false;
    // Wakes a close() that is still waiting, since no send will finish now.
    if (m_idle)
        m_idle->cancel();
}

QCoro::Task<> BatchingAnalyticsClient::close(std::chrono::milliseconds bound)
{
    if (!m_configuration || m_closed)
        co_return;
    // Queued before the final flush so that it travels with the last batch.
    if (m_configuration->captureApplicationLifecycleEvents)
        enqueue(ApplicationClosed, {});
    m_closed = true;
    m_ticker.reset();
    m_holdUntilTick = false;
    flush();
    // With no send under way, there is nothing to wait for; otherwise the wait lasts until
    // sendQueued cancels m_idle or until `bound` passes.
    if (!m_sending)
        co_return;
    CancelToken idle;
    m_idle = idle;
    // Only the token and the clock are used from here: the client may go while this waits, and
    // then its destructor cancels the token. The clock outlives the client.
    Clock &clock = m_clock;
    co_await clock.sleep(bound, idle);
}

void BatchingAnalyticsClient::enqueue(const QString &event, QVariantMap properties)
{
    const QString distinctKey = QStringLiteral("distinct_id");
    // A non-empty distinct_id supplied by the caller wins over the client's current id.
    if (properties.value(distinctKey).toString().isEmpty())
        properties.insert(distinctKey, m_distinctId);
    m_queue.push_back(QJsonObject{
        {QStringLiteral("event"), event},
        {QStringLiteral("properties"), QJsonObject::fromVariantMap(properties)},
        {QStringLiteral("timestamp"), isoTimestamp(m_clock.now())},
    });
    dropPastBound();
    // With flushAt at 20, for example, the twentieth queued event triggers a send, unless a failed
    // delivery set the hold.
    if (m_queue.size() >= m_limits.flushAt && !m_holdUntilTick)
        flush();
}

void BatchingAnalyticsClient::dropPastBound()
{
    const std::size_t before = m_dropped;
    // The batch in flight may still arrive; the oldest of the rest go first.
    while (heldEvents() > m_limits.maxQueued && !m_queue.empty()) {
        m_queue.pop_front();
        ++m_dropped;
    }
    // Warns only on the first drop since the last delivery; sendQueued reports the total later.
    if (before == 0 && m_dropped > 0)
        warn(QStringLiteral("analytics queue full: dropping the oldest events"));
}

void BatchingAnalyticsClient::flush()
{
    // Only one sender runs at a time; events queued in the meantime are picked up by its loop.
    if (m_sending || m_queue.empty() || !m_configuration)
        return;
    m_sending = true;
    m_sender = StoredTask::start([this](CancelToken token) { return sendQueued(token); });
}

QCoro::Task<> BatchingAnalyticsClient::sendQueued(CancelToken token)
{
    while (!m_queue.empty()) {
        // For example, 250 queued events with maxBatch at 100 go out as 100, 100 and 50 in
        // successive rounds of the loop.
        const std::size_t count = std::min(m_queue.size(), m_limits.maxBatch);
        m_inFlight.assign(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(count));
        m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(count));

        const auto result = co_await m_net.send(batchRequest());
        // Checked before any member is touched, because stop() or the destructor may have reset
        // the sender while the request was pending.
        if (token.isCancelled())
            co_return; // the client is gone

        if (result && result->status >= 200 && result->status < 300) {
            if (m_dropped > 0)
                warn(QStringLiteral("analytics: %1 events were dropped while the queue was full")
                         .arg(m_dropped));
            m_dropped = 0;
            m_inFlight.clear();
            continue;
        }
        // A missing response was already treated as retryable, so `result` holds a response here
        // and its status can be read.
        if (!worthRetrying(result)) {
            warn(QStringLiteral("analytics: the service refused a batch of %1 events (HTTP %2); "
                                "dropped")
                     .arg(m_inFlight.size())
                     .arg(result->status));
            m_inFlight.clear();
            continue;
        }
        warn(QStringLiteral("analytics: a batch could not be delivered (%1); kept for later")
                 .arg(result ? QStringLiteral("HTTP %1").arg(result->status)
                             : result.error().description));
        // Requeued at the front to keep the order, then trimmed, which may drop some of these
        // oldest events themselves.
        m_queue.insert(m_queue.begin(), m_inFlight.begin(), m_inFlight.end());
        m_inFlight.clear();
        dropPastBound();
        m_holdUntilTick = true;
        // One failure ends the loop; the hold leaves the next send to the ticker.
        break;
    }
    // Clearing the flag lets a later flush start a sender, and cancelling m_idle lets close()
    // return.
    m_sending = false;
    if (m_idle)
        m_idle->cancel();
}

HttpRequest BatchingAnalyticsClient::batchRequest() const
{
    QJsonArray batch;
    for (const QJsonObject &event : m_inFlight)
        batch.append(event);
    // Needs m_configuration to be set: flush starts a sender only when it is set, and stop()
    // resets the sender when it clears it.
    HttpRequest request{batchUrl(m_configuration->ingestionOrigin), "POST"};
    request.setHeader("Content-Type", "application/json");
    request.body = QJsonDocument(QJsonObject{
                                     {QStringLiteral("api_key"), m_configuration->projectKey},
                                     {QStringLiteral("batch"), batch},
                                 })
                       .toJson(QJsonDocument::Compact);
    request.timeout = m_limits.requestTimeout;
    request.maxResponseBody = m_limits.maxReplyBody;
    return request;
}

void BatchingAnalyticsClient::warn(const QString &message) const
{
    // Without a logger, warnings are discarded; with one, they are logged at error level.
    if (m_logger)
        m_logger->error(message);
}

} // namespace platform
