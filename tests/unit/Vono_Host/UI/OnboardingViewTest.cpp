// The onboarding steps driven as a first-run user does, over the real services on fakes.
#include "unit/Vono_Host/UI/UiTestSupport.h"
#include "Platform/Desktop/Relauncher.h"

#include "Vono_Host/UI/PermissionHelp.h"
#include "Vono_Host/UI/PermissionRow.h"
#include "Vono_Host/UI/Widgets.h"

#include <QMenu>
#include <QToolButton>

using namespace ui_test;
using vono::OnboardingView;
using Step = OnboardingView::Step;
using namespace std::chrono_literals;

namespace {

// Builds the view from onboardingServices(), but puts recorders in place of startDetached and
// terminate and a fixed executable path, so a relaunch can be seen without any process starting.
// The completion callback counts calls and keeps a copy of the onboarding_completed events at that
// moment.
struct OnboardingFixture : UiFixture {
    std::unique_ptr<OnboardingView> view;
    int completions = 0;
    QStringList eventsAtCompletion;
    QStringList started; // program and arguments of every detached start
    // The value the fake startDetached returns. False plays a start that failed.
    bool startSucceeds = true;
    int terminations = 0;

    // With no step given, the view chooses its step from the auth and permission state. With a
    // step given, it stays where it is put.
    OnboardingView &show(std::optional<Step> initialStep = std::nullopt)
    {
        OnboardingView::Services services = onboardingServices();
        services.startDetached = [this](const QString &program, const QStringList &arguments) {
            // The program and its arguments are appended flat, so the list compares directly with
            // {program} + arguments.
            started << program << arguments;
            return startSucceeds;
        };
        services.terminate = [this] { ++terminations; };
        services.executablePath = QStringLiteral("/opt/vono/bin/vono-host");
        view = std::make_unique<OnboardingView>(
            [this] {
                ++completions;
                eventsAtCompletion.clear();
                for (const auto &event : events(QStringLiteral("onboarding_completed")))
                    eventsAtCompletion << event.first;
            },
            initialStep, services);
        view->resize(OnboardingView::Size);
        view->show();
        QCoreApplication::processEvents();
        return *view;
    }
    QPushButton *button(const QString &text) { return find<QPushButton>(view.get(), text); }
    // The "step" field of each onboarding_page_viewed event, in the order the events were sent.
    QStringList pageSteps() const
    {
        QStringList steps;
        for (const auto &event : events(QStringLiteral("onboarding_page_viewed")))
            steps << event.second.value(QStringLiteral("step")).toString();
        return steps;
    }
    // Sets both probe values and refreshes the service, so a view already on screen reacts as it
    // would to a real grant.
    void grant(bool screen, bool accessibility)
    {
        probe.screen = screen;
        probe.input = accessibility;
        app->permissionService().refresh();
    }
    ~OnboardingFixture() { view.reset(); }
};

// The sign-in button is found by this text, and the text also shows the button is idle.
const QString SignInButton = QStringLiteral("Sign in to Vono Host with your Harbent Account");

} // namespace

// Raw values 0, 1 and 2 map to the three steps. 3 and -1 give nullopt. The names are the strings
// that page events carry as "step".
TEST(Onboarding, StepsHaveRawValuesAndCaseNames)
{
    EXPECT_EQ(OnboardingView::stepFromRawValue(0), Step::signIn);
    EXPECT_EQ(OnboardingView::stepFromRawValue(1), Step::permissions);
    EXPECT_EQ(OnboardingView::stepFromRawValue(2), Step::ready);
    EXPECT_EQ(OnboardingView::stepFromRawValue(3), std::nullopt);
    EXPECT_EQ(OnboardingView::stepFromRawValue(-1), std::nullopt);
    EXPECT_EQ(OnboardingView::stepName(Step::signIn), QStringLiteral("signIn"));
    EXPECT_EQ(OnboardingView::stepName(Step::permissions), QStringLiteral("permissions"));
    EXPECT_EQ(OnboardingView::stepName(Step::ready), QStringLiteral("ready"));
}

// Signed out with both permissions missing, the view starts on sign-in, and Continue stays
// disabled until sign-in.
TEST(Onboarding, AFirstRunAdvancesByItselfFromSignInToPermissionsToReady)
{
    OnboardingFixture f;
    f.probe.screen = f.probe.input = false;
    f.launch();
    OnboardingView &view = f.show();
    EXPECT_EQ(view.step(), Step::signIn);
    EXPECT_EQ(f.pageSteps(), QStringList{"signIn"});
    EXPECT_FALSE(f.button(QStringLiteral("Continue"))->isEnabled());

    // A successful sign-in moves the view to permissions by itself, and logs both the press with
    // its source and the normal return.
    click(f.button(SignInButton));
    f.settle();
    EXPECT_TRUE(f.app->authService().isSignedIn());
    EXPECT_EQ(view.step(), Step::permissions);
    EXPECT_TRUE(f.systemLines().contains(QStringLiteral("[vonohost-auth] beginBrowserSignIn pressed source=host_onboarding")));
    EXPECT_TRUE(f.systemLines().contains(QStringLiteral("[vonohost-auth] beginSignIn returned without throwing")));

    // Screen alone is not enough: the view only moves to ready once accessibility is granted too.
    f.grant(true, false);
    EXPECT_EQ(view.step(), Step::permissions);
    EXPECT_FALSE(f.button(QStringLiteral("Continue"))->isEnabled());
    f.grant(true, true);
    EXPECT_EQ(view.step(), Step::ready);
    // Only the first page is reported, because moves the view makes by itself send no page event.
    EXPECT_EQ(f.pageSteps(), QStringList{"signIn"}) << "moving between steps sends no page event";
}

// A stored session with accessibility granted starts on ready. Without it, the view starts on
// permissions. Either way exactly one page event names that step.
TEST(Onboarding, OpenedAgainWhenSignedInItStartsWhereTheUserStands)
{
    const std::tuple<bool, Step, const char *> cases[] = {{true, Step::ready, "ready"},
                                                          {false, Step::permissions, "permissions"}};
    for (const auto &[granted, expected, name] : cases) {
        OnboardingFixture f;
        f.storeSession();
        f.probe.input = granted;
        f.launch();
        OnboardingView &view = f.show();
        EXPECT_EQ(view.step(), expected) << name;
        EXPECT_EQ(f.pageSteps(), QStringList{QString::fromLatin1(name)});
    }
}

// A given initial step turns off advancing by itself. Granting everything leaves the view on
// permissions, while Continue and Back still move it one step each way.
TEST(Onboarding, AChosenStepNeverAdvancesByItselfButButtonsMoveIt)
{
    OnboardingFixture f;
    f.probe.screen = f.probe.input = false;
    f.launch();
    OnboardingView &view = f.show(Step::permissions);
    EXPECT_EQ(f.pageSteps(), QStringList{"permissions"});
    f.grant(true, true);
    EXPECT_EQ(view.step(), Step::permissions);

    click(f.button(QStringLiteral("Continue")));
    EXPECT_EQ(view.step(), Step::ready);
    click(f.button(QStringLiteral("Back")));
    EXPECT_EQ(view.step(), Step::permissions);
    click(f.button(QStringLiteral("Back")));
    EXPECT_EQ(view.step(), Step::signIn);

    // Signing in on the sign-in step leaves it there: "Continue" is the way on.
    click(f.button(SignInButton));
    f.settle();
    ASSERT_TRUE(f.app->authService().isSignedIn());
    EXPECT_EQ(view.step(), Step::signIn);
    click(f.button(QStringLiteral("Continue")));
    EXPECT_EQ(view.step(), Step::permissions);
}

// The button reflects the auth state whoever changes it. A sign-in started elsewhere shows the
// waiting text. A sign-in the button started itself shows the opening text.
TEST(Onboarding, SignInButtonTellsWhoIsWaitingAndAFailureShowsAndIsReported)
{
    OnboardingFixture f;
    f.driver->hold = true;
    f.launch();
    OnboardingView &view = f.show();
    auto *button = named<vono::ui::BusyButton>(&view, "signInButton");

    // Another part of the application started a sign-in.
    f.app->authService().setState(vono::AuthService::AuthState::signingIn());
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->shownText(), QStringLiteral("Waiting for browser..."));
    f.app->authService().setState(vono::AuthService::AuthState::signedOut());
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->shownText(), SignInButton);

    const harbent::HarbentError error = harbent::HarbentError::serverError(503);
    // Fail is set while the hold is still on, so the click waits until release and then throws the
    // 503 error.
    f.driver->fail(error);
    click(button);
    EXPECT_TRUE(view.isSigningIn());
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->shownText(), QStringLiteral("Opening Harbent Account..."));

    f.driver->release();
    f.settle();
    // After the failure the view is no longer signing in, the button works again, the error text
    // is shown, and an auth_failed event names the onboarding as its source.
    EXPECT_FALSE(view.isSigningIn());
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(named<QLabel>(&view, "signInErrorText")->text(), error.errorDescription());
    EXPECT_TRUE(named(&view, "signInError")->isVisibleTo(&view));
    const auto failed = f.events(QStringLiteral("auth_failed"));
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back().second.value(QStringLiteral("source")), QStringLiteral("host_onboarding"));
    EXPECT_EQ(failed.back().second.value(QStringLiteral("error")), error.errorDescription());
}

// With a stored session, the sign-in step shows the signed-in row with the account address, and
// Continue is enabled.
TEST(Onboarding, SigningOutFromTheSignedInRowBringsTheButtonBack)
{
    OnboardingFixture f;
    f.storeSession();
    f.launch();
    OnboardingView &view = f.show(Step::signIn);
    EXPECT_TRUE(shows(&view, QStringLiteral("Signed in")));
    EXPECT_TRUE(shows(&view, QStringLiteral("owner@example.com")));
    EXPECT_TRUE(f.button(QStringLiteral("Continue"))->isEnabled());

    // Signing out brings back the sign-in button and disables Continue, and the view stays on the
    // sign-in step.
    click(f.button(QStringLiteral("Sign out")));
    f.settle();
    EXPECT_FALSE(shows(&view, QStringLiteral("Signed in")));
    EXPECT_NE(f.button(SignInButton), nullptr);
    EXPECT_FALSE(f.button(QStringLiteral("Continue"))->isEnabled());
    EXPECT_EQ(view.step(), Step::signIn);
}

// The granted screen card shows "Allowed" and a check, with no request button. The missing
// accessibility card offers a two-item menu.
TEST(Onboarding, PermissionCardsShowGrantedOnesAndOfferTheTwoRequests)
{
    OnboardingFixture f;
    f.storeSession();
    f.probe.input = false;
    f.launch();
    OnboardingView &view = f.show();
    ASSERT_EQ(view.step(), Step::permissions);
    auto *screen = named<vono::ui::PermissionRow>(&view, "screenRecordingRow");
    auto *access = named<vono::ui::PermissionRow>(&view, "accessibilityRow");
    EXPECT_TRUE(shows(screen, QStringLiteral("Allowed")));
    EXPECT_EQ(find<QToolButton>(screen, QStringLiteral("Request Screen Recording")), nullptr);
    EXPECT_TRUE(named(screen, "grantedCheck")->isVisibleTo(screen));
    EXPECT_FALSE(shows(access, QStringLiteral("Allowed")));
    auto *request = find<QToolButton>(access, QStringLiteral("Request Accessibility"));
    ASSERT_NE(request, nullptr);
    QStringList items;
    for (QAction *action : request->menu()->actions())
        items << action->text();
    EXPECT_EQ(items, (QStringList{"Trigger system prompt", "Open Desktop Settings"}));

    // Nothing to open for input on X11: the row explains what it takes instead.
    request->menu()->actions()[1]->trigger();
    f.settle(std::chrono::seconds(0));
    EXPECT_TRUE(f.launcher.launches().empty());
    EXPECT_EQ(access->explanation(), vono::ui::permission_help::noPanel(vono::PermissionService::Pane::accessibility));
    // Item 0, the system prompt, is shown to refresh the permissions by the rise in the probe's
    // check count.
    const int inputChecks = f.probe.inputChecks;
    request->menu()->actions()[0]->trigger();
    f.settle(std::chrono::seconds(0));
    EXPECT_GT(f.probe.inputChecks, inputChecks) << "the prompt action refreshes the permissions";
}

// Runs once with a start that succeeds and once with one that fails. Only the successful start
// ends this process, and the step never changes.
TEST(Onboarding, RelaunchStartsTheExecutableAgainOnceThisProcessHasGone)
{
    for (const bool starts : {true, false}) {
        OnboardingFixture f;
        f.startSucceeds = starts;
        f.launch();
        OnboardingView &view = f.show(Step::permissions);
        click(f.button(QStringLiteral("Relaunch Vono Host")));
        // The expected command comes from the same relaunchCommand for this pid, a 400 ms wait and
        // the fixture's executable path, so the test checks the wiring and not the command's
        // format.
        const platform::RelaunchCommand expected = platform::relaunchCommand(
            QCoreApplication::applicationPid(), std::chrono::milliseconds(400), QStringLiteral("/opt/vono/bin/vono-host"));
        EXPECT_EQ(f.started, QStringList{expected.program} + expected.arguments);
        EXPECT_EQ(f.terminations, starts ? 1 : 0) << "a shell that did not start changes nothing";
        EXPECT_EQ(view.step(), Step::permissions);
    }
}

// A stored session with both permissions granted opens on ready, with the pairing code shown in
// its card.
TEST(Onboarding, ReadyStepCopiesTheCodeTogglesLaunchAtLoginAndFinishReportsFirst)
{
    OnboardingFixture f;
    f.storeSession();
    f.launch();
    OnboardingView &view = f.show();
    ASSERT_EQ(view.step(), Step::ready);
    const QString code = f.app->hostStatusService().pairingCode();
    EXPECT_TRUE(shows(named(&view, "pairingCodeCard"), code));

    // Copying here sends the same event as in the popover, with source "onboarding".
    click(f.button(QStringLiteral("Copy")));
    EXPECT_EQ(f.clipboard.text(), code);
    const auto copied = f.events(QStringLiteral("pairing_code_copied"));
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(copied[0].second.value(QStringLiteral("source")), QStringLiteral("onboarding"));

    // The switch by mouse, keyboard and an accessibility "Toggle" (toggle()); a refusal springs
    // back and says why beside it.
    auto *launchAtLogin = named<vono::ui::Switch>(&view, "launchAtLoginSwitch");
    auto *why = named<QLabel>(&view, "launchAtLoginError");
    EXPECT_FALSE(launchAtLogin->isChecked());
    // A click, toggle() and the space key each flip the switch, and each change reaches the
    // launch-agent service.
    click(launchAtLogin);
    EXPECT_TRUE(f.app->launchAgentService().isEnabled());
    EXPECT_TRUE(launchAtLogin->isChecked());
    launchAtLogin->toggle();
    EXPECT_FALSE(f.app->launchAgentService().isEnabled());
    EXPECT_FALSE(launchAtLogin->isChecked());
    launchAtLogin->setFocus();
    QTest::keyClick(launchAtLogin, Qt::Key_Space);
    EXPECT_TRUE(f.app->launchAgentService().isEnabled());
    // Turned off again before the failure is set, with no error shown yet.
    launchAtLogin->toggle();
    EXPECT_FALSE(why->isVisibleTo(&view));
    // Registration now fails. The switch returns to off, and the error's message becomes the
    // label's accessible name.
    f.loginItem.failRegister(platform::Error{QStringLiteral("test"), 1, QStringLiteral("Only for /opt/copy, installed.")});
    launchAtLogin->toggle();
    EXPECT_FALSE(launchAtLogin->isChecked()) << "a refused registration springs back";
    EXPECT_TRUE(why->isVisibleTo(&view));
    EXPECT_EQ(why->accessibleName(), QStringLiteral("Only for /opt/copy, installed."));

    // Finish runs the callback once. The snapshot it took already holds onboarding_completed, so
    // the event is sent first.
    click(f.button(QStringLiteral("Finish")));
    EXPECT_EQ(f.completions, 1);
    EXPECT_EQ(f.eventsAtCompletion, QStringList{"onboarding_completed"}) << "sent before the callback runs";
}

TEST(Onboarding, FromATemporaryLocationTheCardRevealsTheExecutablesFolder)
{
    OnboardingFixture f;
    f.launch();
    // With the probe's default, no install-location card is built.
    EXPECT_EQ(named(&f.show(), "installLocationWarning"), nullptr);
    // The view is dropped so that the next show builds a new one, which reads the changed probe.
    f.view.reset();

    f.probe.outsidePermanentInstall = true;
    OnboardingView &view = f.show();
    ASSERT_NE(named(&view, "installLocationWarning"), nullptr);
    // Reveal opens the folder of the executable path as a local-file URL, through the URL opener.
    click(f.button(QStringLiteral("Reveal in File Manager")));
    f.settle();
    ASSERT_EQ(f.urlOpener.opened().size(), 1u);
    EXPECT_EQ(f.urlOpener.opened().front(), QUrl::fromLocalFile(QStringLiteral("/opt/vono/bin")));
}
