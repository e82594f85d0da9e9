// Each window in its main states, on a private Xvfb display, compared with its reference picture.
#include "integration/Vono_Host/UI/ScreenshotCompare.h"
#include "unit/Vono_Host/UI/UiTestSupport.h"

#include "Vono_Host/UI/MenuBarExtra.h"

#include <QCheckBox>
#include <QMainWindow>
#include <QScreen>
#include <QTabWidget>

using namespace ui_test;
using namespace std::chrono_literals;
using screenshot_test::expectMatchesReference;

namespace {

#ifdef VONO_TEST_SCALE_FACTOR
// Before the test's application starts: it reads the scale once.
[[maybe_unused]] const bool scaled = qputenv("QT_SCALE_FACTOR", QByteArray::number(VONO_TEST_SCALE_FACTOR));
#endif

// What is on the X screen where the window is, once the server has shown it.
QImage shotOf(QWidget *window)
{
    // Waits for the X server to map and expose the window; a timeout is recorded as a failure, but
    // the grab still runs so the saved picture shows what was there.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    // repaint paints at once, and processEvents lets queued updates reach the server, so the grab
    // does not read an older frame.
    window->repaint();
    QCoreApplication::processEvents();
    // The image comes from the screen by native window id, so it is what the X server shows rather
    // than a render of the widget tree.
    return window->screen()->grabWindow(window->winId()).toImage();
}

} // namespace

// The states build on one another in order: signed out, signing in, permissions, ready, restored
// toast and connected. Each picture depends on the steps before it.
TEST(Screenshots, TrayPopoverInItsStates)
{
    UiFixture f;
    // With hold set, the click below leaves sign-in pending, so the signing-in picture can be
    // taken; release() further down lets it finish.
    f.driver->hold = true;
    // Input permission starts missing so the permissions state appears after sign-in. It is
    // granted later by setting the probe and calling refresh().
    f.probe.input = false;
    f.launch();
    vono::ui::MenuBarExtra extra(f.popoverEnvironment());
    vono::ui::MenuBarPopoverView *popover = extra.popover();
    // The popover is opened under a fixed rectangle, not a real tray icon, so its place on screen
    // is the same in every run.
    extra.open(QRect(1500, 0, 24, 24));
    expectMatchesReference(shotOf(popover), QStringLiteral("popover-signed-out"), popover);

    click(named(popover, "signInButton"));
    expectMatchesReference(shotOf(popover), QStringLiteral("popover-signing-in"), popover);

    f.driver->release();
    f.settle();
    expectMatchesReference(shotOf(popover), QStringLiteral("popover-permissions"), popover);

    f.probe.input = true;
    f.app->permissionService().refresh();
    f.app->hostStatusService().setOnline(true);
    f.settle();
    f.relayReady();
    expectMatchesReference(shotOf(popover), QStringLiteral("popover-ready"), popover);

    f.app->harbentAccountBridge().setDidJustRestore(true);
    // Taken without settling, while the toast set by setDidJustRestore is still shown.
    expectMatchesReference(shotOf(popover), QStringLiteral("popover-ready-restored-toast"), popover);

    f.viewerConnects(QStringLiteral("viewer@example.com"));
    // Four seconds of settling lets the toast go away, so the connected picture does not include
    // it.
    f.settle(std::chrono::seconds(4)); // the toast has gone
    expectMatchesReference(shotOf(popover), QStringLiteral("popover-connected"), popover);
    extra.close();
}

TEST(Screenshots, TrayPopoverAfterAFailedSignIn)
{
    UiFixture f;
    // The sign-in request fails with a server error 502, so the popover ends in its error state
    // after the click.
    f.driver->fail(harbent::HarbentError::serverError(502));
    f.launch();
    vono::ui::MenuBarExtra extra(f.popoverEnvironment());
    extra.open(QRect(1500, 0, 24, 24));
    click(named(extra.popover(), "signInButton"));
    f.settle();
    expectMatchesReference(shotOf(extra.popover()), QStringLiteral("popover-sign-in-error"), extra.popover());
    extra.close();
}

// Every step, as a first run from an install folder shows it and as one from a build folder
// does, with the install-location card above the steps (every run command's user sees that).
TEST(Screenshots, OnboardingStepByStep)
{
    // Each pass uses a fresh fixture. The prefix keeps the two passes' reference names apart, for
    // example onboarding-ready and onboarding-install-location-ready.
    for (const bool fromBuildFolder : {false, true}) {
        SCOPED_TRACE(fromBuildFolder ? "from a build folder" : "installed");
        const QString prefix = fromBuildFolder ? QStringLiteral("onboarding-install-location-") : QStringLiteral("onboarding-");
        UiFixture f;
        f.probe.input = false;
        f.probe.screen = false;
        f.probe.outsidePermanentInstall = fromBuildFolder;
        f.launch();
        f.app->appDelegate().showOnboarding(std::nullopt, false, true);
        QMainWindow *window = f.onboardingWindow();
        ASSERT_NE(window, nullptr);
        expectMatchesReference(shotOf(window), prefix + u"sign-in", window);

        click(find<QPushButton>(window, QStringLiteral("Sign in to Vono Host with your Harbent Account")));
        f.settle();
        // Screen permission is granted only after sign-in, and refresh() makes the app read the
        // changed probe. Input stays missing, so the permissions step is what shows.
        f.probe.screen = true;
        f.app->permissionService().refresh();
        expectMatchesReference(shotOf(window), prefix + u"permissions", window);

        f.probe.input = true;
        f.app->permissionService().refresh();
        f.app->hostStatusService().setOnline(true);
        f.settle();
        f.relayReady();
        expectMatchesReference(shotOf(window), prefix + u"ready", window);
        // Only the build-folder pass goes on to the refused launch-at-login step.
        if (!fromBuildFolder)
            continue;

        // Launch at login refused for a build folder: the reason shows beside the switch.
        f.loginItem.failRegister(platform::Error{
            QStringLiteral("LoginItem"), 1,
            QStringLiteral("Launch at login is only for an installed copy; this one runs from "
                           "/home/someone/src/vono-host/build/run/app, a build folder.")});
        // The register failure is set before the click, so turning on the switch shows the refusal
        // text.
        click(named(window, "launchAtLoginSwitch"));
        f.settle();
        expectMatchesReference(shotOf(window), prefix + u"launch-at-login-refused", window);
    }
}

TEST(Screenshots, SettingsTabs)
{
    UiFixture f;
    f.storeSession();
    // Two fixed displays make the display tab's picture independent of the Xvfb screen. The values
    // include the ids 11 and 12, their sizes and where each one sits on the desktop.
    f.layout.setDisplays({{11, QStringLiteral("DP-1"), 1920, 1080, 1.0, QRectF(0, 0, 1920, 1080), true},
                          {12, QStringLiteral("HDMI-1"), 2560, 1440, 1.0, QRectF(1920, 0, 2560, 1440), false}});
    f.launch();
    f.defaults.setBool(QStringLiteral("vono.host.microphoneEnabled"), true);
    vono::ui::SettingsView settings(f.settingsEnvironment());
    settings.show();
    // These names follow the tab order, and the loop below runs over exactly these five entries.
    const char *names[] = {"settings-account", "settings-permissions", "settings-device", "settings-display",
                           "settings-updates"};
    for (int tab = 0; tab < 5; ++tab) {
        settings.tabs()->setCurrentIndex(tab);
        f.settle();
        expectMatchesReference(shotOf(&settings), QString::fromLatin1(names[tab]), &settings);
    }
    // After signing out, the account tab is selected again to show its signed-out form. The login
    // refusal below is also shown there.
    f.app->authService().signOut();
    f.settle();
    settings.tabs()->setCurrentIndex(0);
    expectMatchesReference(shotOf(&settings), QStringLiteral("settings-account-signed-out"), &settings);

    f.loginItem.failRegister(platform::Error{
        QStringLiteral("LoginItem"), 1,
        QStringLiteral("Launch at login is only for an installed copy; this one runs from "
                       "/home/someone/src/vono-host/build/run/app, a build folder.")});
    click(find<QCheckBox>(&settings, QStringLiteral("Launch at login")));
    f.settle();
    expectMatchesReference(shotOf(&settings), QStringLiteral("settings-account-launch-at-login-refused"), &settings);
}

TEST(Screenshots, SettingsWithNoDisplays)
{
    // One pass with screen permission and one without. Each pass uses a fresh fixture and goes to
    // the display tab at index 3.
    for (const bool screen : {true, false}) {
        UiFixture f;
        f.probe.screen = screen;
        f.launch();
        vono::ui::SettingsView settings(f.settingsEnvironment());
        settings.show();
        settings.tabs()->setCurrentIndex(3);
        f.settle();
        if (!screen) // what the button says where X11 has no setting for it
            click(find<QPushButton>(&settings, QStringLiteral("Open Screen Recording\u2026")));
        expectMatchesReference(shotOf(&settings),
                               screen ? QStringLiteral("settings-display-empty")
                                      : QStringLiteral("settings-display-empty-no-screen-recording"),
                               &settings);
    }
}

TEST(Screenshots, TheTraylessWindow)
{
    UiFixture f;
    f.storeSession();
    f.launch();
    f.app->hostStatusService().setOnline(true);
    f.settle();
    f.relayReady();
    vono::ui::MenuBarExtra extra(f.popoverEnvironment());
    // When trayAvailable reports false, showWindow with the noTray reason brings up the window
    // that stands in for the popover.
    extra.trayAvailable = [] { return false; };
    extra.showWindow(vono::ui::MenuBarExtra::WindowReason::noTray);
    expectMatchesReference(shotOf(extra.window()), QStringLiteral("trayless-window"), extra.window());
}
