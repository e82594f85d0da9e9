// The sign-in's waiting state as a person meets it, over the real browser flow with a browser that
// cannot be opened and virtual time: Cancel, the address to open by hand with its Copy button,
// and the time limit.
#include "UiTestSupport.h"

#include "Platform/Clipboard/FakeClipboard.h"
#include "Platform/OAuth/BrowserWebAuthenticationSession.h"
#include "Platform/OAuth/FakeBrowserLauncher.h"
#include "Vono_Host/UI/SignInWaitPanel.h"

#include <QLineEdit>

using namespace ui_test;

namespace {

const QUrl Page(QStringLiteral("https://auth.example.test/authorize?client_id=vono&state=s1"));

// The browser half of a sign-in over the session, as the OAuth client drives it.
class SessionDriver final : public harbent::OAuthDriver {
public:
    explicit SessionDriver(platform::BrowserWebAuthenticationSession &session) : m_session(session) {}

    QCoro::Task<harbent::OAuthAuthorizationResult> authorize(QPointer<QObject> anchor) override
    {
        const auto redirect = co_await m_session.start(Page, QUrl(QStringLiteral("vevezidu://auth/callback")), anchor);
        if (!redirect && redirect.error().code == platform::web_auth_error::CanceledLogin)
            throw harbent::HarbentError::authorizationCancelled();
        if (!redirect)
            throw harbent::HarbentError::authorizationFailed(redirect.error().description);
        co_return harbent::OAuthAuthorizationResult{QStringLiteral("code"), QStringLiteral("verifier"), QStringLiteral("s1")};
    }

private:
    platform::BrowserWebAuthenticationSession &m_session;
};

QCoro::Task<> beginSignIn(vono::AuthService &auth)
{
    try {
        co_await auth.beginSignIn(QStringLiteral("test"));
    } catch (...) {
        // Shown through the service's state.
    }
}

struct PanelFixture : auth_test::AuthFixture {
    PanelFixture()
    {
        launcher->failure = platform::Error{QString::fromLatin1(platform::BrowserLauncherErrorDomain),
                                            platform::browser_launcher_error::Failed,
                                            QStringLiteral("xdg-open exited with status 3")};
        bridge = std::make_unique<vono::HarbentAccountBridge>(vono::HarbentAccountBridge::Dependencies{
            net, keychain, clock, random,
            [this](const harbent::HarbentConfig &) { return std::make_shared<SessionDriver>(session); }, {}});
        auth = std::make_unique<vono::AuthService>(vono::AuthService::Dependencies{
            defaults, keychain, log, [this] { return QPointer<QObject>(&anchor); }, &session});
        auth->attach(bridge.get());
        platform::FakeClock::flush();
        // In a window, as the views hold it: the panel shows and hides itself inside.
        panel = new vono::ui::SignInWaitPanel(*auth, &clipboard, &host);
        host.show();
    }
    ~PanelFixture() { session.cancel(); }

    QObject anchor;

    void settle()
    {
        for (int i = 0; i < 4; ++i)
            QCoreApplication::processEvents();
    }

    std::shared_ptr<platform::FakeBrowserLauncher> launcher = std::make_shared<platform::FakeBrowserLauncher>();
    platform::BrowserWebAuthenticationSession session{launcher, clock};
    platform::FakeClipboard clipboard;
    QWidget host;
    vono::ui::SignInWaitPanel *panel = nullptr;
};

} // namespace

TEST(SignInWaitPanel, ABrowserThatCannotOpenShowsTheAddressAndCancelEndsTheWait)
{
    PanelFixture f;
    EXPECT_FALSE(f.panel->isVisible()) << "nothing to wait for yet";

    beginSignIn(*f.auth);
    f.settle();
    ASSERT_EQ(f.auth->state().kind, vono::AuthService::AuthState::Kind::signingIn);
    EXPECT_TRUE(f.panel->isVisible());
    EXPECT_TRUE(shows(f.panel, QStringLiteral("Could not open the browser: xdg-open exited with status 3")));
    auto *address = named<QLineEdit>(f.panel, "signInAddress");
    ASSERT_NE(address, nullptr);
    EXPECT_TRUE(address->isVisibleTo(f.panel));
    EXPECT_EQ(QUrl(address->text()), Page);
    f.panel->adjustSize(); // laid out as in a window, before a person clicks
    f.settle();
    click(find<QPushButton>(f.panel, QStringLiteral("Copy sign-in address")));
    EXPECT_EQ(f.clipboard.text(), address->text());

    click(find<QPushButton>(f.panel, QStringLiteral("Cancel sign-in")));
    f.settle();
    EXPECT_EQ(f.auth->state(), vono::AuthService::AuthState::signedOut());
    EXPECT_FALSE(f.panel->isVisible());
}

TEST(SignInWaitPanel, NoAnswerForAWhileShowsWhatToTryAndTheTimeLimitEndsTheWait)
{
    PanelFixture f;
    f.launcher->failure.reset(); // the browser opened, and nobody came back
    beginSignIn(*f.auth);
    f.settle();
    ASSERT_TRUE(f.panel->isVisible());
    EXPECT_FALSE(named(f.panel, "signInByHand")->isVisibleTo(f.panel));
    EXPECT_TRUE(shows(f.panel, QStringLiteral("Cancel sign-in")));

    // A while without an answer: what to try shows, and the wait goes on.
    f.clock.advance(platform::BrowserWebAuthenticationSession::NoAnswerHintDelay);
    f.settle();
    EXPECT_TRUE(named(f.panel, "signInByHand")->isVisibleTo(f.panel));
    EXPECT_TRUE(shows(f.panel, QStringLiteral("Nothing has come back from the browser yet.")));
    EXPECT_EQ(QUrl(named<QLineEdit>(f.panel, "signInAddress")->text()), Page);
    EXPECT_EQ(f.auth->state().kind, vono::AuthService::AuthState::Kind::signingIn);

    f.clock.advance(platform::BrowserWebAuthenticationSession::DefaultTimeLimit
                    - platform::BrowserWebAuthenticationSession::NoAnswerHintDelay);
    f.settle();
    platform::FakeClock::flush();
    EXPECT_EQ(f.auth->state(), vono::AuthService::AuthState::error(QStringLiteral(
                                   "Sign-in failed: The sign-in was not finished within 10 minutes. Please try again.")));
    EXPECT_FALSE(f.panel->isVisible());
}
