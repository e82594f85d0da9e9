#include "Vono_Host/App/UpdaterService.h"

#include "Platform/Defaults/Defaults.h"
#include "Platform/Update/Updater.h"
#include "Vono_Host/App/Analytics.h"
#include "Vono_Host/App/Constants.h"

namespace vono {

namespace {

// The entry trimmed of white space and line breaks when it is a string; else empty.
QString trimmedEntry(const QVariantMap &info, const char *key)
{
    const QVariant value = info.value(QString::fromLatin1(key));
    return value.typeId() == QMetaType::QString ? value.toString().trimmed() : QString();
}

} // namespace

UpdaterService::UpdaterService(const UpdaterFactory &makeUpdater,
                               platform::ActivationPolicy &activation,
                               platform::Defaults &defaults, const QVariantMap &bundleInfo,
                               EventTracker track, QObject *parent)
    : QObject(parent), m_activation(activation)
{
    if (!track)
        track = [](const QString &name, const QVariantMap &properties) {
            Analytics::track(name, properties);
        };
    if (makeUpdater) {
        // Asked also in a build without a feed, for the reason this copy has no updates: a
        // packaged copy's lies with the package manager whatever the build carries.
        const bool configured = hasValidUpdaterConfig(bundleInfo);
        MadeUpdater made = configured ? makeUpdater(trimmedEntry(bundleInfo, Constants::UpdateFeedUrlKey),
                                                    trimmedEntry(bundleInfo, Constants::UpdatePublicKeyKey))
                                      : makeUpdater(QString(), QString());
        if (configured)
            m_updater = std::move(made.updater);
        m_unavailableReason = std::move(made.whyNone);
    }
    if (m_updater) {
        // Queued when the updater signals from another thread, so the flag is stored here only.
        connect(m_updater.get(), &platform::Updater::canCheckForUpdatesChanged, this,
                [this](bool) { setCanCheckForUpdates(m_updater->canCheckForUpdates()); });
        connect(m_updater.get(), &platform::Updater::updateCycleFinished, this,
                &UpdaterService::updateCycleFinished);
        m_updater->start();
        setCanCheckForUpdates(m_updater->canCheckForUpdates());
    }
    trackPostInstallIfNeeded(bundleInfo, defaults, track);
}

UpdaterService::~UpdaterService() = default;

bool UpdaterService::hasValidUpdaterConfig(const QVariantMap &info)
{
    const QString feed = trimmedEntry(info, Constants::UpdateFeedUrlKey);
    const QString key = trimmedEntry(info, Constants::UpdatePublicKeyKey);
    return !feed.isEmpty() && !key.isEmpty() && !key.startsWith(QLatin1String("REPLACE_"));
}

void UpdaterService::checkForUpdates()
{
    if (!m_updater)
        return;
    // A second check before the first cycle ends keeps the policy saved by the first.
    if (!m_policyBeforeCheck)
        m_policyBeforeCheck = m_activation.policy();
    m_activation.setPolicy(platform::ActivationPolicy::Policy::regular);
    m_activation.activate(true);
    m_updater->checkForUpdates();
}

void UpdaterService::updateCycleFinished(const std::optional<platform::Error> &error)
{
    // The updater's own errors (no update, cancelled) are not failures worth showing.
    if (error && error->domain != QLatin1String(platform::UpdateErrorDomain))
        setStatusMessage(QString::fromLatin1(StatusPrefix) + error->description);
    if (m_policyBeforeCheck) {
        m_activation.setPolicy(*m_policyBeforeCheck);
        m_policyBeforeCheck.reset();
    }
}

void UpdaterService::trackPostInstallIfNeeded(const QVariantMap &info,
                                              platform::Defaults &defaults,
                                              const EventTracker &track)
{
    // The bundle's own entry, with no fallback: an unversioned build reports nothing.
    const QVariant entry = info.value(QString::fromLatin1(Constants::VersionKey));
    const QString current = entry.typeId() == QMetaType::QString ? entry.toString() : QString();
    if (current.isEmpty())
        return;
    const QString key = QString::fromLatin1(LastKnownVersionKey);
    const QString previous = defaults.string(key).value_or(QString());
    if (!previous.isEmpty() && previous != current) {
        track(QStringLiteral("update_installed"),
              {{QStringLiteral("from_version"), previous}, {QStringLiteral("to_version"), current}});
    }
    if (previous != current)
        defaults.setString(key, current);
}

void UpdaterService::setCanCheckForUpdates(bool value)
{
    if (value == m_canCheckForUpdates)
        return;
    m_canCheckForUpdates = value;
    Q_EMIT canCheckForUpdatesChanged(value);
}

void UpdaterService::setStatusMessage(const QString &message)
{
    if (m_statusMessage == message)
        return;
    m_statusMessage = message;
    Q_EMIT statusMessageChanged(message);
}

} // namespace vono
