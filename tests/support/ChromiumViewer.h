#pragma once

#include "RemoteViewer.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

// Headless Chromium as the remote viewer: a fresh profile, started in a process group of its
// own so that stop() ends the browser and every helper it spawned, by that group's id.
class ChromiumViewer : public RemoteViewer {
public:
    ChromiumViewer() = default;
    ChromiumViewer(const ChromiumViewer &) = delete;
    ChromiumViewer &operator=(const ChromiumViewer &) = delete;
    ~ChromiumViewer() override { stop(); }

    // The browser's path, empty when it is not installed.
    static QString executable();
    // With `devTools`, the browser listens for the DevTools protocol on a free loopback port.
    bool start(const QUrl &page, bool devTools);
    bool start(const QUrl &page) override { return start(page, false); }
    // The browser as a screen-sharing peer: on the X display in $DISPLAY, where getDisplayMedia
    // takes the whole screen without asking, and with plain loopback host candidates (no fake
    // media devices, which would stand in for the screen).
    bool startScreenSharing(const QUrl &page);
    // The browser's process id (its helpers are its descendants), 0 when it is not running.
    qint64 processId() const { return m_pid; }
    // The browser's DevTools endpoint (ws://127.0.0.1:port/devtools/browser/...), once it
    // listens; empty when started without DevTools or when it does not say in time.
    QUrl devToolsUrl() const;
    void stop() override;
    // Ends the browser and its helpers at once (SIGKILL): no unload handlers, no closing
    // handshakes, as when it crashes.
    void kill();
    // What the browser wrote (console lines of the page included).
    QString output() const override;
    bool running() const override { return m_pid > 0 && m_process.state() == QProcess::Running; }

private:
    bool launch(const QUrl &page, const QStringList &arguments, bool onDisplay);

    QTemporaryDir m_profile;
    QProcess m_process;
    qint64 m_pid = 0;
};
