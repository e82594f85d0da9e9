#pragma once

#include "Platform/Clock/StoredTask.h"

#include <QMetaObject>
#include <QObject>
#include <qcoro/qcorotask.h>

namespace platform {
class AppActivation;
class Clock;
class PermissionProbe;
class SettingsPanels;
} // namespace platform

namespace vono {

// Whether the host can do the three things it needs the desktop's leave for: post input and
// move windows (Accessibility), capture displays (Screen Recording), record the microphone.
// The flags follow the desktop by a poll every second (X round trips on a kept connection), on
// every activation of the application and, for the microphone, on the sound server's events.
// Main thread only.
class PermissionService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasAccessibility READ hasAccessibility NOTIFY hasAccessibilityChanged)
    Q_PROPERTY(bool hasScreenRecording READ hasScreenRecording NOTIFY hasScreenRecordingChanged)
    Q_PROPERTY(bool hasAudio READ hasAudio NOTIFY hasAudioChanged)

public:
    struct Snapshot {
        bool accessibility = false;
        bool screenRecording = false;
        bool audio = false;
        bool operator==(const Snapshot &) const = default;
    };

    // The desktop settings a permission's buttons lead to.
    enum class Pane { accessibility, screenRecording, microphone };

    PermissionService(platform::PermissionProbe &probe, platform::SettingsPanels &panels,
                      platform::Clock &clock, platform::AppActivation &activation,
                      QObject *parent = nullptr);
    ~PermissionService() override;

    bool hasAccessibility() const { return m_hasAccessibility; }
    bool hasScreenRecording() const { return m_hasScreenRecording; }
    bool hasAudio() const { return m_hasAudio; }

    // Reads the three permissions, stores them and returns what it read. Never prompts.
    Snapshot refresh();
    void startMonitoring();
    void stopMonitoring();

    // What the interface's request buttons do. On this desktop nothing needs granting, so
    // asking refreshes and then opens the matching settings, as openSystemSettings says.
    bool requestScreenRecording();
    bool requestAccessibility();
    QCoro::Task<> requestAudio();
    // Starts the desktop's own settings panel for `pane`. False when this desktop has none: X11
    // has no panel for screen capture or input, and sound settings may not be installed; the
    // window then explains what to install or enable.
    bool openSystemSettings(Pane pane);
    bool isOutsidePermanentInstall() const;

Q_SIGNALS:
    void hasAccessibilityChanged(bool value);
    void hasScreenRecordingChanged(bool value);
    void hasAudioChanged(bool value);

private:
    platform::PermissionProbe &m_probe;
    platform::SettingsPanels &m_panels;
    platform::Clock &m_clock;
    platform::AppActivation &m_activation;
    bool m_hasAccessibility = false;
    bool m_hasScreenRecording = false;
    bool m_hasAudio = false;
    platform::StoredTask m_monitorTimer;
    QMetaObject::Connection m_activationObserver;
};

} // namespace vono
