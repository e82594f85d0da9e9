#pragma once

// The product through its executable, for the end-to-end tests and drills: vono-host-local as a
// process of its own, what it holds of the system read from /proc, and a headless Chromium viewer
// on the local stack's page.
#include "ChromiumViewer.h"
#include "DevToolsPage.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

// The host process and everything it printed since it was last started.
class HostProcess {
public:
    ~HostProcess() { stop(); }

    // `environment` adds to (or overrides) this process's environment.
    bool start(const QProcessEnvironment &environment = {});
    bool running() const { return m_process && m_process->state() == QProcess::Running; }
    qint64 pid() const { return m_process ? m_process->processId() : 0; }
    // Ends the host as the desktop would at logout (SIGTERM), then by force.
    void stop();
    // Launches the host's executable again, as a person opening it a second time does: the new
    // process hands over to this one and exits 0 once this one confirmed, which takes its main
    // loop. False when that did not happen within `timeoutMs`.
    bool answersALaterLaunch(int timeoutMs = 20'000);
    const QByteArray &output();

private:
    std::unique_ptr<QProcess> m_process;
    QProcessEnvironment m_environment;
    QByteArray m_output;
};

// What a process holds: threads, open descriptors, internet sockets other than listening ones
// ("tcp 127.0.0.1:41234 -> 127.0.0.1:47800 state 01"), and SysV shared memory segments it made
// that are still attached somewhere (its own or the X server's side of a shared-memory image).
struct HeldResources {
    int threads = 0;
    int descriptors = 0;
    QStringList inetSockets;
    int attachedSharedMemory = 0;

    static HeldResources of(qint64 pid);
    QString describe() const;
};

// A session the account library stored at an earlier launch, as vono-host-local's keychain holds
// it for the local stack's account: valid for `validFor` from now (negative: expired that long ago).
void storeLocalSession(const QString &token, const QString &refreshToken,
                       std::chrono::milliseconds validFor = std::chrono::hours(24));
// The stored session item's bytes as they are in the keychain; none when it cannot be read.
std::optional<QByteArray> storedLocalSession();

class LocalStack;
// The device the host registered once it is present on the relay; empty if none is within
// `timeoutMs`.
QString waitForPresentDevice(LocalStack &stack, int timeoutMs = 30'000);

// What a process has used so far: CPU seconds (user and system) and resident memory in MiB.
double cpuSeconds(qint64 pid);
double residentMiB(qint64 pid);

// Chromium on the local stack's viewer page, with its DevTools page attached.
class Viewer {
public:
    bool open(const QUrl &stackOrigin);
    // Types the pairing code and presses Connect.
    bool connect(const QString &pairingCode);
    bool waitForVideo(int timeoutMs);
    // Frames the page's video element has shown so far.
    int framesShown();
    bool disconnect();
    QString state() { return m_page.text(QStringLiteral("state")); }
    // Ends the browser by force: no "bye", no closing handshake.
    void kill() { m_browser.kill(); }

    DevToolsPage &page() { return m_page; }
    quint16 devToolsPort() const { return quint16(m_browser.devToolsUrl().port()); }
    QString browserOutput() const { return m_browser.output(); }

private:
    ChromiumViewer m_browser;
    DevToolsPage m_page;
};
