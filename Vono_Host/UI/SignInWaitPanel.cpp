/*
 * Builds the panel shown while a sign-in is pending: a block with the browser error, the sign-in
 * address in a read-only field and an optional Copy button, above a Cancel button. The constructor
 * only creates and wires widgets. All showing, hiding and filling happens in update(), which both
 * of AuthService's change signals trigger and which rereads the service's state each time. Cancel
 * and Copy act directly on the service and on the clipboard.
 */
#include "Vono_Host/UI/SignInWaitPanel.h"

#include "Platform/Clipboard/Clipboard.h"
#include "Vono_Host/App/AuthService.h"
#include "Vono_Host/UI/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace vono::ui {

namespace {
namespace text {
const QString Cancel = QStringLiteral("Cancel");
const QString CancelSignIn = QStringLiteral("Cancel sign-in");
const QString OpenByHand = QStringLiteral("Open this address in your browser to continue signing in:");
const QString Address = QStringLiteral("Sign-in address");
const QString Copy = QStringLiteral("Copy");
const QString CopyAddress = QStringLiteral("Copy sign-in address");
} // namespace text
} // namespace

using theme::TextStyle;

SignInWaitPanel::SignInWaitPanel(AuthService &auth, platform::Clipboard *clipboard, QWidget *parent)
    : QWidget(parent), m_auth(auth), m_clipboard(clipboard)
{
    setObjectName(QStringLiteral("signInWait"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    m_manual = new QWidget(this);
    m_manual->setObjectName(QStringLiteral("signInByHand"));
    auto *manual = new QVBoxLayout(m_manual);
    manual->setContentsMargins(0, 0, 0, 0);
    manual->setSpacing(4);
    m_reason = theme::label(QString(), TextStyle::callout, m_manual);
    m_reason->setObjectName(QStringLiteral("signInBrowserError"));
    m_reason->setWordWrap(true);
    // The reason is drawn in the theme's orange, setting it apart from the secondary instruction
    // text below it.
    theme::setTextColor(m_reason, theme::orange());
    manual->addWidget(m_reason);
    manual->addWidget(theme::secondaryLabel(text::OpenByHand, TextStyle::callout, m_manual));
    auto *addressRow = new QHBoxLayout;
    addressRow->setSpacing(6);
    m_address = theme::named(new QLineEdit(m_manual), QStringLiteral("signInAddress"), text::Address);
    m_address->setReadOnly(true);
    m_address->setFont(theme::font(TextStyle::caption, theme::Weight::regular, true));
    addressRow->addWidget(m_address, 1);
    // Without a clipboard no Copy button is created, so the lambda below never runs with a null
    // m_clipboard.
    if (m_clipboard) {
        auto *copy = theme::named(new QPushButton(text::Copy, m_manual), QStringLiteral("copySignInAddressButton"),
                                  text::CopyAddress);
        // Copies the field's current text, which update() keeps as the fully encoded address, or
        // empty when there is none.
        connect(copy, &QPushButton::clicked, this, [this] { m_clipboard->setText(m_address->text()); });
        addressRow->addWidget(copy);
    }
    manual->addLayout(addressRow);
    layout->addWidget(m_manual);

    m_cancel = theme::named(new QPushButton(text::Cancel, this), QStringLiteral("cancelSignInButton"),
                            text::CancelSignIn);
    // Cancel only asks the service; the panel hides when the resulting stateChanged reaches
    // update().
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_auth.cancelSignIn(); });
    layout->addWidget(m_cancel, 0, Qt::AlignHCenter);

    connect(&m_auth, &AuthService::stateChanged, this, &SignInWaitPanel::update);
    connect(&m_auth, &AuthService::signInManualAddressChanged, this, &SignInWaitPanel::update);
    // Sets the initial visibility, so the panel starts hidden unless a sign-in is already running.
    update();
}

void SignInWaitPanel::update()
{
    // Only the signingIn kind counts as waiting; every other state hides the whole panel.
    const bool waiting = m_auth.state().kind == AuthService::AuthState::Kind::signingIn;
    // The manual address is read only while waiting, so an address from a finished attempt is
    // never shown.
    const auto manual = waiting ? m_auth.signInManualAddress() : std::nullopt;
    setVisible(waiting);
    m_manual->setVisible(manual.has_value());
    m_reason->setText(manual ? manual->reason : QString());
    m_reason->setAccessibleName(m_reason->text());
    // FullyEncoded gives the percent-encoded form, ready to paste into a browser; with no address
    // the field is emptied.
    m_address->setText(manual ? manual->address.toString(QUrl::FullyEncoded) : QString());
}

} // namespace vono::ui
