#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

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

    static void setup();
    static void track(const QString &name, const QVariantMap &properties = {});
    static void identify(const QString &id, const QVariantMap &properties = {});
    static void configureAuthContext(const std::optional<QString> &harbentAccountID,
                                     const std::optional<QString> &appSessionToken);
    static void reset();
    static void setOptedOut(bool optedOut);
    static QString deviceDistinctID();
};

} // namespace vono
