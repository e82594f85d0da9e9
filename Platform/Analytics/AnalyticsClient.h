#pragma once

#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include <chrono>

namespace platform {

// Where and how a product-analytics client sends its events.
struct AnalyticsConfiguration {
    QString projectKey{};
    QUrl ingestionOrigin{}; // scheme, host and port of the ingestion service
    // The client's own "Application Opened" at set-up and "Application Closed" at quit.
    bool captureApplicationLifecycleEvents = false;
};

// A product-analytics client: events with properties, identified users, batched delivery.
// Property values are JSON-safe already (strings, numbers, Booleans, lists and maps of them).
// Nothing is captured before setup(). Main thread only.
class AnalyticsClient {
public:
    virtual ~AnalyticsClient() = default;

    // Starts the client with this configuration; a later call replaces it.
    virtual void setup(const AnalyticsConfiguration &configuration) = 0;
    virtual void capture(const QString &event, const QVariantMap &properties) = 0;
    // From now on events belong to `distinctId`; `userProperties` are set on that user.
    virtual void identify(const QString &distinctId, const QVariantMap &userProperties) = 0;
    // Forgets the identified user: later events carry a new anonymous id.
    virtual void reset() = 0;
    // The user opted out: what is queued or kept for a retry is dropped, nothing is captured or
    // sent (close() included) until setup() is called again, which starts with an empty queue.
    virtual void stop() = 0;
    // At quit: the closing lifecycle event, then one last delivery of what is queued. Completes
    // when that delivery ended or `bound` passed, whichever is first; nothing is captured after.
    virtual QCoro::Task<> close(std::chrono::milliseconds bound) = 0;
};

} // namespace platform
