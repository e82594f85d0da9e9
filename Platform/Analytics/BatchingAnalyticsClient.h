#pragma once

#include "Platform/Analytics/AnalyticsClient.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Clock/StoredTask.h"
#include "Platform/Net/Net.h"

#include <QJsonObject>

#include <deque>
#include <optional>
#include <vector>

namespace platform {

class Logger;

// An analytics client that queues events and posts them in batches as JSON to
// "<ingestion origin>/batch/": {"api_key", "batch": [{"event", "properties", "timestamp"}]}.
//
// A batch goes out when 20 events are queued, every 30 s on the clock, and at close(). One
// request is in flight at a time; sending never waits on the main thread. A batch that fails to
// arrive (no connection, time-out, 408, 429, 5xx) goes back to the front of the queue for the next
// periodic flush; one the service rejects (any other status) is dropped, since sending it again
// would fail the same way and hold up everything behind it. The queue keeps at most 1,000 events
// (in flight included), dropping the oldest. Main thread only.
class BatchingAnalyticsClient final : public AnalyticsClient {
public:
    struct Limits {
        std::size_t flushAt = 20;
        Clock::Duration flushInterval = std::chrono::seconds(30);
        std::size_t maxQueued = 1000;
        std::size_t maxBatch = 100;
        std::chrono::milliseconds requestTimeout{10'000};
        qsizetype maxReplyBody = 16 * 1024; // the reply is not used; only its status matters
    };

    // `net`, `clock` and `logger` (when given) must outlive the client.
    BatchingAnalyticsClient(NetSession &net, Clock &clock, const Logger *logger = nullptr);
    BatchingAnalyticsClient(NetSession &net, Clock &clock, const Logger *logger, Limits limits);
    ~BatchingAnalyticsClient() override;
    BatchingAnalyticsClient(const BatchingAnalyticsClient &) = delete;
    BatchingAnalyticsClient &operator=(const BatchingAnalyticsClient &) = delete;

    void setup(const AnalyticsConfiguration &configuration) override;
    void capture(const QString &event, const QVariantMap &properties) override;
    void identify(const QString &distinctId, const QVariantMap &userProperties) override;
    void reset() override;
    void stop() override;
    QCoro::Task<> close(std::chrono::milliseconds bound) override;

    // Events held: queued and in flight.
    std::size_t heldEvents() const { return m_queue.size() + m_inFlight.size(); }
    QString distinctId() const { return m_distinctId; }

private:
    void enqueue(const QString &event, QVariantMap properties);
    void dropPastBound();
    void flush();
    QCoro::Task<> sendQueued(CancelToken token);
    HttpRequest batchRequest() const;
    void warn(const QString &message) const;

    NetSession &m_net;
    Clock &m_clock;
    const Logger *m_logger;
    Limits m_limits;
    std::optional<AnalyticsConfiguration> m_configuration;
    QString m_distinctId;
    std::deque<QJsonObject> m_queue;
    std::vector<QJsonObject> m_inFlight;
    std::size_t m_dropped = 0; // since the last delivery, for one log line instead of many
    bool m_openedSent = false;
    bool m_closed = false;
    bool m_sending = false;
    // After a failed delivery, a full queue waits for the next periodic flush instead of
    // sending again with every new event.
    bool m_holdUntilTick = false;
    std::optional<CancelToken> m_idle; // cancelled when sending stops; close() waits on it
    StoredTask m_ticker;
    StoredTask m_sender;
};

} // namespace platform
