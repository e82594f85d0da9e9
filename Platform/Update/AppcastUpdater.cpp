/*
 * Runs the update cycle. A schedule task wakes on the clock and starts cycles; checkForUpdates
 * starts one on demand; the busy flag allows at most one at a time. Each cycle goes through
 * runCycle, which awaits cycle for an Outcome, then chooses what the driver shows, emits
 * updateCycleFinished and quits after an install. cycle runs its steps in a fixed order:
 * configuration checks, feed fetch and parse, the offer, the archive download, verify and install,
 * relaunch. After each await it tests a QPointer, since the updater can be destroyed while
 * suspended.
 */
#include "Platform/Update/AppcastUpdater.h"

#include "Platform/Core/QuitApplication.h"
#include "Platform/Update/Appcast.h"
#include "Platform/Update/UpdateDownload.h"
#include "Platform/Update/UpdateInstaller.h"
#include "Platform/Update/UpdateUserDriver.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QTemporaryFile>

namespace platform {

Error updateError(int code, const QString &description)
{
    return {QString::fromLatin1(UpdateErrorDomain), code, description};
}

AppcastUpdater::AppcastUpdater(AppcastUpdaterConfig config, Clock &clock,
                               UpdateUserDriver &driver, Relaunch relaunch, Quit quit,
                               QObject *parent)
    : Updater(parent), m_config(std::move(config)), m_clock(clock), m_driver(driver),
      m_relaunch(std::move(relaunch)), m_quit(std::move(quit))
{
    // Empty callbacks are replaced, so m_relaunch and m_quit are always callable later.
    if (!m_relaunch) {
        m_relaunch = [](const QString &executable, const QStringList &arguments) {
            // This process's PID goes with the request, so the new version starts once this one
            // has exited.
            return relaunchAfterExit(executable, arguments, QCoreApplication::applicationPid());
        };
    }
    if (!m_quit)
        m_quit = [] { quitApplication(); };
    // Cancelling from the driver stops only the current cycle through its token; the schedule
    // keeps running.
    connect(&m_driver, &UpdateUserDriver::cancelRequested, this, [this] { m_cycle.cancel(); });
}

AppcastUpdater::~AppcastUpdater() = default;

void AppcastUpdater::start()
{
    // A second call does nothing, so only one schedule ever runs.
    if (m_started)
        return;
    m_started = true;
    m_schedule = StoredTask::start([this](CancelToken token) { return scheduledChecks(token); });
    // start turns canCheckForUpdates from false to true, unless a cycle is busy.
    Q_EMIT canCheckForUpdatesChanged(canCheckForUpdates());
}

void AppcastUpdater::checkForUpdates()
{
    // A running cycle already has (or will show) its windows: the request joins it.
    if (!m_started || m_busy)
        return;
    startCycle(true);
}

QCoro::Task<> AppcastUpdater::scheduledChecks(CancelToken token)
{
    // The first wait is firstCheckDelay (one minute by default), and each later wait is
    // checkInterval (24 hours).
    Clock::Duration delay = m_config.firstCheckDelay;
    // A cancelled sleep means the updater is going: touch nothing after it.
    while (co_await m_clock.sleep(delay, token)) {
        delay = m_config.checkInterval;
        // A tick that finds a cycle running is dropped, not queued: the next scheduled try is a
        // whole interval later.
        if (!m_busy)
            startCycle(false);
    }
}

void AppcastUpdater::startCycle(bool userInitiated)
{
    // Busy is set before the cycle starts, so a check asked for meanwhile returns early and joins
    // it.
    setBusy(true);
    m_cycle = StoredTask::start(
        [this, userInitiated](CancelToken token) { return runCycle(userInitiated, token); });
}

QCoro::Task<> AppcastUpdater::runCycle(bool userInitiated, CancelToken token)
{
    QPointer<AppcastUpdater> self(this);
    const Outcome outcome = co_await cycle(userInitiated, token);
    if (!self)
        co_return;
    // NoUpdateAvailable is shown only to someone who asked; Cancelled just closes the windows; any
    // other error is shown only if the person asked or had accepted the install, so a scheduled
    // check fails quietly until then.
    if (outcome.error) {
        const Error &error = *outcome.error;
        const bool own = error.domain == QLatin1String(UpdateErrorDomain);
        if (own && error.code == update_error::NoUpdateAvailable) {
            if (userInitiated)
                m_driver.showUpToDate(m_config.currentVersion);
        } else if (own && error.code == update_error::Cancelled) {
            m_driver.dismiss();
        } else if (userInitiated || outcome.accepted) {
            m_driver.showError(error.description);
        }
    }
    // Busy is cleared before the signal, so its listeners already see that a check may be asked
    // for.
    setBusy(false);
    Q_EMIT updateCycleFinished(outcome.error);
    // Quitting comes last, after listeners have heard the cycle ended.
    if (outcome.installed)
        m_quit();
}

QCoro::Task<AppcastUpdater::Outcome> AppcastUpdater::cycle(bool userInitiated, CancelToken token)
{
    QPointer<AppcastUpdater> self(this);
    bool accepted = false;
    // accepted is captured by reference, so any error after the person accepted carries
    // accepted=true and is shown even in a scheduled check.
    const auto failed = [&accepted](Error error) { return Outcome{std::move(error), false, accepted}; };
    const auto cancelled = [] {
        return Outcome{updateError(update_error::Cancelled, QStringLiteral("The update was cancelled.")),
                       false};
    };
    const auto key = QByteArray::fromBase64Encoding(m_config.publicKey.trimmed().toLatin1(),
                                                    QByteArray::AbortOnBase64DecodingErrors);
    // 32 bytes is the size of a raw Ed25519 public key.
    if (!key || (*key).size() != 32)
        co_return failed(updateError(update_error::InvalidConfiguration,
                                     QStringLiteral("The update signing key is not valid.")));
    // Both configuration checks come before any window opens.
    if (!isAllowedUpdateAddress(m_config.feedUrl))
        co_return failed(updateError(update_error::InvalidConfiguration,
                                     QStringLiteral("The update feed is not an https address.")));
    if (userInitiated)
        m_driver.showChecking();

    // The feed is collected in memory, with MaxAppcastBytes passed to the download.
    QBuffer feed;
    feed.open(QIODevice::WriteOnly);
    const auto fetched = co_await download(m_network, m_config.feedUrl, feed,
                                           {MaxAppcastBytes, std::chrono::seconds(60)}, token);
    // A default Outcome is returned when the updater is gone; runCycle's own guard then drops it.
    if (!self)
        co_return {};
    if (!fetched)
        co_return failed(fetched.error());
    const auto items = parseAppcast(feed.data(), m_config.maxArchiveBytes, m_config.feedNamespace);
    if (!items)
        co_return failed(items.error());
    const auto update = newestUpdate(*items, m_config.currentVersion);
    // No item newer than the current version ends the cycle as NoUpdateAvailable.
    if (!update)
        co_return failed(updateError(update_error::NoUpdateAvailable,
                                     QStringLiteral("You have the newest version.")));

    m_driver.dismiss();
    const auto choice = co_await m_driver.askToInstall(update->version);
    if (!self)
        co_return {};
    // Choosing "later" or cancelling while the offer is open both end as Cancelled, which only
    // dismisses.
    if (choice != UpdateUserDriver::Choice::install || token.isCancelled())
        co_return cancelled();
    // From here on errors are shown even in a scheduled cycle.
    accepted = true;

    // The file lives in the system temp folder and is removed when this object goes out of scope
    // at the end of the coroutine.
    QTemporaryFile archive(QDir::temp().filePath(QStringLiteral("update-XXXXXX.tar.gz")));
    if (!archive.open())
        co_return failed(updateError(update_error::DownloadFailed,
                                     QStringLiteral("The update cannot be stored: ") + archive.errorString()));
    // Progress shows zero before the first bytes arrive.
    m_driver.showDownloadProgress(0, update->length);
    const auto downloaded = co_await download(
        m_network, update->url, archive, {update->length, std::chrono::seconds(60)}, token,
        [this](qint64 received, qint64 total) { m_driver.showDownloadProgress(received, total); });
    if (!self)
        co_return {};
    if (!downloaded)
        co_return failed(downloaded.error());
    // The flushed size must equal the feed's length exactly: with length 12345, both 12000 and
    // 12400 bytes fail.
    if (!archive.flush() || archive.size() != update->length)
        co_return failed(updateError(update_error::DownloadFailed,
                                     QStringLiteral("The update was not downloaded completely.")));
    // This is the last point where cancelling takes effect; the installing window offers no
    // cancel.
    if (token.isCancelled())
        co_return cancelled();

    // The signature vouches for the version too (see Appcast.h); the worker checks it before
    // anything is unpacked.
    m_driver.showInstalling();
    const auto installed = co_await verifyAndInstallArchive(archive.fileName(), update->version, *key,
                                                            update->signature, m_config.signatureTag,
                                                            m_config.installPrefix,
                                                            m_config.executable, m_config.folderMarker);
    if (!self)
        co_return {};
    if (!installed)
        co_return failed(installed.error());
    m_driver.dismiss();
    const QString executable = QDir(m_config.installPrefix).filePath(m_config.executable);
    // If relaunching fails after a good install, the Outcome carries its error with installed
    // false, so the application does not quit.
    if (auto relaunched = m_relaunch(executable, m_config.relaunchArguments); !relaunched)
        co_return failed(relaunched.error());
    co_return Outcome{std::nullopt, true, true};
}

void AppcastUpdater::setBusy(bool busy)
{
    // canCheckForUpdatesChanged is emitted only when the value really changes.
    const bool before = canCheckForUpdates();
    m_busy = busy;
    if (canCheckForUpdates() != before)
        Q_EMIT canCheckForUpdatesChanged(canCheckForUpdates());
}

} // namespace platform
