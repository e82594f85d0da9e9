// The application as a whole, on fakes and virtual time: what start-up builds and in what order,
// the reaction to signing in and out, and the delegate's launch modes, onboarding window, reopen
// and closing rules, driven as the desktop would.
#include "Vono_Host/App/VeveZiduApp.h"

#include "Platform/Core/QuitApplication.h"

#include "Vono_Host/App/AppDelegate.h"
#include "Vono_Host/App/AuthService.h"
#include "Vono_Host/App/HarbentAccountBridge.h"
#include "Vono_Host/App/PermissionService.h"
#include "Vono_Host/Status/HostStatusService.h"
#include "Vono_Host/UI/OnboardingView.h"
#include "unit/Vono_Host/App/AppTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using namespace vono;
using namespace std::chrono_literals;
using Policy = platform::ActivationPolicy::Policy;
using Kind = HostStatusService::ConnectionState::Kind;

namespace {

// The fakes with the start-up steps recorded, launched as the desktop launches the application.
struct AppFixture : app_test::AppFakes {
    QStringList steps;

    // Builds the application from the fakes with the given command-line arguments and appends each
    // start-up step name the builder reports, so a test can compare the whole sequence.
    VeveZiduApp &launch(QStringList arguments = {})
    {
        return makeApp(std::move(arguments), nullptr, {},
                       [this](const char *step) { steps.append(QString::fromLatin1(step)); });
    }

    // The desktop reports the launch finished, then the main loop runs for `span`.
    void finishLaunching(platform::Clock::Duration span = 1s)
    {
        // The delegate is told first so that the work it queues runs in the flush. Advancing the
        // clock then fires timers inside `span`; the default 1 s covers the onboarding window's
        // 300 ms delay.
        app->appDelegate().applicationDidFinishLaunching();
        platform::FakeClock::flush();
        clock.advance(span);
    }

    // Matches the URL path exactly, so query strings never affect the count.
    int requestsTo(const QString &path) const
    {
        int count = 0;
        for (const platform::HttpRequest &request : net->requests())
            count += request.url.path() == path;
        return count;
    }
    // Each mirrored post body is parsed as a JSON object and its "event" string is taken. A body
    // that is not an object still adds an entry, an empty string, rather than being skipped.
    QStringList mirroredEvents() const
    {
        QStringList events;
        for (const platform::HttpRequest &request : net->requests()) {
            if (request.url.path() == QLatin1String("/api/app-events"))
                events.append(QJsonDocument::fromJson(request.body).object().value(QStringLiteral("event")).toString());
        }
        return events;
    }
    QMainWindow *onboarding() const { return onboardingWindow(); }
};

} // namespace

TEST(VeveZiduApp, StartUpBuildsEveryServiceOnceInOrderAndSharesThem)
{
    AppFixture f;
    VeveZiduApp &app = f.launch();
    // The whole list is compared, so any reordering fails. For example,
    // `hostStatusService.configure` comes only after every service exists, and `sharedReferences`
    // comes last, so the static pointers below are set only once all of them are built.
    EXPECT_EQ(f.steps, (QStringList{
                           "appDelegate", "analytics.setup", "analytics.app_relaunched", "harbentAccountBridge",
                           "authService", "authService.attach", "permissionService", "hostStatusService",
                           "launchAgentService", "updaterService", "screenCaptureService",
                           "inputInjectionService", "hostStatusService.configure",
                           "permissionService.startMonitoring", "reconnectTask", "sharedReferences"}));
    EXPECT_EQ(AppDelegate::sharedAuthService, &app.authService());
    EXPECT_EQ(AppDelegate::sharedPermissionService, &app.permissionService());
    EXPECT_EQ(AppDelegate::sharedHostStatusService, &app.hostStatusService());
    EXPECT_EQ(AppDelegate::sharedLaunchAgentService, &app.launchAgentService());
    EXPECT_EQ(AppDelegate::sharedHarbentAccountBridge, &app.harbentAccountBridge());
    // The coordinator is expected to be present once the `hostStatusService.configure` step has
    // run.
    ASSERT_NE(app.hostStatusService().coordinator(), nullptr);

    // Flushing runs queued work, including the mirror post, before the requests are inspected.
    platform::FakeClock::flush();
    EXPECT_EQ(f.mirroredEvents(), QStringList{"app_relaunched"});
    // Nobody is signed in: the reconnect task finds nothing to do.
    EXPECT_EQ(app.hostStatusService().state().kind, Kind::offline);
    // Device registration needs a session, so with none stored no /v1/devices request is made.
    EXPECT_EQ(f.requestsTo(QStringLiteral("/v1/devices")), 0);
}

TEST(VeveZiduApp, AStoredSessionBringsTheHostOnlineOnceWhateverPathSeesItFirst)
{
    AppFixture f;
    // The session is stored before launch, so it is already there when the auth service is built
    // and the reconnect task runs.
    f.storeSession();
    VeveZiduApp &app = f.launch();
    platform::FakeClock::flush();
    f.clock.advance(1s);

    EXPECT_TRUE(app.authService().isSignedIn());
    // More than one start-up path can see the stored session. Exactly one registration proves they
    // don't each register the device.
    EXPECT_EQ(f.requestsTo(QStringLiteral("/v1/devices")), 1) << "one registration, not one per path";
    EXPECT_EQ(app.hostStatusService().state().kind, Kind::connecting) << "presence opened, relay not ready yet";
    // The single web socket is the presence connection. The sign-out test checks this same socket.
    EXPECT_EQ(f.net->webSockets().size(), 1u);
}

TEST(VeveZiduApp, WithAdvertisingOffNeitherPathGoesOnline)
{
    AppFixture f;
    // This is set before launch, so the host status service already sees advertising off when it
    // is configured.
    f.defaults.setBool(QString::fromLatin1(HostStatusService::AdvertiseEnabledKey), false);
    f.storeSession();
    VeveZiduApp &app = f.launch();
    platform::FakeClock::flush();
    f.clock.advance(1s);

    EXPECT_TRUE(app.authService().isSignedIn());
    EXPECT_EQ(f.requestsTo(QStringLiteral("/v1/devices")), 0);
    EXPECT_EQ(app.hostStatusService().state().kind, Kind::offline);
}

TEST(VeveZiduApp, SigningOutTakesTheHostOfflineAndClosesPresence)
{
    AppFixture f;
    f.storeSession();
    VeveZiduApp &app = f.launch();
    platform::FakeClock::flush();
    f.clock.advance(1s);
    ASSERT_EQ(f.net->webSockets().size(), 1u);

    // The account library revokes the session and moves to signed out.
    app.authService().signOut();
    // The flush and the advance let the signed-out state reach the host status service and the
    // presence socket.
    platform::FakeClock::flush();
    f.clock.advance(1s);

    EXPECT_FALSE(app.authService().isSignedIn());
    EXPECT_EQ(app.hostStatusService().state().kind, Kind::offline);
    // The earlier socket is cancelled, not replaced, so the list still holds it at the front.
    EXPECT_TRUE(f.net->webSockets().front()->isCancelled());
}

TEST(AppDelegate, LaunchModeFollowsTheFirstFlagInItsOwnOrder)
{
    // Precedence is fixed, not taken from argument position. `--show-permissions` wins even when
    // listed second, `--show-settings` beats `--show-onboarding`, matching is case-sensitive, and
    // a callback URL selects nothing.
    const std::pair<QStringList, ReviewLaunchMode> cases[] = {
        {{}, ReviewLaunchMode::none},
        {{"--show-onboarding"}, ReviewLaunchMode::onboarding},
        {{"--show-settings", "--show-onboarding"}, ReviewLaunchMode::settings},
        {{"--show-onboarding", "--show-permissions"}, ReviewLaunchMode::permissions},
        {{"--show-settings", "--show-permissions"}, ReviewLaunchMode::permissions},
        {{"--SHOW-SETTINGS"}, ReviewLaunchMode::none},
        {{"vevezidu://auth/callback?code=1"}, ReviewLaunchMode::none},
    };
    // The joined arguments name the failing case in the message.
    for (const auto &[arguments, mode] : cases)
        EXPECT_EQ(reviewLaunchModeFrom(arguments), mode) << qPrintable(arguments.join(u' '));
}

TEST(AppDelegate, FirstLaunchShowsAnOnboardingWindowThatOnlyFinishCloses)
{
    AppFixture f;
    f.launch();
    // Launching is finished by hand instead of through `finishLaunching`, so the clock can be
    // stepped a millisecond at a time.
    f.app->appDelegate().applicationDidFinishLaunching();
    platform::FakeClock::flush();
    // At 299 ms no window exists yet. One more millisecond reaches the 300 ms delay.
    f.clock.advance(299ms);
    EXPECT_EQ(f.onboarding(), nullptr) << "shown 0.3 s after launch";
    f.clock.advance(1ms);
    QMainWindow *window = f.onboarding();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Welcome to Vono Host"));
    EXPECT_EQ(window->width(), 580);
    // The check is "at least" because the menu bar sits above the central widget in the same
    // window.
    EXPECT_GE(window->centralWidget()->height(), 620) << "the guide's design height, under its menu bar";
    // A first run offers no close button, unlike the launch modes checked below, which do.
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_EQ(f.activation.policy(), Policy::regular);

    // The user cannot close it...
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    // ...but can quit from its application menu.
    const QList<QAction *> menus = window->menuBar()->actions();
    ASSERT_EQ(menus.size(), 1);
    EXPECT_EQ(menus.front()->text(), QStringLiteral("Vono Host"));
    ASSERT_EQ(menus.front()->menu()->actions().size(), 1);
    EXPECT_EQ(menus.front()->menu()->actions().front()->text(), QStringLiteral("Quit Vono Host"));
    EXPECT_EQ(menus.front()->menu()->actions().front()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

    QPushButton *finish = window->findChild<QPushButton *>(QStringLiteral("finishButton"));
    ASSERT_NE(finish, nullptr);
    QTest::mouseClick(finish, Qt::LeftButton);
    // The flush lets the window's teardown run. Completion is then stored as true, and the policy
    // returns to accessory, which leaves only the tray.
    platform::FakeClock::flush();
    EXPECT_EQ(f.onboarding(), nullptr);
    EXPECT_TRUE(f.defaults.boolean(QString::fromLatin1(AppDelegate::HasCompletedOnboardingKey)));
    EXPECT_EQ(f.activation.policy(), Policy::accessory);
}

TEST(AppDelegate, QuitEndsTheApplicationWhileOnboardingRefusesToClose)
{
    // From the window's own menu; and as the tray's Quit and an installed update's relaunch
    // end it.
    for (const bool fromMenu : {true, false}) {
        AppFixture f;
        f.launch();
        f.app->appDelegate().applicationDidFinishLaunching();
        platform::FakeClock::flush();
        f.clock.advance(300ms);
        QMainWindow *window = f.onboarding();
        ASSERT_NE(window, nullptr);
        ASSERT_FALSE(window->close()) << "a first run's onboarding stays open";
        QAction *quit = window->menuBar()->actions().front()->menu()->actions().front();
        // The quit is queued with a zero delay so it runs inside `exec`. Triggered before `exec`,
        // it would have no event loop to end.
        QTimer::singleShot(0, window, [quit, fromMenu] {
            if (fromMenu)
                quit->trigger();
            else
                platform::quitApplication();
        });
        // Only a bound for a broken quit, which a passing run never reaches.
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        // Exit code 1 differs from the expected 0, so a hung quit fails the expectation instead of
        // blocking the run.
        deadline.start(30'000);
        // A return of 0 shows that both quit paths end the loop normally, even though the
        // onboarding window refuses to close.
        EXPECT_EQ(QApplication::exec(), 0) << (fromMenu ? "the menu's Quit" : "quitApplication()");
    }
}

TEST(AppDelegate, LaunchModesOpenTheirWindowAndNeverStoreCompletion)
{
    struct Case {
        const char *flag;
        bool onboardingShown;
    };
    // The onboarding and permissions flags open the onboarding window. The settings flag opens
    // settings instead, counted in `settingsOpened`.
    for (const Case c : {Case{"--show-onboarding", true}, Case{"--show-permissions", true}, Case{"--show-settings", false}}) {
        AppFixture f;
        // Completion is set to false, so a first-run onboarding would also be due. The launch mode
        // still decides which window appears.
        f.defaults.setBool(QString::fromLatin1(AppDelegate::HasCompletedOnboardingKey), false);
        f.launch({QString::fromLatin1(c.flag)});
        f.finishLaunching();
        // In a launch mode the app ends when its last window closes, unlike the tray mode tested
        // below.
        EXPECT_TRUE(f.app->appDelegate().applicationShouldTerminateAfterLastWindowClosed()) << c.flag;
        EXPECT_EQ(f.onboarding() != nullptr, c.onboardingShown) << c.flag;
        EXPECT_EQ(f.settingsOpened, c.onboardingShown ? 0 : 1) << c.flag;
        EXPECT_EQ(f.activation.policy(), Policy::regular) << c.flag;
        if (!c.onboardingShown)
            continue;
        EXPECT_TRUE(f.onboarding()->windowFlags().testFlag(Qt::WindowCloseButtonHint)) << c.flag;
        QTest::mouseClick(f.onboarding()->findChild<QPushButton *>(QStringLiteral("finishButton")), Qt::LeftButton);
        platform::FakeClock::flush();
        // The key was set to false above, so it is present. The expectation therefore passes only
        // if finishing left it false.
        EXPECT_FALSE(f.defaults.contains(QString::fromLatin1(AppDelegate::HasCompletedOnboardingKey))
                     && f.defaults.boolean(QString::fromLatin1(AppDelegate::HasCompletedOnboardingKey)))
            << c.flag;
    }
}

TEST(AppDelegate, ACompletedOnboardingLeavesATrayApplicationThatReopenDoesNotDisturb)
{
    AppFixture f;
    f.defaults.setBool(QString::fromLatin1(AppDelegate::HasCompletedOnboardingKey), true);
    f.launch();
    f.finishLaunching();
    EXPECT_EQ(f.onboarding(), nullptr);
    EXPECT_EQ(f.activation.policy(), Policy::accessory);
    EXPECT_FALSE(f.app->appDelegate().applicationShouldTerminateAfterLastWindowClosed());
    // Reopen returns true here and creates no window. Contrast the false answer further down, when
    // a closed onboarding window is brought back.
    EXPECT_TRUE(f.app->appDelegate().applicationShouldHandleReopen());
    EXPECT_EQ(f.onboarding(), nullptr);
}

TEST(AppDelegate, AClosedOnboardingWindowComesBackUnchangedOnReopen)
{
    AppFixture f;
    f.launch();
    // The window is shown directly at the permissions step, with flags that allow closing, which
    // the close check below relies on.
    f.app->appDelegate().showOnboarding(OnboardingView::Step::permissions, true, true);
    QMainWindow *window = f.onboarding();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->close()) << "closable as asked";
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(f.activation.policy(), Policy::accessory);
    EXPECT_FALSE(f.app->appDelegate().onboardingCanClose());

    // Reopen brings back the same window, with its first step, and answers that it did.
    EXPECT_FALSE(f.app->appDelegate().applicationShouldHandleReopen());
    EXPECT_EQ(f.onboarding(), window);
    EXPECT_TRUE(window->isVisible());
    // The step is still permissions, so reopen reuses the existing view rather than starting a new
    // one.
    EXPECT_EQ(window->findChild<OnboardingView *>()->step(), OnboardingView::Step::permissions);
    EXPECT_EQ(f.activation.policy(), Policy::regular);
}
