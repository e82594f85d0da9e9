#pragma once

#include "RemoteViewer.h"

#include <QProcess>
#include <QTemporaryDir>

// Headless Firefox as the remote viewer: a throwaway profile whose preferences let WebRTC gather
// plain loopback host candidates (a network namespace may hold nothing but `lo`) and grant media
// permission without a prompt, started in a process group of its own so that stop() ends the
// browser and every content process by that group's id.
class FirefoxViewer : public RemoteViewer {
public:
    FirefoxViewer() = default;
    FirefoxViewer(const FirefoxViewer &) = delete;
    FirefoxViewer &operator=(const FirefoxViewer &) = delete;
    ~FirefoxViewer() override { stop(); }

    static QString executable();
    bool start(const QUrl &page) override;
    void stop() override;
    QString output() const override;
    bool running() const override { return m_pid > 0 && m_process.state() == QProcess::Running; }

private:
    bool writePreferences() const;

    QTemporaryDir m_profile;
    QProcess m_process;
    qint64 m_pid = 0;
};
