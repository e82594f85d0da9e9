/*
 * Walks a new user through three steps in a stacked widget: browser sign-in, the two system
 * permissions, and a ready page with the pairing code and launch-at-login. The steps sit under a
 * fixed-height header and a three-capsule progress bar. Auth, permission and launch-agent change
 * signals call the update methods, which redraw the widgets from the services and may move to the
 * next step when no initial step was forced. The constructor builds every widget before it
 * connects or runs the first updates, because the updates write to those widgets. A
 * non-spontaneous show picks the step again and refreshes permissions, and Finish hands control
 * back through the completion callback.
 */
#include "Vono_Host/UI/OnboardingView.h"

#include "Platform/Clipboard/Clipboard.h"
#include "Platform/Core/QuitApplication.h"
#include "Platform/Desktop/InstallLocation.h"
#include "Platform/Desktop/Relauncher.h"
#include "Platform/Desktop/UrlOpener.h"
#include "Platform/Log/Log.h"
#include "Vono_Host/App/Analytics.h"
#include "Vono_Host/App/AuthService.h"
#include "Vono_Host/App/LaunchAgentService.h"
#include "Vono_Host/App/PermissionService.h"
#include "Vono_Host/Status/HostStatusService.h"
#include "Vono_Host/UI/ErrorDescription.h"
#include "Vono_Host/UI/PairingCodeCard.h"
#include "Vono_Host/UI/PermissionHelp.h"
#include "Vono_Host/UI/PermissionRow.h"
#include "Vono_Host/UI/SignInWaitPanel.h"
#include "Vono_Host/UI/Symbols.h"
#include "Vono_Host/UI/Theme.h"
#include "Vono_Host/UI/Widgets.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace vono {

namespace {
namespace text {
// User-facing strings and log prefixes, kept together so the builders below only place them.
const QString AppName = QStringLiteral("Vono Host");
const QString Tagline = QStringLiteral("Let a teammate (or just yourself) control this computer from anywhere.");
const QString MoveTitle = QStringLiteral("Move Vono Host to an install folder");
const QString RunningFromTemporary = QStringLiteral("Vono Host is running from a temporary location.");
const QString RunningFromBuild = QStringLiteral("Vono Host is running from a build folder.");
const QString RunningFromReadOnly = QStringLiteral("Vono Host is running from a read-only location.");
const QString MoveDetail =
    QStringLiteral("Move it to an install folder so updates can replace it and it is still there at the next login.");
const QString Reveal = QStringLiteral("Reveal in File Manager");
const QString SignInTitle = QStringLiteral("Sign in to Vono Host with your Harbent Account");
const QString SignInSubtitle =
    QStringLiteral("Your account is the key \u2014 only you (and anyone you authorize) can reach this computer.");
const QString SignedIn = QStringLiteral("Signed in");
const QString SignOut = QStringLiteral("Sign out");
const QString SignInHint = QStringLiteral("Finish sign-in in your browser. Vono Host will continue automatically.");
const QString SignInButton = QStringLiteral("Sign in to Vono Host with your Harbent Account");
const QString OpeningAccount = QStringLiteral("Opening Harbent Account...");
const QString WaitingForBrowser = QStringLiteral("Waiting for browser...");
const QString Continue = QStringLiteral("Continue");
const QString Back = QStringLiteral("Back");
const QString Finish = QStringLiteral("Finish");
const QString PermissionsTitle = QStringLiteral("Allow system permissions");
const QString PermissionsSubtitle = QStringLiteral(
    "Your desktop must allow screen sharing and remote input. Tap Request for each row \u2014 this window stays open "
    "while you visit the desktop's settings.");
const QString ScreenRecording = QStringLiteral("Screen Recording");
const QString ScreenRecordingDetail = QStringLiteral("Captures this computer's display and streams it to authorized clients.");
const QString Accessibility = QStringLiteral("Accessibility");
const QString AccessibilityDetail = QStringLiteral("Forwards mouse and keyboard input from the remote client.");
const QString RelaunchHint = QStringLiteral(
    "If you turned on a toggle in the desktop's settings but it still shows red here, the app may not have noticed "
    "the change yet. Relaunch the app to pick up the new permission.");
const QString Relaunch = QStringLiteral("Relaunch Vono Host");
const QString ReadyTitle = QStringLiteral("You're ready");
const QString ReadySubtitle =
    QStringLiteral("Vono Host lives in your system tray. Here's what your clients need to see this computer.");
const QString LaunchAtLogin = QStringLiteral("Launch Vono Host at login");
const QString LaunchAtLoginDetail = QStringLiteral("So this computer is always reachable, even after a reboot.");
const QString AdvertiseHint =
    QStringLiteral("Flip the 'Advertise this computer' toggle in the system tray popover to start listening for "
                   "sessions.");
// The sign-in source is appended to this prefix, so pressing the onboarding button logs it
// followed by "host_onboarding".
const QString LogPressed = QStringLiteral("[vonohost-auth] beginBrowserSignIn pressed source=");
const QString LogReturned = QStringLiteral("[vonohost-auth] beginSignIn returned without throwing");
const QString LogThrew = QStringLiteral("[vonohost-auth] beginSignIn threw: ");
} // namespace text

using ui::theme::TextStyle;
using ui::theme::Weight;
namespace theme = ui::theme;

// Why the install-location card shows, by where the executable is.
QString runningFrom(const QString &executablePath)
{
    // Only a build tree and a read-only location have their own wording. Every other result,
    // temporary included, falls through to the temporary-location text after the switch.
    switch (platform::installLocationOf(executablePath)) {
    case platform::InstallLocation::buildTree:
        return text::RunningFromBuild;
    case platform::InstallLocation::readOnly:
        return text::RunningFromReadOnly;
    case platform::InstallLocation::temporary:
    case platform::InstallLocation::permanent: // the service saw it otherwise
        break;
    }
    return text::RunningFromTemporary;
}

// Fire-and-forget sign-out for the header's button. The QPointer turns into null if the service is
// destroyed, so a sign-out requested after teardown does nothing instead of touching a dead
// object.
QCoro::Task<> signOut(QPointer<AuthService> auth)
{
    if (auth)
        co_await auth->signOut();
}

QVBoxLayout *column(QWidget *widget, int spacing)
{
    // Zero margins so nested columns line up with their parent's padding. Callers that want
    // padding set it afterwards, as the content column does with 28.
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QPushButton *largeButton(const QString &label, const QString &objectName, bool prominent, QWidget *parent)
{
    auto *button = theme::named(new QPushButton(label, parent), objectName, label);
    // A prominent button takes its look from the theme. A plain one gets body text and a 30-pixel
    // minimum height so it matches the prominent one beside it in a button row.
    if (prominent) {
        theme::makeProminent(button, true);
    } else {
        button->setFont(theme::font(TextStyle::body));
        button->setMinimumHeight(30);
    }
    return button;
}

QPushButton *smallButton(const QString &label, const QString &objectName, QWidget *parent)
{
    // Caption-sized buttons for the secondary actions inside cards and rows (reveal, sign out,
    // relaunch).
    auto *button = theme::named(new QPushButton(label, parent), objectName, label);
    button->setFont(theme::font(TextStyle::caption));
    return button;
}

} // namespace

std::optional<OnboardingView::Step> OnboardingView::stepFromRawValue(int raw)
{
    // Turns a stored or passed-in number back into a step. Anything outside 0–2 gives nullopt, so
    // the caller falls back to its default path instead of getting an out-of-range step.
    switch (raw) {
    case 0:
        return Step::signIn;
    case 1:
        return Step::permissions;
    case 2:
        return Step::ready;
    default:
        return std::nullopt;
    }
}

QString OnboardingView::stepName(Step step)
{
    // Stable names for analytics. These are the values sent as "step" with onboarding_page_viewed.
    switch (step) {
    case Step::signIn:
        return QStringLiteral("signIn");
    case Step::permissions:
        return QStringLiteral("permissions");
    case Step::ready:
        return QStringLiteral("ready");
    }
    return {};
}

OnboardingView::OnboardingView(std::function<void()> onComplete, std::optional<Step> initialStep,
                               Services services, QWidget *parent)
    : QWidget(parent), m_onComplete(std::move(onComplete)), m_initialStep(initialStep),
      m_step(initialStep.value_or(Step::signIn)), m_services(std::move(services))
{
    // The four services the view reads in its builders and updates must be present. Clipboard,
    // defaults, log and URL opener are optional and are checked before each use.
    Q_ASSERT(m_services.auth && m_services.permissions && m_services.hostStatus && m_services.launchAgent);
    // Missing process hooks get real implementations here, so relaunch() can call startDetached
    // and terminate without checking them.
    if (!m_services.startDetached)
        m_services.startDetached = [](const QString &program, const QStringList &arguments) {
            return QProcess::startDetached(program, arguments);
        };
    if (!m_services.terminate)
        m_services.terminate = [] { platform::quitApplication(); };
    // An empty path means the running executable. Both the install-location wording and relaunch
    // use this path.
    if (m_services.executablePath.isEmpty())
        m_services.executablePath = QCoreApplication::applicationFilePath();

    setObjectName(QStringLiteral("onboardingView"));
    setAccessibleName(text::AppName);
    theme::applyDark(this);
    setAutoFillBackground(false);
    // Records the starting value so the permission handler can tell a rise to "both granted" from
    // a repeated signal while both were already on.
    m_bothGranted = bothPermissionsGranted();

    auto *stack = column(this, 0);
    stack->addWidget(buildHeader());
    stack->addWidget(ui::divider(this, 0.12 * 0.3));
    stack->addWidget(buildProgressBar());
    auto *content = new QWidget(this);
    content->setObjectName(QStringLiteral("content"));
    auto *contentLayout = column(content, 0);
    contentLayout->setContentsMargins(28, 28, 28, 28);
    // setStep uses int(step) as the page index, so pages must be added in the enum's order:
    // sign-in, permissions, ready.
    m_steps = new QStackedWidget(content);
    m_steps->addWidget(buildSignInStep());
    m_steps->addWidget(buildPermissionsStep());
    m_steps->addWidget(buildReadyStep());
    contentLayout->addWidget(m_steps);
    stack->addWidget(content, 1);

    AuthService &auth = *m_services.auth;
    PermissionService &permissions = *m_services.permissions;
    // Every auth change redraws the sign-in page. Only the signed-in change below may also advance
    // the step.
    connect(&auth, &AuthService::stateChanged, this, &OnboardingView::updateSignIn);
    connect(&auth, &AuthService::accountEmailChanged, this, &OnboardingView::updateSignIn);
    connect(&auth, &AuthService::harbentAccountIDChanged, this, &OnboardingView::updateSignIn);
    connect(&auth, &AuthService::isSignedInChanged, this, [this](bool signedIn) {
        updateSignIn();
        // Auto-advance happens only on the sign-in page and only when no initial step was forced.
        // Signing in while the user is already on a later page does not pull them back.
        if (!m_initialStep && signedIn && m_step == Step::signIn)
            setStep(Step::permissions);
    });
    const auto permissionsChanged = [this] {
        updatePermissions();
        const bool both = bothPermissionsGranted();
        // Advances only on a transition from not-both to both. For example, screen recording
        // granted while accessibility is still off leaves the step alone, and the later
        // accessibility grant moves to ready.
        const bool rose = both && !m_bothGranted;
        m_bothGranted = both;
        if (!m_initialStep && rose && m_step == Step::permissions)
            setStep(Step::ready);
    };
    connect(&permissions, &PermissionService::hasScreenRecordingChanged, this, permissionsChanged);
    connect(&permissions, &PermissionService::hasAccessibilityChanged, this, permissionsChanged);
    // The launch-agent signals keep the ready page's switch and error text in line with what the
    // login item really is.
    connect(m_services.launchAgent, &LaunchAgentService::isEnabledChanged, this, &OnboardingView::updateReady);
    connect(m_services.launchAgent, &LaunchAgentService::toggleErrorChanged, this, &OnboardingView::updateReady);

    // The first pass fills every page before setStep shows one, so no page flashes default
    // contents.
    updateSignIn();
    updatePermissions();
    updateReady();
    setStep(m_step);
}

OnboardingView::~OnboardingView() = default;

QWidget *OnboardingView::buildHeader()
{
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("header"));
    // The header keeps its height; the step content below gives way on a short window.
    header->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto *layout = column(header, 6);
    layout->setContentsMargins(0, 24, 0, 14);
    auto *logo = theme::named(new QLabel(header), QStringLiteral("logo"), text::AppName);
    logo->setFixedSize(64, 64);
    logo->setPixmap(ui::symbols::logo().pixmap(QSize(64, 64), devicePixelRatioF()));
    layout->addWidget(logo, 0, Qt::AlignHCenter);
    QLabel *title = theme::label(text::AppName, TextStyle::title, header, Weight::bold);
    title->setAlignment(Qt::AlignHCenter);
    layout->addWidget(title, 0, Qt::AlignHCenter);
    QLabel *tagline = theme::secondaryLabel(text::Tagline, TextStyle::callout, header);
    tagline->setAlignment(Qt::AlignHCenter);
    tagline->setFixedWidth(420);
    // Wrapped at 420 it may take two lines: the fixed-height header makes room for them.
    tagline->setMinimumHeight(tagline->heightForWidth(420));
    layout->addWidget(tagline, 0, Qt::AlignHCenter);

    // Decided once at construction. The card is not added or removed later if the install location
    // changes while the view is open.
    if (m_services.permissions->isOutsidePermanentInstall()) {
        auto *card = new ui::RoundedPanel(QColor(255, 159, 10, qRound(255 * 0.12)), 12, header);
        card->setObjectName(QStringLiteral("installLocationWarning"));
        card->setStroke(QColor(255, 159, 10, qRound(255 * 0.35)), 1);
        card->setMaximumWidth(460);
        auto *row = new QHBoxLayout(card);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(12);
        row->setAlignment(Qt::AlignTop);
        auto *symbolBox = new QVBoxLayout;
        symbolBox->setContentsMargins(0, 2, 0, 0);
        symbolBox->addWidget(new ui::SymbolLabel(QStringLiteral("externaldrive.badge.exclamationmark"), 18,
                                                 theme::orange(), card));
        symbolBox->addStretch();
        row->addLayout(symbolBox);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(6);
        texts->addWidget(theme::label(text::MoveTitle, TextStyle::subheadline, card, Weight::bold));
        // Joins the reason (temporary, build folder or read-only) with the shared advice, so one
        // label carries both.
        QLabel *detail = theme::secondaryLabel(runningFrom(m_services.executablePath) + u' ' + text::MoveDetail,
                                               TextStyle::caption, card);
        // The column's width is known (the card's less its padding, symbol and spacing): give the
        // wrapped text the height it needs there.
        detail->setMinimumHeight(detail->heightForWidth(460 - 2 * 12 - 18 - 12));
        texts->addWidget(detail);
        QPushButton *reveal = smallButton(text::Reveal, QStringLiteral("revealButton"), card);
        connect(reveal, &QPushButton::clicked, this, &OnboardingView::revealInFileManager);
        texts->addWidget(reveal, 0, Qt::AlignLeft);
        row->addLayout(texts, 1);
        auto *wrapper = new QVBoxLayout;
        wrapper->setContentsMargins(0, 8, 0, 0);
        wrapper->addWidget(card);
        layout->addLayout(wrapper);
        layout->setAlignment(wrapper, Qt::AlignHCenter);
        m_installCard = card;
    }
    return header;
}

QWidget *OnboardingView::buildProgressBar()
{
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("progressBar"));
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(28, 10, 28, 10);
    row->setSpacing(8);
    // Three equal-stretch capsules, one per step. setStep fills those up to and including the
    // current one.
    for (int i = 0; i < 3; ++i) {
        auto *capsule = new ui::RoundedPanel(theme::white(0.15), 2, bar);
        capsule->setObjectName(QStringLiteral("progressStep%1").arg(i));
        capsule->setCapsule(true);
        capsule->setFixedHeight(4);
        row->addWidget(capsule, 1);
        m_capsules.append(capsule);
    }
    return bar;
}

// Title and subtitle pair shared by all three pages, with 4 pixels between them.
QWidget *OnboardingView::stepHeader(const QString &title, const QString &subtitle, QWidget *parent)
{
    auto *header = new QWidget(parent);
    auto *layout = column(header, 4);
    layout->addWidget(theme::label(title, TextStyle::title2, header, Weight::bold));
    layout->addWidget(theme::secondaryLabel(subtitle, TextStyle::callout, header));
    return header;
}

QWidget *OnboardingView::buildSignInStep()
{
    auto *step = new QWidget(this);
    step->setObjectName(QStringLiteral("signInStep"));
    auto *layout = column(step, 16);
    layout->addWidget(stepHeader(text::SignInTitle, text::SignInSubtitle, step));

    // Shown only when signed in. updateSignIn swaps it with m_signInParts, so exactly one of the
    // two is visible.
    auto *row = new ui::RoundedPanel(theme::white(0.06), 10, step);
    row->setObjectName(QStringLiteral("signedInRow"));
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(12, 12, 12, 12);
    rowLayout->setSpacing(12);
    rowLayout->addWidget(new ui::SymbolLabel(QStringLiteral("checkmark.seal.fill"), 28, theme::green(), row));
    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    names->addWidget(theme::label(text::SignedIn, TextStyle::subheadline, row, Weight::bold));
    m_signedInName = theme::secondaryLabel(QString(), TextStyle::callout, row);
    m_signedInName->setObjectName(QStringLiteral("accountName"));
    names->addWidget(m_signedInName);
    rowLayout->addLayout(names, 1);
    QPushButton *signOutButton = smallButton(text::SignOut, QStringLiteral("signOutButton"), row);
    // Goes straight to the service. The signed-out state comes back through isSignedInChanged,
    // which shows the sign-in parts again.
    connect(signOutButton, &QPushButton::clicked, this, [this] { signOut(m_services.auth); });
    rowLayout->addWidget(signOutButton);
    m_signedInRow = row;
    layout->addWidget(row);

    m_signInParts = new QWidget(step);
    auto *parts = column(m_signInParts, 16);
    parts->addWidget(theme::secondaryLabel(text::SignInHint, TextStyle::callout, m_signInParts));
    // Hidden unless the auth state is an error. updateSignIn fills the text from the state's
    // message.
    m_signInError = new QWidget(m_signInParts);
    m_signInError->setObjectName(QStringLiteral("signInError"));
    auto *errorRow = new QHBoxLayout(m_signInError);
    errorRow->setContentsMargins(0, 4, 0, 0);
    errorRow->setSpacing(6);
    errorRow->addWidget(new ui::SymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), 13, theme::orange(),
                                            m_signInError),
                        0, Qt::AlignTop);
    m_signInErrorText = theme::label(QString(), TextStyle::callout, m_signInError);
    m_signInErrorText->setObjectName(QStringLiteral("signInErrorText"));
    theme::setTextColor(m_signInErrorText, theme::orange());
    errorRow->addWidget(m_signInErrorText, 1);
    parts->addWidget(m_signInError);
    m_signInButton = theme::named(new ui::BusyButton(m_signInParts), QStringLiteral("signInButton"), text::SignInButton);
    m_signInButton->setIdleLabel(ui::symbols::icon(QStringLiteral("person.crop.circle.badge.checkmark"), Qt::white),
                                 text::SignInButton);
    theme::makeProminent(m_signInButton, true);
    // The source string is logged and sent with auth_failed, so it tells this button apart from
    // other sign-in entry points.
    connect(m_signInButton, &QPushButton::clicked, this,
            [this] { beginBrowserSignIn(QStringLiteral("host_onboarding")); });
    parts->addWidget(m_signInButton);
    // The wait panel gets the auth service and the optional clipboard, and is given its own place
    // in the sign-in column.
    parts->addWidget(new ui::SignInWaitPanel(*m_services.auth, m_services.clipboard, m_signInParts));
    layout->addWidget(m_signInParts);

    layout->addStretch();
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    // Stays disabled until updateSignIn sees a signed-in account.
    m_signInContinue = largeButton(text::Continue, QStringLiteral("continueButton"), true, step);
    connect(m_signInContinue, &QPushButton::clicked, this, [this] { setStep(Step::permissions); });
    buttons->addWidget(m_signInContinue);
    layout->addLayout(buttons);
    return step;
}

QWidget *OnboardingView::buildPermissionsStep()
{
    auto *step = new QWidget(this);
    step->setObjectName(QStringLiteral("permissionsStep"));
    auto *layout = column(step, 16);
    layout->addWidget(stepHeader(text::PermissionsTitle, text::PermissionsSubtitle, step));

    auto *rows = new QVBoxLayout;
    rows->setSpacing(10);
    namespace help = ui::permission_help;
    using Pane = PermissionService::Pane;
    // Both rows use card style. Each gets its pane's help text from permission_help.need, which
    // the rows pass on to the permission helpers.
    m_screenRow = new ui::PermissionRow(ui::PermissionRow::Style::card,
                                        {text::ScreenRecording, text::ScreenRecordingDetail,
                                         QStringLiteral("rectangle.inset.filled.on.rectangle"),
                                         help::need(Pane::screenRecording)},
                                        step);
    m_screenRow->setObjectName(QStringLiteral("screenRecordingRow"));
    m_accessibilityRow = new ui::PermissionRow(ui::PermissionRow::Style::card,
                                               {text::Accessibility, text::AccessibilityDetail,
                                                QStringLiteral("hand.tap.fill"), help::need(Pane::accessibility)},
                                               step);
    m_accessibilityRow->setObjectName(QStringLiteral("accessibilityRow"));
    PermissionService *permissions = m_services.permissions;
    // No system prompt on this desktop: the service refreshes the flags and opens the settings,
    // or the row says what to do where there are none.
    connect(m_screenRow, &ui::PermissionRow::triggerPromptChosen, this, [this, permissions] {
        // The request's result goes to showOutcome, which reports it on this row. The grant itself
        // reaches the view through the service's change signals.
        help::showOutcome(m_screenRow, Pane::screenRecording, permissions->requestScreenRecording());
    });
    // The settings button goes through permission_help with this row's pane, so the helper can
    // report back on the same row.
    connect(m_screenRow, &ui::PermissionRow::openSettingsChosen, this,
            [this, permissions] { help::openSettings(*permissions, Pane::screenRecording, m_screenRow); });
    connect(m_accessibilityRow, &ui::PermissionRow::triggerPromptChosen, this, [this, permissions] {
        help::showOutcome(m_accessibilityRow, Pane::accessibility, permissions->requestAccessibility());
    });
    connect(m_accessibilityRow, &ui::PermissionRow::openSettingsChosen, this,
            [this, permissions] { help::openSettings(*permissions, Pane::accessibility, m_accessibilityRow); });
    rows->addWidget(m_screenRow);
    rows->addWidget(m_accessibilityRow);
    layout->addLayout(rows);

    auto *relaunchRow = new QHBoxLayout;
    relaunchRow->setContentsMargins(0, 4, 0, 0);
    relaunchRow->setSpacing(10);
    relaunchRow->addWidget(theme::secondaryLabel(text::RelaunchHint, TextStyle::caption, step), 1);
    relaunchRow->addSpacing(8);
    QPushButton *relaunchButton = smallButton(text::Relaunch, QStringLiteral("relaunchButton"), step);
    // Relaunch starts a fresh process and exits this one. This is the way out when a permission
    // was granted but the flags have not changed.
    connect(relaunchButton, &QPushButton::clicked, this, &OnboardingView::relaunch);
    relaunchRow->addWidget(relaunchButton, 0, Qt::AlignVCenter);
    layout->addLayout(relaunchRow);

    layout->addStretch();
    auto *buttons = new QHBoxLayout;
    QPushButton *back = largeButton(text::Back, QStringLiteral("backButton"), false, step);
    // Back navigation is always allowed. Only the forward buttons are gated on sign-in and
    // permissions.
    connect(back, &QPushButton::clicked, this, [this] { setStep(Step::signIn); });
    buttons->addWidget(back);
    buttons->addStretch();
    // Enabled by updatePermissions only while both permissions are granted.
    m_permissionsContinue = largeButton(text::Continue, QStringLiteral("continueButton"), true, step);
    connect(m_permissionsContinue, &QPushButton::clicked, this, [this] { setStep(Step::ready); });
    buttons->addWidget(m_permissionsContinue);
    layout->addLayout(buttons);
    return step;
}

QWidget *OnboardingView::buildReadyStep()
{
    auto *step = new QWidget(this);
    step->setObjectName(QStringLiteral("readyStep"));
    auto *layout = column(step, 16);
    layout->addWidget(stepHeader(text::ReadyTitle, text::ReadySubtitle, step));

    m_pairing = new ui::PairingCodeCard(ui::PairingCodeCard::Style::card, step);
    m_pairing->setObjectName(QStringLiteral("pairingCodeCard"));
    // With defaults the card follows the host status and updates itself. Without them it shows the
    // code read once here and does not change afterwards.
    if (m_services.defaults)
        m_pairing->follow(*m_services.hostStatus, *m_services.defaults);
    else
        m_pairing->setCode(m_services.hostStatus->pairingCode());
    // Copying goes through the view so it can write the clipboard and send the analytics event.
    connect(m_pairing, &ui::PairingCodeCard::copyClicked, this, &OnboardingView::copyPairingCode);
    layout->addWidget(m_pairing);

    auto *card = new ui::RoundedPanel(theme::white(0.06), 10, step);
    card->setObjectName(QStringLiteral("launchAtLoginCard"));
    auto *cardRow = new QHBoxLayout(card);
    cardRow->setContentsMargins(12, 12, 12, 12);
    auto *labels = new QVBoxLayout;
    labels->setSpacing(2);
    labels->addWidget(theme::label(text::LaunchAtLogin, TextStyle::subheadline, card, Weight::bold));
    labels->addWidget(theme::secondaryLabel(text::LaunchAtLoginDetail, TextStyle::caption, card));
    // Why the switch did not switch, where the person just pressed it.
    m_launchAtLoginError = theme::label(QString(), TextStyle::caption, card);
    m_launchAtLoginError->setObjectName(QStringLiteral("launchAtLoginError"));
    theme::setTextColor(m_launchAtLoginError, theme::orange());
    labels->addWidget(m_launchAtLoginError);
    cardRow->addLayout(labels, 1);
    m_launchAtLogin = theme::named(new ui::Switch(card), QStringLiteral("launchAtLoginSwitch"), text::LaunchAtLogin);
    connect(m_launchAtLogin, &ui::Switch::turned, this, [this](bool on) {
        // After the request the switch is set back from the service. If registering failed, the
        // switch flips back and the error text explains why.
        m_services.launchAgent->setEnabled(on);
        // Whatever the login item really became, also when registering failed.
        updateReady();
    });
    cardRow->addWidget(m_launchAtLogin);
    layout->addWidget(card);

    layout->addWidget(theme::secondaryLabel(text::AdvertiseHint, TextStyle::callout, step));
    layout->addStretch();
    auto *buttons = new QHBoxLayout;
    QPushButton *back = largeButton(text::Back, QStringLiteral("backButton"), false, step);
    connect(back, &QPushButton::clicked, this, [this] { setStep(Step::permissions); });
    buttons->addWidget(back);
    buttons->addStretch();
    // Finish is never disabled. Leaving launch-at-login off does not block completion.
    QPushButton *finishButton = largeButton(text::Finish, QStringLiteral("finishButton"), true, step);
    connect(finishButton, &QPushButton::clicked, this, &OnboardingView::finish);
    buttons->addWidget(finishButton);
    layout->addLayout(buttons);
    return step;
}

void OnboardingView::setStep(Step step)
{
    m_step = step;
    // Fills every capsule up to the current one. For example, permissions (index 1) colours
    // capsules 0 and 1 with the accent and leaves capsule 2 at 15% white.
    m_steps->setCurrentIndex(int(step));
    for (int i = 0; i < m_capsules.size(); ++i)
        m_capsules[i]->setFill(i <= int(step) ? theme::accent() : theme::white(0.15));
}

void OnboardingView::showEvent(QShowEvent *event)
{
    // The base handler runs first. The step is only chosen again when the program itself shows the
    // view.
    QWidget::showEvent(event);
    // The window coming back from the desktop (un-minimised) is not a new appearance.
    if (!event->spontaneous())
        appear();
}

void OnboardingView::appear()
{
    // A forced initial step always wins. Otherwise a signed-in user skips ahead, to ready when
    // both permissions are granted and to permissions when not, and a signed-out user stays on the
    // current step.
    if (m_initialStep) {
        setStep(*m_initialStep);
    } else if (m_services.auth->isSignedIn()) {
        setStep(bothPermissionsGranted() ? Step::ready : Step::permissions);
    }
    // Asks the service to read the permission flags again. Any change comes back through the
    // change signals and the permissions handler.
    m_services.permissions->refresh();
    // Tracked on each non-spontaneous show, with the step name after the jump above.
    Analytics::track(QStringLiteral("onboarding_page_viewed"), {{QStringLiteral("step"), stepName(m_step)}});
}

void OnboardingView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Vertical gradient from a deep purple at the top to near-black at the bottom over the full
    // height. Auto-fill is off in the constructor, so this painting is the whole background.
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, QColor::fromRgbF(0.18f, 0.06f, 0.40f));
    gradient.setColorAt(1, QColor::fromRgbF(0.06f, 0.04f, 0.12f));
    painter.fillRect(rect(), gradient);
}

void OnboardingView::updateSignIn()
{
    using Kind = AuthService::AuthState::Kind;
    const AuthService &auth = *m_services.auth;
    const bool signedIn = auth.isSignedIn();
    // Signed-in row and sign-in controls are mutually exclusive.
    m_signedInRow->setVisible(signedIn);
    m_signInParts->setVisible(!signedIn);
    m_signedInName->setText(auth.accountDisplayName());
    m_signedInName->setAccessibleName(m_signedInName->text());
    const AuthService::AuthState &state = auth.state();
    m_signInError->setVisible(state.kind == Kind::error);
    m_signInErrorText->setText(state.kind == Kind::error ? state.message : QString());
    m_signInErrorText->setAccessibleName(m_signInErrorText->text());
    // Busy covers two phases. While the local flag is set (before beginSignIn finishes) the label
    // reads "Opening Harbent Account...". If the service is still in signingIn after that, it
    // reads "Waiting for browser...".
    const bool busy = m_isSigningIn || state.kind == Kind::signingIn;
    m_signInButton->setEnabled(!busy);
    m_signInButton->setBusy(busy, m_isSigningIn ? text::OpeningAccount : text::WaitingForBrowser);
    m_signInContinue->setEnabled(signedIn);
}

void OnboardingView::updatePermissions()
{
    m_screenRow->setGranted(m_services.permissions->hasScreenRecording());
    m_accessibilityRow->setGranted(m_services.permissions->hasAccessibility());
    // Continue follows the same check that drives auto-advance, so the user cannot go on with one
    // permission missing.
    m_permissionsContinue->setEnabled(bothPermissionsGranted());
}

void OnboardingView::updateReady()
{
    // The switch shows the service's state, not what the user last pressed.
    m_launchAtLogin->setOn(m_services.launchAgent->isEnabled());
    const QString why = m_services.launchAgent->toggleError();
    // The visible text lets long paths wrap, while the accessible name keeps the raw message.
    m_launchAtLoginError->setText(theme::breakablePaths(why));
    m_launchAtLoginError->setAccessibleName(why);
    m_launchAtLoginError->setVisible(!why.isEmpty());
}

bool OnboardingView::bothPermissionsGranted() const
{
    // Both flags come from the service on each call, so the answer is current and never cached.
    return m_services.permissions->hasAccessibility() && m_services.permissions->hasScreenRecording();
}

void OnboardingView::beginBrowserSignIn(const QString &source)
{
    if (m_services.log)
        m_services.log->systemLine(text::LogPressed + source);
    // Set before the coroutine starts so the button turns busy at once, even if beginSignIn
    // suspends.
    m_isSigningIn = true;
    updateSignIn();
    // Takes everything as parameters, which the coroutine frame keeps as copies, so it does not
    // rely on this method's frame after the first suspension. The QPointers turn into null if the
    // view or the service is destroyed meanwhile.
    [](QPointer<OnboardingView> self, QPointer<AuthService> auth, platform::Log *log, QString from) -> QCoro::Task<> {
        QString full;
        QString localized;
        bool threw = false;
        try {
            co_await auth->beginSignIn(from);
        } catch (const std::exception &error) {
            threw = true;
            // The full description goes only to the log, and the localized one is what the user
            // and analytics see.
            full = ui::fullDescription(error);
            localized = ui::localizedDescription(error);
        }
        if (!threw) {
            if (log)
                log->systemLine(text::LogReturned);
        } else {
            if (log)
                log->systemLine(text::LogThrew + full);
            // The error state reaches the sign-in page through stateChanged, which shows the
            // message in the orange error row.
            if (auth)
                auth->setState(AuthService::AuthState::error(localized));
            Analytics::track(QStringLiteral("auth_failed"),
                             {{QStringLiteral("source"), from}, {QStringLiteral("error"), localized}});
        }
        // Always clears the busy flag at the end, success or failure, unless the view is already
        // gone.
        if (self) {
            self->m_isSigningIn = false;
            self->updateSignIn();
        }
    }(this, m_services.auth, m_services.log, source);
}

void OnboardingView::copyPairingCode()
{
    if (m_services.clipboard) {
        // The clipboard is emptied before the new code is written. The analytics event below is
        // sent even when no clipboard was supplied.
        m_services.clipboard->clearContents();
        m_services.clipboard->setText(m_services.hostStatus->pairingCode());
    }
    Analytics::track(QStringLiteral("pairing_code_copied"), {{QStringLiteral("source"), QStringLiteral("onboarding")}});
}

void OnboardingView::revealInFileManager()
{
    // The folder holding the executable, opened in the file manager.
    if (m_services.urlOpener)
        m_services.urlOpener->open(QUrl::fromLocalFile(QFileInfo(m_services.executablePath).absolutePath()));
}

void OnboardingView::relaunch()
{
    // Our own executable stands where the other platform would open its bundle again.
    const platform::RelaunchCommand command =
        platform::relaunchCommand(QCoreApplication::applicationPid(), RelaunchSettle, m_services.executablePath);
    // Quits only if the replacement process started. If it did not start, this instance keeps
    // running so the user is not left with no app.
    if (m_services.startDetached(command.program, command.arguments))
        m_services.terminate();
}

void OnboardingView::finish()
{
    // Tracked before the callback, which may close or destroy the view. The view itself neither
    // hides nor changes step here.
    Analytics::track(QStringLiteral("onboarding_completed"));
    if (m_onComplete)
        m_onComplete();
}

} // namespace vono
