/*
 * Builds the Account settings tab. It holds a signed-in block with the account name, account id
 * and a sign-out button, a signed-out block with a sign-in button, a launch-at-login checkbox with
 * an error line, and an analytics opt-out checkbox. Every control gets its value only from
 * update(), which reruns on each auth, launch-agent and defaults change the tab listens to. The
 * checkbox handlers write to their service or store, then rely on update() to show the held value,
 * and they ignore the toggles that update() itself causes.
 */
#include "Platform/Defaults/Defaults.h"
#include "Vono_Host/App/Analytics.h"
#include "Vono_Host/App/AuthService.h"
#include "Vono_Host/App/LaunchAgentService.h"
#include "Vono_Host/UI/SettingsTabs.h"
#include "Vono_Host/UI/Theme.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace vono::ui::settings {

namespace {
namespace text {
const QString Account = QStringLiteral("Account");
const QString AccountID = QStringLiteral("Account ID");
const QString NoAccountID = QStringLiteral("-");
const QString SignOut = QStringLiteral("Sign out");
const QString NotSignedIn = QStringLiteral("Not signed in");
const QString SignIn = QStringLiteral("Sign in to Vono Host");
const QString LaunchAtLogin = QStringLiteral("Launch at login");
const QString Privacy = QStringLiteral("Privacy");
const QString ShareAnalytics = QStringLiteral("Share anonymous usage analytics");
const QString AnalyticsCaption = QStringLiteral("Turn this off to disable Vono Host analytics on this computer.");
} // namespace text

// Callers start this coroutine without keeping the task; the QPointer makes it skip the call when
// the service no longer exists.
QCoro::Task<> signOut(QPointer<AuthService> auth)
{
    if (auth)
        co_await auth->signOut();
}

} // namespace

AccountTab::AccountTab(const SettingsView::Environment &env, QWidget *parent)
    : FormTab(QStringLiteral("accountTab"), env.urlOpener, parent), m_env(env)
{
    // Signed in: the account, its id and "Sign out", as form rows of their own.
    m_signedIn = new QWidget(this);
    m_signedIn->setObjectName(QStringLiteral("signedInRows"));
    auto *signedInForm = new QFormLayout(m_signedIn);
    signedInForm->setContentsMargins(0, 0, 0, 0);
    signedInForm->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_account = theme::named(theme::label(QString(), theme::TextStyle::body, m_signedIn), QStringLiteral("accountName"),
                             QString());
    m_account->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    signedInForm->addRow(text::Account, m_account);
    // Gets its text through setFullText() in update(); an empty id shows as "-".
    m_accountID = new ElidedLabel(m_signedIn);
    m_accountID->setObjectName(QStringLiteral("accountID"));
    m_accountID->setFont(theme::font(theme::TextStyle::caption, theme::Weight::regular, true));
    m_accountID->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    signedInForm->addRow(text::AccountID, m_accountID);
    auto *signOutButton = theme::named(new QPushButton(text::SignOut, m_signedIn), QStringLiteral("signOutButton"),
                                       text::SignOut);
    signOutButton->setFlat(true);
    signOutButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The click only starts the sign-out. The switch to the signed-out block comes later, through
    // isSignedInChanged and update().
    connect(signOutButton, &QPushButton::clicked, this, [this] { signOut(&m_env.auth); });
    signedInForm->addRow(QString(), signOutButton);
    addFull(m_signedIn);

    m_signedOut = new QWidget(this);
    m_signedOut->setObjectName(QStringLiteral("signedOutRows"));
    auto *signedOutLayout = new QVBoxLayout(m_signedOut);
    signedOutLayout->setContentsMargins(0, 0, 0, 0);
    signedOutLayout->addWidget(theme::secondaryLabel(text::NotSignedIn, theme::TextStyle::body, m_signedOut));
    auto *signIn = theme::named(new QPushButton(text::SignIn, m_signedOut), QStringLiteral("signInButton"), text::SignIn);
    connect(signIn, &QPushButton::clicked, this, [this] {
        // showOnboarding may be unset, and then the button does nothing.
        if (m_env.showOnboarding)
            m_env.showOnboarding();
    });
    signedOutLayout->addWidget(signIn, 0, Qt::AlignLeft);
    addFull(m_signedOut);

    m_launchAtLogin = theme::named(new QCheckBox(text::LaunchAtLogin, this), QStringLiteral("launchAtLoginToggle"),
                                   text::LaunchAtLogin);
    // toggled, not clicked: the keyboard and an accessibility "Toggle" change the box without a
    // click. The box showing the held value (update()) is no wish.
    connect(m_launchAtLogin, &QCheckBox::toggled, this, [this](bool on) {
        // update() calls setChecked(), which emits toggled. When the box already matches the
        // service this returns, so only a real change reaches setEnabled().
        if (on == m_env.launchAgent.isEnabled())
            return;
        m_env.launchAgent.setEnabled(on);
        update(); // a refused registration springs back
    });
    addFull(m_launchAtLogin);
    // Holds the service's toggleError() text; update() hides it while that text is empty.
    m_launchAtLoginError = theme::label(QString(), theme::TextStyle::caption, this);
    m_launchAtLoginError->setObjectName(QStringLiteral("launchAtLoginError"));
    m_launchAtLoginError->setWordWrap(true);
    theme::setTextColor(m_launchAtLoginError, theme::orange());
    addFull(m_launchAtLoginError);

    addSection(text::Privacy);
    m_analytics = theme::named(new QCheckBox(text::ShareAnalytics, this), QStringLiteral("analyticsToggle"),
                               text::ShareAnalytics);
    connect(m_analytics, &QCheckBox::toggled, this, [this](bool share) {
        // The box shows the inverse of the stored opt-out flag. Example: with opt-out false the
        // box is checked. Unchecking gives share false, which equals the stored false, so the flag
        // becomes true. A setChecked(true) from update() with opt-out false gives share true,
        // which differs, so the handler returns.
        if (share != m_env.defaults.boolean(QString::fromLatin1(SettingsView::AnalyticsOptOutKey)))
            return; // shows what is stored
        m_env.defaults.setBool(QString::fromLatin1(SettingsView::AnalyticsOptOutKey), !share);
        // Updating both the stored flag and the live Analytics state keeps the two in agreement.
        Analytics::setOptedOut(!share);
    });
    addFull(m_analytics);
    addFull(theme::secondaryLabel(text::AnalyticsCaption, theme::TextStyle::caption, this));

    connect(&env.auth, &AuthService::isSignedInChanged, this, &AccountTab::update);
    connect(&env.auth, &AuthService::accountEmailChanged, this, &AccountTab::update);
    connect(&env.auth, &AuthService::harbentAccountIDChanged, this, &AccountTab::update);
    connect(&env.launchAgent, &LaunchAgentService::isEnabledChanged, this, &AccountTab::update);
    connect(&env.launchAgent, &LaunchAgentService::toggleErrorChanged, this, &AccountTab::update);
    // The observation handle is kept in a member. Only the opt-out key triggers update(); other
    // keys are ignored.
    m_observation = env.defaults.observe([this](const QString &key) {
        if (key == QLatin1String(SettingsView::AnalyticsOptOutKey))
            update();
    });
    update();
}

void AccountTab::update()
{
    const bool signedIn = m_env.auth.isSignedIn();
    m_signedIn->setVisible(signedIn);
    m_signedOut->setVisible(!signedIn);
    m_account->setText(m_env.auth.accountDisplayName());
    m_account->setAccessibleName(m_account->text());
    const QString id = m_env.auth.harbentAccountID();
    m_accountID->setFullText(id.isEmpty() ? text::NoAccountID : id);
    m_launchAtLogin->setChecked(m_env.launchAgent.isEnabled());
    const QString why = m_env.launchAgent.toggleError();
    // The displayed text goes through breakablePaths(), while the accessible name keeps the raw
    // message.
    m_launchAtLoginError->setText(theme::breakablePaths(why));
    m_launchAtLoginError->setAccessibleName(why);
    m_launchAtLoginError->setVisible(!why.isEmpty());
    m_analytics->setChecked(!m_env.defaults.boolean(QString::fromLatin1(SettingsView::AnalyticsOptOutKey)));
}

} // namespace vono::ui::settings
