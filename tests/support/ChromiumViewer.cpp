#include "ChromiumViewer.h"

#include "Waiting.h"

#include <QFile>
#include <QStandardPaths>

#include <csignal>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

QString ChromiumViewer::executable()
{
    return QStandardPaths::findExecutable(QStringLiteral("chromium"));
}

bool ChromiumViewer::start(const QUrl &page, bool devTools)
{
    QStringList arguments{
        // Media permission makes Chromium gather plain loopback host candidates.
        QStringLiteral("--use-fake-ui-for-media-stream"), QStringLiteral("--use-fake-device-for-media-stream")};
    if (devTools)
        arguments << QStringLiteral("--remote-debugging-port=0");
    return launch(page, arguments, false);
}

bool ChromiumViewer::startScreenSharing(const QUrl &page)
{
    // The fake media UI would answer getDisplayMedia with a screen id the X11 capturer does not
    // know; auto-selection goes through the real picker. Without media permission the host
    // candidates are mDNS names that nothing resolves in a private namespace: plain addresses.
    return launch(page,
                  {QStringLiteral("--auto-select-desktop-capture-source=Entire screen"),
                   QStringLiteral("--disable-features=WebRtcHideLocalIpsWithMdns")},
                  true);
}

bool ChromiumViewer::launch(const QUrl &page, const QStringList &extraArguments, bool onDisplay)
{
    if (!m_profile.isValid() || executable().isEmpty()) {
        return false;
    }
    // Nothing of the developer's session: its own home, no bus, no display unless it shares it
    // (with the display's cookie: the private desktop admits no one without).
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"}) {
        if (!onDisplay || (std::strcmp(name, "DISPLAY") != 0 && std::strcmp(name, "XAUTHORITY") != 0)) {
            environment.remove(QString::fromLatin1(name));
        }
    }
    environment.insert(QStringLiteral("HOME"), m_profile.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_profile.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_profile.filePath(QStringLiteral("cache")));
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardOutputFile(m_profile.filePath(QStringLiteral("chromium.log")));
    m_process.setChildProcessModifier([] {
        ::setsid();
        // A test that dies without stopping the browser takes it along.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    QStringList arguments{
        QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
        QStringLiteral("--disable-quic"), QStringLiteral("--no-first-run"),
        QStringLiteral("--no-default-browser-check"), QStringLiteral("--disable-background-networking"),
        QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
        QStringLiteral("--disable-dev-shm-usage"), QStringLiteral("--disable-breakpad"),
        QStringLiteral("--disable-crash-reporter"), QStringLiteral("--allow-loopback-in-peer-connection"),
        QStringLiteral("--autoplay-policy=no-user-gesture-required"), QStringLiteral("--enable-logging=stderr"),
        QStringLiteral("--user-data-dir=") + m_profile.filePath(QStringLiteral("profile"))
    };
    arguments << extraArguments << page.toString(QUrl::FullyEncoded);
    m_process.start(executable(), arguments);
    if (!m_process.waitForStarted(10'000)) {
        return false;
    }
    m_pid = m_process.processId();
    return true;
}

void ChromiumViewer::stop()
{
    if (m_pid <= 0) {
        return;
    }
    // The group is the one the browser leads (setsid above): its id is the browser's pid.
    ::kill(-pid_t(m_pid), SIGTERM);
    if (!m_process.waitForFinished(5'000)) {
        ::kill(-pid_t(m_pid), SIGKILL);
        m_process.waitForFinished(5'000);
    }
    // Helpers that outlived the browser.
    ::kill(-pid_t(m_pid), SIGKILL);
    m_pid = 0;
}

void ChromiumViewer::kill()
{
    if (m_pid <= 0) {
        return;
    }
    ::kill(-pid_t(m_pid), SIGKILL);
    m_process.waitForFinished(5'000);
    m_pid = 0;
}

QUrl ChromiumViewer::devToolsUrl() const
{
    // The browser writes its port and the endpoint's path there once it listens.
    QFile file(m_profile.filePath(QStringLiteral("profile/DevToolsActivePort")));
    QStringList lines;
    test_wait::waitUntil([&] {
        if (file.open(QIODevice::ReadOnly)) {
            lines = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
            file.close();
        }
        return lines.size() >= 2 || !running();
    }, test_wait::StartUpMs);
    if (lines.size() < 2)
        return {};
    return QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(lines[0].trimmed(), lines[1].trimmed()));
}

QString ChromiumViewer::output() const
{
    QFile file(m_profile.filePath(QStringLiteral("chromium.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
