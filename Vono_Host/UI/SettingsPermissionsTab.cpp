/*
 * Builds the Permissions settings tab: form rows for Screen Recording, Accessibility and
 * Microphone, plus a checkbox that stores whether the host microphone is shared. update() pushes
 * the three permission states into their rows, and the stored microphone flag into the checkbox,
 * the caption and the microphone row. It reruns on each permission change and on changes to that
 * defaults key. Turning sharing on also asks for microphone access when it is missing.
 */
#include "Platform/Defaults/Defaults.h"
#include "Vono_Host/App/Analytics.h"
#include "Vono_Host/App/PermissionService.h"
#include "Vono_Host/UI/PermissionHelp.h"
#include "Vono_Host/UI/PermissionRow.h"
#include "Vono_Host/UI/SettingsTabs.h"
#include "Vono_Host/UI/Theme.h"

#include <QCheckBox>
#include <QFormLayout>

namespace vono::ui::settings {

namespace {
namespace text {
const QString Required = QStringLiteral("Required");
const QString ScreenRecording = QStringLiteral("Screen Recording");
const QString Accessibility = QStringLiteral("Accessibility");
const QString Audio = QStringLiteral("Audio");
const QString ShareMicrophone = QStringLiteral("Share this computer's microphone");
const QString MicrophoneOn = QStringLiteral(
    "Applies to the next session. Vono only sends host microphone audio when this is on and Microphone permission is "
    "allowed.");
const QString MicrophoneOff =
    QStringLiteral("Off by default. Remote clients receive this computer's screen without host microphone audio.");
const QString Microphone = QStringLiteral("Microphone");
} // namespace text
} // namespace

PermissionsTab::PermissionsTab(const SettingsView::Environment &env, QWidget *parent)
    : FormTab(QStringLiteral("permissionsTab"), env.urlOpener, parent), m_env(env)
{
    PermissionService *permissions = &env.permissions;
    using Pane = PermissionService::Pane;
    // Makes a form-style row with only a title and the need text for its pane. Detail and symbol
    // stay empty because the form shape never shows them.
    const auto row = [this, permissions](const QString &title, const QString &objectName, Pane pane) {
        auto *r = new PermissionRow(PermissionRow::Style::form, {title, {}, {}, permission_help::need(pane)}, this);
        r->setObjectName(objectName);
        // Only opens the settings: nothing is requested from here.
        connect(r, &PermissionRow::openSettingsChosen, this,
                [permissions, pane, r] { permission_help::openSettings(*permissions, pane, r); });
        return r;
    };
    addSection(text::Required);
    m_screen = row(text::ScreenRecording, QStringLiteral("screenRecordingRow"), Pane::screenRecording);
    form()->addRow(text::ScreenRecording, m_screen);
    m_accessibility = row(text::Accessibility, QStringLiteral("accessibilityRow"), Pane::accessibility);
    form()->addRow(text::Accessibility, m_accessibility);

    addSection(text::Audio);
    m_microphoneToggle = theme::named(new QCheckBox(text::ShareMicrophone, this), QStringLiteral("microphoneToggle"),
                                      text::ShareMicrophone);
    // toggled, not clicked, so an accessibility "Toggle" counts too; showing the stored value is no wish.
    connect(m_microphoneToggle, &QCheckBox::toggled, this, [this](bool enabled) {
        // update() calls setChecked(), which emits toggled. Only a value that differs from the
        // stored flag is written, so that echo does nothing.
        if (enabled != m_env.defaults.boolean(QString::fromLatin1(SettingsView::MicrophoneEnabledKey)))
            setMicrophone(enabled);
    });
    addFull(m_microphoneToggle);
    m_microphoneCaption = theme::secondaryLabel(QString(), theme::TextStyle::caption, this);
    m_microphoneCaption->setObjectName(QStringLiteral("microphoneCaption"));
    addFull(m_microphoneCaption);
    m_microphone = row(text::Microphone, QStringLiteral("microphoneRow"), Pane::microphone);
    form()->addRow(text::Microphone, m_microphone);
    // The label that QFormLayout made for the Microphone row, kept so update() can hide it along
    // with the row. It may be null, which update() checks.
    m_microphoneLabel = form()->labelForField(m_microphone);

    connect(permissions, &PermissionService::hasScreenRecordingChanged, this, &PermissionsTab::update);
    connect(permissions, &PermissionService::hasAccessibilityChanged, this, &PermissionsTab::update);
    connect(permissions, &PermissionService::hasAudioChanged, this, &PermissionsTab::update);
    // Only the microphone key matters here; the handle is kept in a member.
    m_observation = env.defaults.observe([this](const QString &key) {
        if (key == QLatin1String(SettingsView::MicrophoneEnabledKey))
            update();
    });
    update();
}

void PermissionsTab::setMicrophone(bool enabled)
{
    m_env.defaults.setBool(QString::fromLatin1(SettingsView::MicrophoneEnabledKey), enabled);
    // Tracked on every call, whether sharing is turned on or off.
    Analytics::track(QStringLiteral("host_microphone_setting_changed"), {{QStringLiteral("enabled"), enabled}});
    // The access check runs on the side; the service refreshes itself when it answers.
    if (enabled && !m_env.permissions.hasAudio())
        m_env.permissions.requestAudio();
}

void PermissionsTab::update()
{
    m_screen->setGranted(m_env.permissions.hasScreenRecording());
    m_accessibility->setGranted(m_env.permissions.hasAccessibility());
    // setGranted() ignores unchanged states, so rerunning update() on any signal changes a row
    // only when its permission changed.
    m_microphone->setGranted(m_env.permissions.hasAudio());
    const bool microphone = m_env.defaults.boolean(QString::fromLatin1(SettingsView::MicrophoneEnabledKey));
    m_microphoneToggle->setChecked(microphone);
    m_microphoneCaption->setText(microphone ? text::MicrophoneOn : text::MicrophoneOff);
    m_microphoneCaption->setAccessibleName(m_microphoneCaption->text());
    // With sharing off, the Microphone permission row and its form label are both hidden, and only
    // the caption describes the off state.
    m_microphone->setVisible(microphone);
    if (m_microphoneLabel)
        m_microphoneLabel->setVisible(microphone);
}

} // namespace vono::ui::settings
