#pragma once

#include "Platform/Clock/Clock.h"
#include "Platform/Clock/StoredTask.h"
#include "Platform/Core/Expected.h"
#include "Platform/Update/Updater.h"

#include <QNetworkAccessManager>
#include <QStringList>
#include <QUrl>

#include <functional>

namespace platform {

class UpdateUserDriver;

struct AppcastUpdaterConfig {
    QUrl feedUrl{};
    QString publicKey{};         // base64 of the raw 32-byte Ed25519 key
    QString currentVersion{};
    QString installPrefix{};     // the folder the application is installed in
    QString executable{};        // relative to the prefix: what is started after an install
    QString folderMarker{};      // relative to the prefix: the file every whole install folder holds
    QStringList relaunchArguments{};
    // The product's marks in the feed's format (Appcast.h): the namespace of its own elements and
    // the tag its signatures start with.
    QString feedNamespace{};
    QByteArray signatureTag{};
    qint64 maxArchiveBytes = qint64(512) * 1024 * 1024;
    Clock::Duration firstCheckDelay = std::chrono::minutes(1); // after start(): launch stays quick
    Clock::Duration checkInterval = std::chrono::hours(24);
};

// The updater of a self-installed application: reads the feed (see Appcast.h), offers the
// newest version above the current one, downloads its archive, verifies the signature before
// anything is unpacked, installs it (see UpdateInstaller.h), starts the new version and quits.
// Scheduled checks run every checkInterval on the clock and stay silent unless they find an
// update to offer; user-initiated checks show every step. A check asked for while a cycle runs
// joins that cycle. Main thread only.
class AppcastUpdater final : public Updater {
    Q_OBJECT

public:
    using Relaunch = std::function<Expected<void, Error>(const QString &executable,
                                                         const QStringList &arguments)>;
    using Quit = std::function<void()>;

    // By default the new version starts once this process has exited, and the application quits.
    AppcastUpdater(AppcastUpdaterConfig config, Clock &clock, UpdateUserDriver &driver,
                   Relaunch relaunch = {}, Quit quit = {}, QObject *parent = nullptr);
    ~AppcastUpdater() override;

    void start() override;
    bool canCheckForUpdates() const override { return m_started && !m_busy; }
    void checkForUpdates() override;

private:
    struct Outcome {
        std::optional<Error> error;
        bool installed = false;
        bool accepted = false; // the person chose to install: from then on they see errors
    };

    QCoro::Task<> scheduledChecks(CancelToken token);
    void startCycle(bool userInitiated);
    QCoro::Task<> runCycle(bool userInitiated, CancelToken token);
    QCoro::Task<Outcome> cycle(bool userInitiated, CancelToken token);
    void setBusy(bool busy);

    AppcastUpdaterConfig m_config;
    Clock &m_clock;
    UpdateUserDriver &m_driver;
    Relaunch m_relaunch;
    Quit m_quit;
    QNetworkAccessManager m_network;
    StoredTask m_schedule;
    StoredTask m_cycle;
    bool m_started = false;
    bool m_busy = false;
};

} // namespace platform
