/*
 * Mirrors three probe readings into observable flags: refresh() reads the probe and emits a change
 * signal for each flag that differs. startMonitoring wires three triggers to refresh: a one-second
 * sleep loop on the clock, the activation signal, and the probe's change handler. stopMonitoring
 * tears all three down, and the destructor calls it. The request methods refresh first and then
 * try a settings panel.
 */
#include "Vono_Host/App/PermissionService.h"

#include "Platform/Clock/Clock.h"
#include "Platform/Desktop/AppActivation.h"
#include "Platform/Display/PermissionProbe.h"
#include "Platform/Desktop/SettingsPanels.h"

#include <QPointer>

namespace vono {

using namespace std::chrono_literals;

namespace {

// Stores `value` and notifies only when it changed.
template <typename Signal>
void assign(PermissionService *service, bool &field, bool value, Signal signal)
{
    // `signal` is a pointer to a member signal, invoked on the service through ->*, so one helper
    // serves all three flags.
    if (field == value)
        return;
    field = value;
    Q_EMIT(service->*signal)(value);
}

} // namespace

PermissionService::PermissionService(platform::PermissionProbe &probe, platform::SettingsPanels &panels,
                                     platform::Clock &clock, platform::AppActivation &activation,
                                     QObject *parent)
    : QObject(parent), m_probe(probe), m_panels(panels), m_clock(clock), m_activation(activation)
{
}

PermissionService::~PermissionService()
{
    stopMonitoring();
}

PermissionService::Snapshot PermissionService::refresh()
{
    // All three readings are taken before any flag is stored, so a handler of an earlier signal
    // never sees a half-updated reading in the returned snapshot.
    const Snapshot read{m_probe.canPostInput(), m_probe.canCaptureScreen(), m_probe.hasAudioSource()};
    assign(this, m_hasAccessibility, read.accessibility, &PermissionService::hasAccessibilityChanged);
    assign(this, m_hasScreenRecording, read.screenRecording, &PermissionService::hasScreenRecordingChanged);
    assign(this, m_hasAudio, read.audio, &PermissionService::hasAudioChanged);
    return read;
}

void PermissionService::startMonitoring()
{
    // Stopping first makes startMonitoring repeatable: a second call replaces the loop, the
    // connection and the handler instead of doubling them.
    stopMonitoring();
    QPointer self(this);
    // The loop goes on while the sleep yields true; resetting m_monitorTimer cancels the token and
    // ends it, and self guards against a service destroyed during a sleep.
    m_monitorTimer = platform::StoredTask::start([this, self](platform::CancelToken token) -> QCoro::Task<> {
        while (co_await m_clock.sleep(1s, token)) {
            if (!self)
                co_return;
            refresh();
        }
    });
    // The handle is kept so that stopMonitoring can drop the connection while the service lives.
    m_activationObserver = connect(&m_activation, &platform::AppActivation::becameActive, this,
                                   [this] { refresh(); });
    // The microphone is followed through the sound server's events, not the poll.
    m_probe.setChangeHandler([self] {
        if (self)
            self->refresh();
    });
}

void PermissionService::stopMonitoring()
{
    // Clearing the probe's handler first means no sound-server event reaches refresh after
    // monitoring stops.
    m_probe.setChangeHandler({});
    m_monitorTimer.reset();
    disconnect(m_activationObserver);
    m_activationObserver = {};
}

bool PermissionService::requestScreenRecording()
{
    refresh();
    return openSystemSettings(Pane::screenRecording);
}

bool PermissionService::requestAccessibility()
{
    refresh();
    return openSystemSettings(Pane::accessibility);
}

QCoro::Task<> PermissionService::requestAudio()
{
    QPointer self(this);
    // The service may be destroyed during this wait, hence the self check before refreshing.
    co_await m_probe.checkAudioSource();
    if (self)
        refresh();
}

bool PermissionService::openSystemSettings(Pane pane)
{
    switch (pane) {
    case Pane::accessibility:
    case Pane::screenRecording:
        // The X server decides (XTEST, a grab); no panel of the desktop changes that.
        return false;
    case Pane::microphone:
        return m_panels.open(platform::SettingsPanels::Panel::soundInput);
    }
    // Reached only for a value outside the enum's three panes.
    return false;
}

bool PermissionService::isOutsidePermanentInstall() const
{
    return m_probe.isOutsidePermanentInstall();
}

} // namespace vono
