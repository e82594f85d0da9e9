#pragma once

#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

// Headless Chromium as the remote viewer: a fresh profile, started in a process group of its
// own so that stop() ends the browser and every helper it spawned, by that group's id.
class ChromiumViewer {
public:
    ChromiumViewer() = default;
    ChromiumViewer(const ChromiumViewer &) = delete;
    ChromiumViewer &operator=(const ChromiumViewer &) = delete;
    ~ChromiumViewer() { stop(); }

    // The browser's path, empty when it is not installed.
    static QString executable();
    bool start(const QUrl &page);
    void stop();
    // What the browser wrote (console lines of the page included).
    QString output() const;

private:
    QTemporaryDir m_profile;
    QProcess m_process;
    qint64 m_pid = 0;
};
