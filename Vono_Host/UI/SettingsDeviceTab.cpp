/*
 * Builds the Device settings tab: a plain pairing-code card that follows the host and the
 * defaults, a selectable device id and a caption. The id label is filled once at construction and
 * again on every deviceIDChanged.
 */
#include "Platform/Clipboard/Clipboard.h"
#include "Vono_Host/Status/HostStatusService.h"
#include "Vono_Host/UI/PairingCodeCard.h"
#include "Vono_Host/UI/SettingsTabs.h"
#include "Vono_Host/UI/Theme.h"

#include <QFormLayout>

namespace vono::ui::settings {

namespace {
namespace text {
const QString PairingCode = QStringLiteral("Pairing code");
const QString DeviceID = QStringLiteral("Device ID");
const QString Explanation = QStringLiteral(
    "Use the pairing code with your own Vono viewers. Trusted sharing with other people is not public in this preview "
    "yet.");
} // namespace text
} // namespace

DeviceTab::DeviceTab(const SettingsView::Environment &env, QWidget *parent)
    : FormTab(QStringLiteral("deviceTab"), env.urlOpener, parent), m_env(env)
{
    m_pairing = new PairingCodeCard(PairingCodeCard::Style::plain, this);
    m_pairing->follow(env.host, env.defaults);
    // Unlike the tray popover's, this copy sends no usage event.
    connect(m_pairing, &PairingCodeCard::copyClicked, this, [this] {
        // The clipboard is cleared before the pairing code is written. The code is read from the
        // host at click time, not from the card.
        m_env.clipboard.clearContents();
        m_env.clipboard.setText(m_env.host.pairingCode());
    });
    form()->addRow(text::PairingCode, m_pairing);

    m_deviceID = theme::secondaryLabel(QString(), theme::TextStyle::caption, this);
    m_deviceID->setObjectName(QStringLiteral("deviceID"));
    m_deviceID->setFont(theme::font(theme::TextStyle::caption, theme::Weight::regular, true));
    m_deviceID->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    form()->addRow(text::DeviceID, m_deviceID);
    addFull(theme::secondaryLabel(text::Explanation, theme::TextStyle::caption, this));

    // Sets the text and the accessible name together, so screen readers hear the current id.
    const auto updateID = [this] {
        m_deviceID->setText(m_env.host.deviceID());
        m_deviceID->setAccessibleName(m_deviceID->text());
    };
    connect(&env.host, &HostStatusService::deviceIDChanged, this, updateID);
    updateID();
}

} // namespace vono::ui::settings
