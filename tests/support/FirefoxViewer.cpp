/*
 * Runs headless Firefox on a page for tests, inside a profile directory of its own. start writes a
 * user.js of preferences, strips the developer's display and session-bus variables, and points
 * home and the XDG directories into the profile. It then launches the browser as the leader of its
 * own session, logging to a file. stop ends the whole process group, and output reads the log
 * back. m_profile must be valid before start, and stop does nothing unless start got a pid.
 */
#include "FirefoxViewer.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

// Prefers firefox-esr on PATH and falls back to firefox; returns an empty string when neither is
// found.
QString FirefoxViewer::executable()
{
    const QString esr = QStandardPaths::findExecutable(QStringLiteral("firefox-esr"));
    return esr.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("firefox")) : esr;
}

bool FirefoxViewer::writePreferences() const
{
    // Loopback ICE with the real address in the candidates, media permission without a prompt or
    // a device, autoplay, page console on stdout; nothing that phones home or updates. Firefox
    // gathers every address only for a page that may capture: the default route's otherwise,
    // which a namespace with only lo does not have.
    static const char *const preferences[][2] = {
        {"media.peerconnection.ice.loopback", "true"},
        {"media.peerconnection.ice.obfuscate_host_addresses", "false"},
        {"media.peerconnection.ice.default_address_only", "false"},
        {"media.peerconnection.ice.no_host", "false"},
        {"media.peerconnection.ice.link_local", "true"},
        {"media.peerconnection.ice.proxy_only", "false"},
        {"media.peerconnection.use_document_iceservers", "true"},
        {"media.navigator.permission.disabled", "true"},
        {"media.navigator.streams.fake", "true"},
        {"permissions.default.microphone", "1"},
        {"permissions.default.camera", "1"},
        {"media.autoplay.default", "0"},
        {"media.autoplay.blocking_policy", "0"},
        {"media.gmp-manager.updateEnabled", "false"},
        {"media.gmp-gmpopenh264.enabled", "false"},
        {"devtools.console.stdout.content", "true"},
        {"browser.dom.window.dump.enabled", "true"},
        {"network.lna.enabled", "false"},
        {"network.lna.blocking", "false"},
        {"network.proxy.type", "0"},
        {"network.captive-portal-service.enabled", "false"},
        {"network.connectivity-service.enabled", "false"},
        {"browser.shell.checkDefaultBrowser", "false"},
        {"browser.startup.homepage_override.mstone", "\"ignore\""},
        {"browser.startup.page", "0"},
        {"browser.aboutwelcome.enabled", "false"},
        {"browser.safebrowsing.malware.enabled", "false"},
        {"browser.safebrowsing.phishing.enabled", "false"},
        {"browser.safebrowsing.downloads.enabled", "false"},
        {"app.update.auto", "false"},
        {"app.normandy.enabled", "false"},
        {"services.settings.server", "\"data:,\""},
        {"messaging-system.rsexperimentloader.enabled", "false"},
        {"browser.newtabpage.enabled", "false"},
        {"browser.newtabpage.activity-stream.feeds.topsites", "false"},
        {"browser.backup.enabled", "false"},
        {"extensions.systemAddon.update.enabled", "false"},
        {"extensions.getAddons.cache.enabled", "false"},
        {"extensions.update.enabled", "false"},
        {"datareporting.policy.dataSubmissionEnabled", "false"},
        {"datareporting.healthreport.uploadEnabled", "false"},
        {"toolkit.telemetry.reportingpolicy.firstRun", "false"},
        {"toolkit.startup.max_resumed_crashes", "-1"},
        {"browser.tabs.remote.autostart", "true"},
    };
    // Firefox reads user.js from the profile at startup, and its settings override the profile's
    // own preferences.
    QFile file(m_profile.filePath(QStringLiteral("profile/user.js")));
    // mkpath creates the profile subdirectory; WriteOnly replaces any earlier user.js.
    if (!QDir().mkpath(m_profile.filePath(QStringLiteral("profile"))) || !file.open(QIODevice::WriteOnly)) {
        return false;
    }
    // Values are written verbatim, so string values carry their own quotes in the table. For
    // example, the settings server entry becomes user_pref("services.settings.server", "data:,");.
    for (const auto &[name, value] : preferences) {
        file.write(QByteArray("user_pref(\"") + name + "\", " + value + ");\n");
    }
    return true;
}

bool FirefoxViewer::start(const QUrl &page)
{
    // Fails before launching when there is no usable profile, no executable, or the preferences
    // could not be written.
    if (!m_profile.isValid() || executable().isEmpty() || !writePreferences()) {
        return false;
    }
    // Nothing of the developer's session: its own home, no bus, no display.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"}) {
        environment.remove(QString::fromLatin1(name));
    }
    // Home, config and cache all point into the profile, so the browser leaves the user's own
    // files alone.
    environment.insert(QStringLiteral("HOME"), m_profile.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_profile.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_profile.filePath(QStringLiteral("cache")));
    environment.insert(QStringLiteral("MOZ_HEADLESS"), QStringLiteral("1"));
    environment.insert(QStringLiteral("MOZ_CRASHREPORTER_DISABLE"), QStringLiteral("1"));
    m_process.setProcessEnvironment(environment);
    // stdout and stderr go into one file, firefox.log, which output reads.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardOutputFile(m_profile.filePath(QStringLiteral("firefox.log")));
    // Runs in the child between fork and exec. setsid makes the browser the leader of a new
    // session and process group, whose id equals its pid.
    m_process.setChildProcessModifier([] {
        ::setsid();
        // A test that dies without stopping the browser takes it along.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    // --no-remote keeps the URL from being handed to a Firefox that is already running.
    m_process.start(executable(), {QStringLiteral("--headless"), QStringLiteral("--no-remote"), QStringLiteral("--profile"),
                                   m_profile.filePath(QStringLiteral("profile")), page.toString(QUrl::FullyEncoded)});
    // Waits up to 10 s for the process to launch, not for the page to load.
    if (!m_process.waitForStarted(10'000)) {
        return false;
    }
    m_pid = m_process.processId();
    return true;
}

void FirefoxViewer::stop()
{
    if (m_pid <= 0) {
        return;
    }
    // The group is the one the browser leads (setsid above): its id is the browser's pid.
    ::kill(-pid_t(m_pid), SIGTERM);
    // SIGTERM goes to the whole group; if the browser has not exited within 5 s, the group gets
    // SIGKILL.
    if (!m_process.waitForFinished(5'000)) {
        ::kill(-pid_t(m_pid), SIGKILL);
        m_process.waitForFinished(5'000);
    }
    ::kill(-pid_t(m_pid), SIGKILL);
    // The group-wide SIGKILL just before this line reaches child processes that outlived the
    // browser. Clearing the pid makes a second stop a no-op.
    m_pid = 0;
}

QString FirefoxViewer::output() const
{
    QFile file(m_profile.filePath(QStringLiteral("firefox.log")));
    // Empty when the log does not exist yet.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
