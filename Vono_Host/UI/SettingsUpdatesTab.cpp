/*
 * Builds the Updates tab: the bundle's version in a form row, a button that asks the updater to
 * check, a caption for the updater's status, and a caption saying why checking is off. The
 * constructor creates the widgets, wires the button to the updater's checkForUpdates, and connects
 * both of the service's change signals to update(). update() rereads all of the updater's state
 * each time, so one path handles either signal.
 */
#include "Vono_Host/App/Constants.h"
#include "Vono_Host/App/UpdaterService.h"
#include "Vono_Host/UI/SettingsTabs.h"
#include "Vono_Host/UI/Theme.h"

#include <QFormLayout>
#include <QPushButton>

namespace vono::ui::settings {

namespace {
namespace text {
const QString Version = QStringLiteral("Version");
const QString NoVersion = QStringLiteral("\u2014");
const QString CheckForUpdates = QStringLiteral("Check for updates\u2026");
const QString Disabled = QStringLiteral("Automatic updates are disabled in this preview build.");
} // namespace text
} // namespace

UpdatesTab::UpdatesTab(const SettingsView::Environment &env, QWidget *parent)
    : FormTab(QStringLiteral("updatesTab"), env.urlOpener, parent), m_env(env)
{
    // Only a string entry is shown; a missing key gives an invalid QVariant, and that or any other
    // type falls back to the dash.
    const QVariant version = env.bundleInfo.value(QString::fromLatin1(Constants::VersionKey));
    QLabel *versionLabel = theme::label(version.typeId() == QMetaType::QString ? version.toString() : text::NoVersion,
                                        theme::TextStyle::body, this);
    versionLabel->setObjectName(QStringLiteral("versionText"));
    // The accessible name is copied once, since the version label is never updated after
    // construction.
    versionLabel->setAccessibleName(versionLabel->text());
    form()->addRow(text::Version, versionLabel);

    m_check = theme::named(new QPushButton(text::CheckForUpdates, this), QStringLiteral("checkForUpdatesButton"),
                           text::CheckForUpdates);
    // The updater is reached through m_env, a reference into the SettingsView's Environment, not
    // through the constructor argument.
    connect(m_check, &QPushButton::clicked, this, [this] { m_env.updater.checkForUpdates(); });
    addFull(m_check);
    m_status = theme::secondaryLabel(QString(), theme::TextStyle::caption, this);
    m_status->setObjectName(QStringLiteral("updateStatus"));
    addFull(m_status);
    m_disabled = theme::secondaryLabel(text::Disabled, theme::TextStyle::caption, this);
    m_disabled->setObjectName(QStringLiteral("updatesDisabled"));
    addFull(m_disabled);

    connect(&env.updater, &UpdaterService::canCheckForUpdatesChanged, this, &UpdatesTab::update);
    connect(&env.updater, &UpdaterService::statusMessageChanged, this, &UpdatesTab::update);
    // Fills the button state and both captions before any change signal has arrived.
    update();
}

void UpdatesTab::update()
{
    const bool canCheck = m_env.updater.canCheckForUpdates();
    m_check->setEnabled(canCheck);
    const QString message = m_env.updater.statusMessage();
    m_status->setText(message);
    m_status->setAccessibleName(message);
    // An empty status message hides the caption instead of leaving a blank row in the form.
    m_status->setVisible(!message.isEmpty());
    // Why no check can start: the factory's reason when it made no updater (a copy that is not
    // its own to replace, one the package manager keeps), else the build's.
    const QString reason = m_env.updater.unavailableReason();
    m_disabled->setText(reason.isEmpty() ? text::Disabled : reason);
    m_disabled->setAccessibleName(m_disabled->text());
    m_disabled->setWordWrap(true);
    // The explanation is visible exactly when the button is disabled, so both follow the same
    // canCheckForUpdates value.
    m_disabled->setVisible(!canCheck);
}

} // namespace vono::ui::settings
