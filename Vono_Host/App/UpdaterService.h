#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Desktop/ActivationPolicy.h"
#include "Platform/Update/Updater.h"

#include <QObject>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace platform {
class Defaults;
} // namespace platform

namespace vono {

// The software updater behind a small observable service: starts it at launch when the build
// carries a feed address and a real signing key, tells the views whether a check may start,
// runs the checks the user asks for (as a regular application for the length of the cycle),
// keeps the last failure on show, and reports a version change between two launches.
// Main thread only.
class UpdaterService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)

public:
    static constexpr const char *LastKnownVersionKey = "vono.host.lastKnownVersion";
    static constexpr const char *StatusPrefix = "Update check failed: ";

    // What the factory gives: an updater, or none and why (shown in the Updates tab).
    struct MadeUpdater {
        MadeUpdater() = default;
        template <typename U>
        MadeUpdater(std::unique_ptr<U> made) : updater(std::move(made)) {}
        static MadeUpdater none(QString why)
        {
            MadeUpdater made;
            made.whyNone = std::move(why);
            return made;
        }
        std::unique_ptr<platform::Updater> updater;
        QString whyNone;
    };
    // Builds the updater from the trimmed feed address and public key. Both are empty when the
    // build carries no feed or no real key: then only the reason is taken, and no updater.
    using UpdaterFactory = std::function<MadeUpdater(const QString &feedUrl, const QString &publicKey)>;
    using EventTracker = std::function<void(const QString &name, const QVariantMap &properties)>;

    // `track` defaults to Analytics::track. The factory is called once, here (when given).
    UpdaterService(const UpdaterFactory &makeUpdater, platform::ActivationPolicy &activation,
                   platform::Defaults &defaults, const QVariantMap &bundleInfo,
                   EventTracker track = {}, QObject *parent = nullptr);
    ~UpdaterService() override;

    bool canCheckForUpdates() const { return m_canCheckForUpdates; }
    // Empty while no cycle has failed.
    QString statusMessage() const { return m_statusMessage.value_or(QString()); }

    bool hasUpdater() const { return m_updater != nullptr; }
    // Why there is no updater, when the factory said; empty otherwise.
    QString unavailableReason() const { return m_unavailableReason; }

    // A user-initiated check; does nothing without an updater.
    void checkForUpdates();

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool canCheck);
    void statusMessageChanged(const QString &message);

private:
    static bool hasValidUpdaterConfig(const QVariantMap &info);
    static void trackPostInstallIfNeeded(const QVariantMap &info, platform::Defaults &defaults,
                                         const EventTracker &track);

    void updateCycleFinished(const std::optional<platform::Error> &error);
    void setCanCheckForUpdates(bool value);
    void setStatusMessage(const QString &message);

    platform::ActivationPolicy &m_activation;
    std::unique_ptr<platform::Updater> m_updater;
    QString m_unavailableReason;
    bool m_canCheckForUpdates = false;
    std::optional<QString> m_statusMessage;
    std::optional<platform::ActivationPolicy::Policy> m_policyBeforeCheck;
};

} // namespace vono
