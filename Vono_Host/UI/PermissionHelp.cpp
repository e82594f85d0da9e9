/*
 * Maps each permission pane to two fixed texts, the need line shown under its row and the advice
 * shown where the desktop has no panel for it, and turns a settings button's result into that
 * advice. openSettings asks the service to open the pane's panel and hands whether it opened to
 * showOutcome. showOutcome passes the row an empty explanation when a panel opened and the pane's
 * noPanel text when none did.
 */
#include "Vono_Host/UI/PermissionHelp.h"

#include "Vono_Host/UI/PermissionRow.h"
#include "Vono_Host/UI/Theme.h"

#include <QLabel>

namespace vono::ui::permission_help {

namespace {
namespace text {
const QString ScreenNeed = QStringLiteral("Needs: screen capture through the X server (an X11 session).");
const QString InputNeed = QStringLiteral("Needs: input posting through the X server's XTEST extension.");
const QString MicrophoneNeed = QStringLiteral("Needs: a microphone source in PulseAudio or PipeWire.");
const QString ScreenNoPanel = QStringLiteral(
    "There is no setting to turn on: Vono captures the screen through the X server. Log in to an X11 session (not "
    "Wayland) and start Vono Host from it.");
const QString InputNoPanel = QStringLiteral(
    "There is no setting to turn on: Vono posts input through the X server's XTEST extension, which X servers offer "
    "unless started with \"-extension XTEST\". Log in to an X11 session and start Vono Host from it.");
const QString MicrophoneNoPanel = QStringLiteral(
    "No sound settings were found on this desktop. Install pavucontrol (PulseAudio Volume Control), then connect or "
    "unmute a microphone: Vono records from any PulseAudio or PipeWire input source.");
} // namespace text
} // namespace

QString need(Pane pane)
{
    switch (pane) {
    case Pane::screenRecording:
        return text::ScreenNeed;
    case Pane::accessibility:
        return text::InputNeed;
    case Pane::microphone:
        return text::MicrophoneNeed;
    }
    // Reached only for a value outside the three panes; it yields an empty line.
    return {};
}

QString noPanel(Pane pane)
{
    switch (pane) {
    case Pane::screenRecording:
        return text::ScreenNoPanel;
    case Pane::accessibility:
        return text::InputNoPanel;
    case Pane::microphone:
        return text::MicrophoneNoPanel;
    }
    return {};
}

QLabel *adviceLabel(QWidget *parent)
{
    // Starts with no text and hidden; the caller sets the advice and shows it.
    QLabel *label = theme::named(theme::label(QString(), theme::TextStyle::caption, parent),
                                 QStringLiteral("explanationText"), QString());
    label->setWordWrap(true);
    theme::setTextColor(label, theme::orange());
    label->hide();
    return label;
}

void showOutcome(PermissionRow *row, Pane pane, bool opened)
{
    // Empty when the panel opened, the pane's advice when it did not.
    row->showExplanation(opened ? QString() : noPanel(pane));
}

void openSettings(PermissionService &service, Pane pane, PermissionRow *row)
{
    showOutcome(row, pane, service.openSystemSettings(pane));
}

} // namespace vono::ui::permission_help
