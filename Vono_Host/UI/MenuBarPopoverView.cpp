/*
 * Builds the tray popover's content: a header with the status pill, a scrolling column of three
 * blocks, and a footer with a menu. block() picks which of the three blocks is visible: signed out
 * first, then missing permissions, then ready. Signals from the auth, permission, status and
 * updater services call the update methods. These read the services afresh on each call rather
 * than keeping copies. Sign-in and the advertise switch start coroutines that run on after the
 * click handler returns. The fresh-launch toast lies over the whole view and manages itself.
 */
#include "Vono_Host/UI/MenuBarPopoverView.h"

#include "Platform/Clipboard/Clipboard.h"
#include "Platform/Log/Log.h"
#include "Vono_Host/App/Analytics.h"
#include "Vono_Host/App/AuthService.h"
#include "Vono_Host/App/HarbentAccountBridge.h"
#include "Vono_Host/App/PermissionService.h"
#include "Vono_Host/App/UpdaterService.h"
#include "Vono_Host/Status/HostStatusService.h"
#include "Vono_Host/UI/ErrorDescription.h"
#include "Vono_Host/UI/FreshLaunchToast.h"
#include "Vono_Host/UI/PairingCodeCard.h"
#include "Vono_Host/UI/PermissionHelp.h"
#include "Vono_Host/UI/PermissionRow.h"
#include "Vono_Host/UI/SignInWaitPanel.h"
#include "Vono_Host/UI/StatusPill.h"
#include "Vono_Host/UI/Symbols.h"
#include "Vono_Host/UI/Theme.h"
#include "Vono_Host/UI/Widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace vono::ui {

namespace {
namespace text {
const QString AppName = QStringLiteral("Vono Host");
const QString SignInTitle = QStringLiteral("Sign in to be controllable");
const QString SignInDetail =
    QStringLiteral("Your Vono account controls who can reach this computer. We'll open your browser to sign in.");
const QString SignInButton = QStringLiteral("Sign in to Vono Host with your Harbent Account");
const QString WaitingForBrowser = QStringLiteral("Waiting for browser...");
const QString AllowPermissions = QStringLiteral("Allow permissions");
const QString ScreenRecording = QStringLiteral("Screen Recording");
const QString ScreenRecordingDetail = QStringLiteral("Lets Vono stream your screen to authorized clients.");
const QString Accessibility = QStringLiteral("Accessibility");
const QString AccessibilityDetail = QStringLiteral("Lets Vono pass mouse and keyboard input through.");
const QString Ready = QStringLiteral("Ready to be controlled");
const QString Advertise = QStringLiteral("Advertise this computer");
const QString Connected = QStringLiteral("Connected: ");
const QString More = QStringLiteral("More");
const QString CheckForUpdates = QStringLiteral("Check for Updates\u2026");
const QString Settings = QStringLiteral("Settings\u2026");
const QString Quit = QStringLiteral("Quit Vono Host");
const QString LogPressed = QStringLiteral("[vonohost-auth] popover sign-in button pressed");
const QString LogThrew = QStringLiteral("[vonohost-auth] popover beginSignIn threw: ");
} // namespace text

// Runs one sign-in started from the popover. Success returns at once. On a thrown std::exception,
// the full text goes to the log, and the user-facing text becomes both the auth error state and
// the auth_failed analytics event. The code after the catch block runs only on failure.
QCoro::Task<> popoverSignIn(QPointer<AuthService> auth, platform::Log *log)
{
    QString full;
    QString localized;
    try {
        co_await auth->beginSignIn(QStringLiteral("popover"));
        co_return;
    } catch (const std::exception &error) {
        full = fullDescription(error);
        localized = localizedDescription(error);
    }
    log->systemLine(text::LogThrew + full);
    // auth is a guarded pointer: if the service was destroyed while the browser sign-in was
    // pending, only the log and analytics still happen.
    if (auth)
        auth->setState(AuthService::AuthState::error(localized));
    Analytics::track(QStringLiteral("auth_failed"),
                     {{QStringLiteral("source"), QStringLiteral("popover")}, {QStringLiteral("error"), localized}});
}

// The guarded pointer skips the call when the status service is gone; callers start this task
// without awaiting it.
QCoro::Task<> setOnline(QPointer<HostStatusService> status, bool on)
{
    if (status)
        co_await status->setOnline(on);
}

// Shared by all three blocks: no margins of its own (the scroll content supplies them) and 12 px
// between rows.
QVBoxLayout *blockLayout(QWidget *block)
{
    auto *layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    return layout;
}

} // namespace

using theme::TextStyle;
using theme::Weight;
using Block = MenuBarPopoverView::Block;

MenuBarPopoverView::MenuBarPopoverView(Environment environment, QWidget *parent)
    : QWidget(parent), m_env(std::move(environment))
{
    setObjectName(QStringLiteral("menuBarPopover"));
    setAccessibleName(text::AppName);
    // The size never changes; MenuBarExtra places the popover by this size and builds its window
    // height from Size.
    setFixedSize(Size);
    theme::applyDark(this);

    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(buildHeader());
    stack->addWidget(divider(this));

    // Only the blocks scroll, while the header and footer stay fixed. With horizontal scrolling
    // off, the content keeps the popover's width.
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("blockScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto *content = new QWidget(scroll);
    // Neither the content nor the viewport fills its background, so the themed background of this
    // view shows through.
    content->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    auto *blocks = new QVBoxLayout(content);
    blocks->setContentsMargins(14, 14, 14, 14);
    blocks->setSpacing(14);
    m_signedOut = buildSignedOutBlock();
    m_permissionsBlock = buildPermissionsBlock();
    m_ready = buildReadyBlock();
    // The builders parent each block to this view; here each one moves into the scroll content, in
    // display order.
    for (QWidget *block : {m_signedOut, m_permissionsBlock, m_ready}) {
        block->setParent(content);
        blocks->addWidget(block);
    }
    // The stretch keeps the visible block at the top of the column.
    blocks->addStretch();
    scroll->setWidget(content);
    stack->addWidget(scroll, 1);

    stack->addWidget(divider(this));
    stack->addWidget(buildFooter());

    // Made after everything else so it sits above the rest; it places itself in this view's corner
    // and lets clicks through.
    m_toast = new FreshLaunchToast(m_env.bridge, m_env.clock, this);

    AuthService &auth = m_env.auth;
    PermissionService &permissions = m_env.permissions;
    HostStatusService &status = m_env.status;
    // Sign-in and permission changes can change which block shows, so they go to updateBlock; auth
    // state refreshes the sign-in block and account details refresh the ready block.
    connect(&auth, &AuthService::isSignedInChanged, this, &MenuBarPopoverView::updateBlock);
    connect(&auth, &AuthService::stateChanged, this, &MenuBarPopoverView::updateSignedOut);
    connect(&auth, &AuthService::accountEmailChanged, this, &MenuBarPopoverView::updateReady);
    connect(&auth, &AuthService::harbentAccountIDChanged, this, &MenuBarPopoverView::updateReady);
    connect(&permissions, &PermissionService::hasScreenRecordingChanged, this, &MenuBarPopoverView::updateBlock);
    connect(&permissions, &PermissionService::hasAccessibilityChanged, this, &MenuBarPopoverView::updateBlock);
    connect(&status, &HostStatusService::stateChanged, this, [this] { m_pill->setState(m_env.status.state()); });
    connect(&status, &HostStatusService::advertiseEnabledChanged, this, &MenuBarPopoverView::updateReady);
    connect(&status, &HostStatusService::connectedClientEmailChanged, this, &MenuBarPopoverView::updateReady);
    // The item starts from the value read in buildFooter and then follows the updater.
    connect(&m_env.updater, &UpdaterService::canCheckForUpdatesChanged, this,
            [this](bool canCheck) { m_checkForUpdates->setEnabled(canCheck); });

    // No signal has fired yet, so every part is filled here from the services' current values.
    m_pill->setState(status.state());
    updateSignedOut();
    updateReady();
    updateBlock();
}

MenuBarPopoverView::~MenuBarPopoverView() = default;

QWidget *MenuBarPopoverView::buildHeader()
{
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("header"));
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(8);
    auto *logo = new QLabel(header);
    logo->setObjectName(QStringLiteral("logo"));
    logo->setAccessibleName(text::AppName);
    logo->setFixedSize(20, 20);
    // Rendered at the widget's device pixel ratio so the 20 px logo stays sharp on high-density
    // screens.
    logo->setPixmap(symbols::logo().pixmap(QSize(20, 20), devicePixelRatioF()));
    row->addWidget(logo);
    row->addWidget(theme::label(text::AppName, TextStyle::headline, header));
    row->addStretch();
    m_pill = new StatusPill(header);
    row->addWidget(m_pill);
    return header;
}

QWidget *MenuBarPopoverView::buildSignedOutBlock()
{
    auto *block = new QWidget(this);
    block->setObjectName(QStringLiteral("signedOutBlock"));
    block->setAccessibleName(text::SignInTitle);
    QVBoxLayout *layout = blockLayout(block);
    layout->addWidget(theme::label(text::SignInTitle, TextStyle::headline, block));
    layout->addWidget(theme::secondaryLabel(text::SignInDetail, TextStyle::callout, block));

    m_signInError = new QWidget(block);
    m_signInError->setObjectName(QStringLiteral("signInError"));
    auto *errorRow = new QHBoxLayout(m_signInError);
    errorRow->setContentsMargins(0, 0, 0, 0);
    errorRow->setSpacing(6);
    errorRow->addWidget(new SymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), 13, theme::orange(), m_signInError),
                        0, Qt::AlignTop);
    m_signInErrorText = theme::label(QString(), TextStyle::callout, m_signInError);
    m_signInErrorText->setObjectName(QStringLiteral("signInErrorText"));
    theme::setTextColor(m_signInErrorText, theme::orange());
    errorRow->addWidget(m_signInErrorText, 1);
    layout->addWidget(m_signInError);

    m_signInButton = theme::named(new BusyButton(block), QStringLiteral("signInButton"), text::SignInButton);
    m_signInButton->setIdleLabel(symbols::icon(QStringLiteral("person.crop.circle.badge.checkmark"), Qt::white),
                                 text::SignInButton);
    theme::makeProminent(m_signInButton);
    // The whole title fits the popover's width in the smaller size.
    m_signInButton->setFont(theme::font(TextStyle::subheadline));
    m_signInButton->setIconSize(QSize(14, 14));
    connect(m_signInButton, &QPushButton::clicked, this, &MenuBarPopoverView::signIn);
    layout->addWidget(m_signInButton);
    // The wait panel gets the auth service and the clipboard; it is added to the sign-in block.
    layout->addWidget(new SignInWaitPanel(m_env.auth, &m_env.clipboard, block));
    return block;
}

QWidget *MenuBarPopoverView::buildPermissionsBlock()
{
    auto *block = new QWidget(this);
    block->setObjectName(QStringLiteral("permissionsBlock"));
    block->setAccessibleName(text::AllowPermissions);
    QVBoxLayout *layout = blockLayout(block);
    layout->addWidget(theme::label(text::AllowPermissions, TextStyle::headline, block));
    using Pane = PermissionService::Pane;
    m_screenRow = new PermissionRow(PermissionRow::Style::compact,
                                    {text::ScreenRecording, text::ScreenRecordingDetail, {},
                                     permission_help::need(Pane::screenRecording)},
                                    block);
    m_screenRow->setObjectName(QStringLiteral("screenRecordingRow"));
    m_accessibilityRow = new PermissionRow(PermissionRow::Style::compact,
                                           {text::Accessibility, text::AccessibilityDetail, {},
                                            permission_help::need(Pane::accessibility)},
                                           block);
    m_accessibilityRow->setObjectName(QStringLiteral("accessibilityRow"));
    // This desktop has no system prompt: asking refreshes the flags and opens the settings, or
    // says what to do where there are none.
    connect(m_screenRow, &PermissionRow::allowClicked, this, [this] {
        permission_help::showOutcome(m_screenRow, Pane::screenRecording, m_env.permissions.requestScreenRecording());
    });
    connect(m_accessibilityRow, &PermissionRow::allowClicked, this, [this] {
        permission_help::showOutcome(m_accessibilityRow, Pane::accessibility, m_env.permissions.requestAccessibility());
    });
    layout->addWidget(m_screenRow);
    layout->addWidget(m_accessibilityRow);
    return block;
}

QWidget *MenuBarPopoverView::buildReadyBlock()
{
    auto *block = new QWidget(this);
    block->setObjectName(QStringLiteral("readyBlock"));
    block->setAccessibleName(text::Ready);
    QVBoxLayout *layout = blockLayout(block);
    layout->addWidget(theme::label(text::Ready, TextStyle::headline, block));
    m_account = theme::secondaryLabel(QString(), TextStyle::callout, block);
    m_account->setObjectName(QStringLiteral("accountName"));
    m_account->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(m_account);

    m_pairing = new PairingCodeCard(PairingCodeCard::Style::compact, block);
    m_pairing->setObjectName(QStringLiteral("pairingCodeRow"));
    // The card follows the status service and the defaults by itself; only the copy action is
    // handled here, in copyPairingCode.
    m_pairing->follow(m_env.status, m_env.defaults);
    connect(m_pairing, &PairingCodeCard::copyClicked, this, &MenuBarPopoverView::copyPairingCode);
    layout->addWidget(m_pairing);

    auto *advertiseRow = new QHBoxLayout;
    // The label takes the row's width, so it stays on one line.
    advertiseRow->addWidget(theme::label(text::Advertise, TextStyle::body, block), 1);
    m_advertise = theme::named(new Switch(block), QStringLiteral("advertiseSwitch"), text::Advertise);
    connect(m_advertise, &Switch::turned, this, [this](bool on) {
        // The task is not awaited, so the switch is reset at once to the value stored so far. If
        // the service stores the new value later, advertiseEnabledChanged brings the switch to it
        // through updateReady.
        setOnline(&m_env.status, on);
        // The switch shows what the service stored, whatever it was asked.
        m_advertise->setOn(m_env.status.advertiseEnabled());
    });
    advertiseRow->addWidget(m_advertise);
    layout->addLayout(advertiseRow);

    // Shown only while a client email is known; see updateReady.
    m_connected = new QWidget(block);
    m_connected->setObjectName(QStringLiteral("connectedClient"));
    auto *connectedLayout = new QVBoxLayout(m_connected);
    connectedLayout->setContentsMargins(0, 0, 0, 0);
    connectedLayout->setSpacing(12);
    connectedLayout->addWidget(divider(m_connected));
    auto *connectedRow = new QHBoxLayout;
    connectedRow->setSpacing(6);
    connectedRow->addWidget(new SymbolLabel(QStringLiteral("dot.radiowaves.left.and.right"), 14,
                                            theme::primaryText(), m_connected));
    m_connectedText = theme::label(QString(), TextStyle::callout, m_connected);
    m_connectedText->setObjectName(QStringLiteral("connectedText"));
    connectedRow->addWidget(m_connectedText, 1);
    connectedLayout->addLayout(connectedRow);
    layout->addWidget(m_connected);
    return block;
}

QWidget *MenuBarPopoverView::buildFooter()
{
    auto *footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("footer"));
    auto *row = new QHBoxLayout(footer);
    row->setContentsMargins(12, 10, 12, 10);
    m_more = theme::named(new QToolButton(footer), QStringLiteral("moreMenuButton"), text::More);
    m_more->setIcon(symbols::icon(QStringLiteral("ellipsis.circle"), theme::primaryText()));
    m_more->setIconSize(QSize(16, 16));
    m_more->setToolButtonStyle(Qt::ToolButtonIconOnly);
    m_more->setAutoRaise(true);
    m_more->setFixedWidth(28);
    // The menu opens on press, and the stylesheet hides the drop-down arrow so only the icon
    // shows.
    m_more->setPopupMode(QToolButton::InstantPopup);
    m_more->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    m_footerMenu = new QMenu(m_more);
    m_footerMenu->setObjectName(QStringLiteral("moreMenu"));
    m_checkForUpdates = m_footerMenu->addAction(text::CheckForUpdates);
    m_checkForUpdates->setObjectName(QStringLiteral("checkForUpdatesItem"));
    m_checkForUpdates->setEnabled(m_env.updater.canCheckForUpdates());
    connect(m_checkForUpdates, &QAction::triggered, this, [this] { m_env.updater.checkForUpdates(); });
    QAction *settings = m_footerMenu->addAction(text::Settings);
    settings->setObjectName(QStringLiteral("settingsItem"));
    connect(settings, &QAction::triggered, this, [this] {
        // Either callback may be empty; in that case the item does nothing.
        if (m_env.showSettingsWindow)
            m_env.showSettingsWindow();
    });
    m_footerMenu->addSeparator();
    QAction *quit = m_footerMenu->addAction(text::Quit);
    quit->setObjectName(QStringLiteral("quitItem"));
    connect(quit, &QAction::triggered, this, [this] {
        if (m_env.quit)
            m_env.quit();
    });
    m_more->setMenu(m_footerMenu);
    row->addWidget(m_more);
    row->addStretch();
    return footer;
}

Block MenuBarPopoverView::block() const
{
    // Order matters: a signed-out user sees sign-in even when permissions are also missing. For
    // example, signed in with only Accessibility granted gives Block::permissions.
    if (!m_env.auth.isSignedIn())
        return Block::signedOut;
    if (!m_env.permissions.hasScreenRecording() || !m_env.permissions.hasAccessibility())
        return Block::permissions;
    return Block::ready;
}

void MenuBarPopoverView::updateBlock()
{
    const Block shown = block();
    // The rows take their grant state even while their block is hidden, so they are correct when
    // it appears.
    m_screenRow->setGranted(m_env.permissions.hasScreenRecording());
    m_accessibilityRow->setGranted(m_env.permissions.hasAccessibility());
    m_signedOut->setVisible(shown == Block::signedOut);
    m_permissionsBlock->setVisible(shown == Block::permissions);
    m_ready->setVisible(shown == Block::ready);
    // Called here as well, so the ready block's details are current whenever the visible block
    // changes.
    updateReady();
}

void MenuBarPopoverView::updateSignedOut()
{
    using Kind = AuthService::AuthState::Kind;
    const AuthService::AuthState &state = m_env.auth.state();
    // The error row shows only in the error state; any other state clears its text.
    m_signInError->setVisible(state.kind == Kind::error);
    m_signInErrorText->setText(state.kind == Kind::error ? state.message : QString());
    m_signInErrorText->setAccessibleName(m_signInErrorText->text());
    const bool signingIn = state.kind == Kind::signingIn;
    // While signing in, the button is disabled and shows the waiting label; it re-enables in every
    // other state, error included.
    m_signInButton->setEnabled(!signingIn);
    m_signInButton->setBusy(signingIn, text::WaitingForBrowser);
}

void MenuBarPopoverView::updateReady()
{
    m_account->setText(m_env.auth.accountDisplayName());
    m_account->setAccessibleName(m_account->text());
    m_advertise->setOn(m_env.status.advertiseEnabled());
    const std::optional<QString> &client = m_env.status.connectedClientEmail();
    // The section's visibility depends only on whether the service has a client email.
    m_connected->setVisible(client.has_value());
    // The text is set even while the section is hidden; with no client it reads only the prefix.
    m_connectedText->setText(text::Connected + client.value_or(QString()));
    m_connectedText->setAccessibleName(m_connectedText->text());
}

void MenuBarPopoverView::signIn()
{
    m_env.log.systemLine(text::LogPressed);
    // Not awaited: the sign-in runs on after this returns, and the log is passed as a pointer that
    // the task keeps.
    popoverSignIn(&m_env.auth, &m_env.log);
}

void MenuBarPopoverView::copyPairingCode()
{
    m_env.clipboard.clearContents();
    m_env.clipboard.setText(m_env.status.pairingCode());
    // The source is menu_bar, so this copy can be told apart from copies made elsewhere.
    Analytics::track(QStringLiteral("pairing_code_copied"), {{QStringLiteral("source"), QStringLiteral("menu_bar")}});
}

} // namespace vono::ui
