#include "Vono_Host/App/PermissionService.h"

#include "Platform/Clock/Clock.h"
#include "Platform/Desktop/AppActivation.h"
#include "Platform/Display/PermissionProbe.h"
#include "Platform/Desktop/UrlOpener.h"

#include <QPointer>
#include <QUrl>

namespace vono {

using namespace std::chrono_literals;

const QStringList PermissionService::AccessibilityLinks{
    QStringLiteral("x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Accessibility"),
    QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility")};
const QStringList PermissionService::ScreenRecordingLinks{
    QStringLiteral("x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_ScreenCapture"),
    QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture")};
const QStringList PermissionService::MicrophoneLinks{
    QStringLiteral("x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Microphone"),
    QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone")};
const QString PermissionService::FallbackLink = QStringLiteral("x-apple.systempreferences:");

namespace {

// Stores `value` and notifies only when it changed.
template <typename Signal>
void assign(PermissionService *service, bool &field, bool value, Signal signal)
{
    if (field == value)
        return;
    field = value;
    Q_EMIT(service->*signal)(value);
}

} // namespace

PermissionService::PermissionService(platform::PermissionProbe &probe, platform::UrlOpener &opener,
                                     platform::Clock &clock, platform::AppActivation &activation,
                                     QObject *parent)
    : QObject(parent), m_probe(probe), m_opener(opener), m_clock(clock), m_activation(activation)
{
}

PermissionService::~PermissionService()
{
    stopMonitoring();
}

PermissionService::Snapshot PermissionService::refresh()
{
    const Snapshot read{m_probe.canPostInput(), m_probe.canCaptureScreen(), m_probe.hasAudioSource()};
    assign(this, m_hasAccessibility, read.accessibility, &PermissionService::hasAccessibilityChanged);
    assign(this, m_hasScreenRecording, read.screenRecording, &PermissionService::hasScreenRecordingChanged);
    assign(this, m_hasAudio, read.audio, &PermissionService::hasAudioChanged);
    return read;
}

void PermissionService::startMonitoring()
{
    stopMonitoring();
    QPointer self(this);
    m_monitorTimer = platform::StoredTask::start([this, self](platform::CancelToken token) -> QCoro::Task<> {
        while (co_await m_clock.sleep(1s, token)) {
            if (!self)
                co_return;
            refresh();
        }
    });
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
    m_probe.setChangeHandler({});
    m_monitorTimer.reset();
    disconnect(m_activationObserver);
    m_activationObserver = {};
}

QCoro::Task<> PermissionService::requestScreenRecording()
{
    refresh();
    co_await openSystemSettings(ScreenRecordingLinks);
}

QCoro::Task<> PermissionService::requestAccessibility()
{
    refresh();
    co_await openSystemSettings(AccessibilityLinks);
}

QCoro::Task<> PermissionService::requestAudio()
{
    QPointer self(this);
    co_await m_probe.checkAudioSource();
    if (self)
        refresh();
}

QCoro::Task<> PermissionService::openSystemSettings(QStringList links)
{
    QPointer self(this);
    for (const QString &link : links) {
        const QUrl url(link, QUrl::StrictMode);
        if (!url.isValid() || url.scheme().isEmpty())
            continue;
        const bool opened = co_await m_opener.open(url);
        if (!self)
            co_return;
        if (opened)
            co_return;
    }
    co_await m_opener.open(QUrl(FallbackLink));
}

bool PermissionService::isTranslocated() const
{
    return m_probe.isTranslocated();
}

} // namespace vono
