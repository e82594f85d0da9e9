#pragma once

#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace platform {
class AnalyticsClient;
class Clock;
class Defaults;
class Logger;
class NetSession;
} // namespace platform

namespace vono {

// The one place through which the host reports product-usage events: baseline properties on
// every event, JSON-safe values, the user's opt-out, an anonymous device id, and a mirror of
// selected events to the identity service. Static, main thread only.
//
// Its collaborators (analytics client, defaults, the identity service's HTTP session, project
// key and origins) are given once by the application through configure(); before that, every
// call does nothing.
class Analytics {
public:
    Analytics() = delete;

    // What the facade works with. The objects are not owned and must outlive every later call
    // (until configure() or resetForTesting() replaces them).
    struct Dependencies {
        platform::AnalyticsClient *client = nullptr; // none in a build without a project key
        platform::Defaults *defaults = nullptr;
        platform::NetSession *net = nullptr; // carries the identity mirror
        QString projectKey{};
        QUrl ingestionOrigin{};
        QUrl identityOrigin{}; // the identity service; mirrored events go to its /api/app-events
    };
    static void configure(Dependencies dependencies);
    // Forgets the dependencies and the identity context, as before configure().
    static void resetForTesting();

    // The key is set when the build was given one: not empty, not the "REPLACE_" placeholder.
    static bool isProjectKeyConfigured(const QString &projectKey);
    // The batching client for this key, or none for a build without a key: then nothing is
    // ever sent to the analytics service.
    static std::unique_ptr<platform::AnalyticsClient>
    createClient(const QString &projectKey, platform::NetSession &net, platform::Clock &clock,
                 const platform::Logger *logger);

    static void setup();
    static void track(const QString &name, const QVariantMap &properties = {});
    static void identify(const QString &id, const QVariantMap &properties = {});
    static void configureAuthContext(const std::optional<QString> &harbentAccountID,
                                     const std::optional<QString> &appSessionToken);
    static void reset();
    static void setOptedOut(bool optedOut);
    static QString deviceDistinctID();
    // True while an event mirrored to the identity service is still on its way. The process
    // lets those finish (within a bounded wait) after its main loop ends, so the last events are
    // not lost and no request is left waiting on a loop that no longer runs.
    static bool mirroring();

    // The properties every tracked event carries, then `merging` over them, all JSON-safe.
    static QVariantMap baselineProperties(const QVariantMap &merging = {});
    // A value as JSON can carry it: strings, Booleans, 64-bit integers, doubles, lists and maps
    // of them; dates as ISO 8601 text, URLs as their text, anything else as its description.
    static QVariant sanitizeForJSON(const QVariant &value);
};

} // namespace vono
