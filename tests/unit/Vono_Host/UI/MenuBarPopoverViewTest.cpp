// The tray popover and its icon, driven as a person would over the real services on fakes.
#include "unit/Vono_Host/UI/UiTestSupport.h"

#include "Vono_Host/UI/FreshLaunchToast.h"
#include "Vono_Host/UI/MenuBarLabel.h"
#include "Vono_Host/UI/PermissionHelp.h"
#include "Vono_Host/UI/PermissionRow.h"
#include "Vono_Host/UI/StatusPill.h"
#include "Vono_Host/UI/Widgets.h"

#include <QMenu>
#include <QToolButton>

using namespace ui_test;
using vono::ui::MenuBarPopoverView;
using Block = MenuBarPopoverView::Block;
using namespace std::chrono_literals;

namespace {

// Adds one popover to the fixture. open() builds it from popoverEnvironment() only on the first
// call and reuses it after that, so a test that hides and reopens it keeps the same widget, the
// same toast and the same pending dismissal.
struct PopoverFixture : UiFixture {
    std::unique_ptr<MenuBarPopoverView> popover;

    MenuBarPopoverView &open()
    {
        if (!popover)
            popover = std::make_unique<MenuBarPopoverView>(popoverEnvironment());
        // Showing and then processing events lets the show-time handlers run before the caller
        // asserts, such as the toast taking the bridge's restore flag.
        popover->show();
        QCoreApplication::processEvents();
        return *popover;
    }
    // The view is released before the UiFixture base is torn down, so it never outlives the
    // services it was built over.
    ~PopoverFixture() { popover.reset(); }
};

// The sign-in button's idle text. Seeing it again after a failure shows the button went back to
// idle.
const QString SignInLabel = QStringLiteral("Sign in to Vono Host with your Harbent Account");

} // namespace

// Sign-in outranks permissions. Signed out gives the signed-out block even with both permissions
// granted. Signed in with either permission missing gives the permissions block. Only all three
// true give ready.
TEST(MenuBarPopover, ShowsOneBlockChosenBySignInFirstAndPermissionsSecond)
{
    struct Case {
        bool signedIn;
        bool screen;
        bool accessibility;
        Block block;
        const char *heading;
    };
    const Case cases[] = {
        {false, false, false, Block::signedOut, "Sign in to be controllable"},
        {false, true, true, Block::signedOut, "Sign in to be controllable"},
        {true, true, false, Block::permissions, "Allow permissions"},
        {true, false, true, Block::permissions, "Allow permissions"},
        {true, true, true, Block::ready, "Ready to be controlled"},
    };
    // All three headings are checked in every case, so the test also proves that the other two are
    // absent.
    const QStringList headings{"Sign in to be controllable", "Allow permissions", "Ready to be controlled"};
    for (const Case &c : cases) {
        // Each case gets a fresh fixture, so no stored session or probe value leaks into the next
        // row.
        PopoverFixture f;
        // The session and probe values are set before launch(), so the first state the popover
        // sees already reflects them.
        if (c.signedIn)
            f.storeSession();
        f.probe.screen = c.screen;
        f.probe.input = c.accessibility;
        f.launch();
        MenuBarPopoverView &popover = f.open();
        // Printed with every failure, so a broken row of the table can be told apart.
        const QString what = QStringLiteral("signed in %1, screen %2, accessibility %3").arg(c.signedIn).arg(c.screen).arg(c.accessibility);
        EXPECT_EQ(popover.block(), c.block) << qPrintable(what);
        for (const QString &heading : headings)
            EXPECT_EQ(shows(&popover, heading), heading == QLatin1String(c.heading)) << qPrintable(what + u" / " + heading);
    }
}

// Signed in, with only the accessibility probe denied. The screen row reports granted because the
// probe's screen value is left as the fixture starts it.
TEST(MenuBarPopover, PermissionRowsShowWhatIsMissingAndTheBlockMovesOnWhenGranted)
{
    PopoverFixture f;
    f.storeSession();
    f.probe.input = false;
    f.launch();
    MenuBarPopoverView &popover = f.open();

    auto *screenRow = named<vono::ui::PermissionRow>(&popover, "screenRecordingRow");
    auto *accessRow = named<vono::ui::PermissionRow>(&popover, "accessibilityRow");
    ASSERT_TRUE(screenRow && accessRow);
    // A granted row shows the filled checkmark and offers no "Allow". A missing row shows the
    // outlined exclamation mark.
    EXPECT_EQ(named<vono::ui::SymbolLabel>(screenRow, "statusSymbol")->symbol(), "checkmark.circle.fill");
    EXPECT_EQ(find(screenRow, QStringLiteral("Allow")), nullptr);
    EXPECT_EQ(named<vono::ui::SymbolLabel>(accessRow, "statusSymbol")->symbol(), "exclamationmark.circle");

    // "Allow" asks the service, which refreshes; X11 has no panel for input, so the row says
    // what to do instead of opening anything.
    EXPECT_EQ(accessRow->explanation(), QString());
    // The probe's check counter is taken before the click, so the assertion proves that "Allow"
    // made the service probe again.
    const int checks = f.probe.inputChecks;
    click(find<QPushButton>(accessRow, QStringLiteral("Allow")));
    // A zero-length settle is enough, because the re-check and the advice need no time to pass on
    // the clock.
    f.settle(std::chrono::seconds(0));
    EXPECT_GT(f.probe.inputChecks, checks);
    // No launch is recorded, so nothing was opened. The row's explanation takes that place.
    EXPECT_TRUE(f.launcher.launches().empty());
    EXPECT_EQ(accessRow->explanation(), vono::ui::permission_help::noPanel(vono::PermissionService::Pane::accessibility));
    EXPECT_TRUE(shows(accessRow, vono::ui::permission_help::need(vono::PermissionService::Pane::accessibility)));

    // Granting through the probe and refreshing the service clears the advice and moves the block
    // to ready. The row and the popover both follow the service.
    f.probe.input = true;
    f.app->permissionService().refresh();
    EXPECT_EQ(accessRow->explanation(), QString()) << "granted: the advice is gone";
    EXPECT_EQ(popover.block(), Block::ready);
    EXPECT_TRUE(shows(&popover, QStringLiteral("Ready to be controlled")));
}

// The driver is held, so the browser sign-in stops halfway and the busy state of the button can be
// seen.
TEST(MenuBarPopover, SignInButtonWaitsForTheBrowserThenTheReadyBlockFollows)
{
    PopoverFixture f;
    f.driver->hold = true;
    f.launch();
    MenuBarPopoverView &popover = f.open();
    auto *button = named<vono::ui::BusyButton>(&popover, "signInButton");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->shownText(), SignInLabel);

    // While the sign-in is held, the press is logged and the button is disabled, busy and showing
    // the waiting text.
    click(button);
    EXPECT_TRUE(f.systemLines().contains(QStringLiteral("[vonohost-auth] popover sign-in button pressed")));
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(button->isBusy());
    EXPECT_EQ(button->shownText(), QStringLiteral("Waiting for browser..."));

    // Releasing the driver lets the sign-in finish. The ready block follows because the probe's
    // defaults grant both permissions.
    f.driver->release();
    f.settle();
    EXPECT_TRUE(f.app->authService().isSignedIn());
    EXPECT_EQ(popover.block(), Block::ready);
    // A sign-in that succeeds sends no auth_failed event.
    EXPECT_TRUE(f.events(QStringLiteral("auth_failed")).empty());
}

// The driver fails with a 502 server error, so beginSignIn throws inside the popover's handler.
TEST(MenuBarPopover, AThrownSignInShowsItsMessageAboveAnEnabledButton)
{
    PopoverFixture f;
    const harbent::HarbentError error = harbent::HarbentError::serverError(502);
    f.driver->fail(error);
    f.launch();
    MenuBarPopoverView &popover = f.open();
    // isVisibleTo checks visibility relative to the popover, so the error area is known to be
    // hidden before any attempt.
    EXPECT_EQ(named(&popover, "signInError")->isVisibleTo(&popover), false);

    click(named(&popover, "signInButton"));
    f.settle();

    // The expected text comes from the same error's errorDescription(), so the test does not
    // depend on its wording.
    const QString message = error.errorDescription();
    auto *label = named<QLabel>(&popover, "signInErrorText");
    EXPECT_TRUE(label->isVisibleTo(&popover));
    EXPECT_EQ(label->text(), message);
    auto *button = named<vono::ui::BusyButton>(&popover, "signInButton");
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->shownText(), SignInLabel);
    // back() is the latest auth_failed event. It must name the popover as its source and carry the
    // same message the label shows.
    const auto failed = f.events(QStringLiteral("auth_failed"));
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back().second.value(QStringLiteral("source")), QStringLiteral("popover"));
    EXPECT_EQ(failed.back().second.value(QStringLiteral("error")), message);
    // Only the prefix is matched, because the rest of the logged line carries the error.
    bool logged = false;
    for (const QString &line : f.systemLines())
        logged |= line.startsWith(QStringLiteral("[vonohost-auth] popover beginSignIn threw: "));
    EXPECT_TRUE(logged);
}

// A signed-in host whose relay is ready starts online with the switch on.
TEST(MenuBarPopover, AdvertiseSwitchAsksTheServiceOncePerTurnAndShowsWhatItStored)
{
    PopoverFixture f;
    f.storeSession();
    f.launch();
    f.relayReady();
    MenuBarPopoverView &popover = f.open();
    auto *toggle = named<vono::ui::Switch>(&popover, "advertiseSwitch");
    ASSERT_NE(toggle, nullptr);
    EXPECT_TRUE(toggle->isChecked());
    vono::HostStatusService &host = f.app->hostStatusService();
    EXPECT_EQ(host.state().kind, Kind::online);
    // The defaults store's writes to the advertise key are counted, so each turn of the switch can
    // be shown to write exactly once.
    const QString key = QString::fromLatin1(vono::HostStatusService::AdvertiseEnabledKey);
    const auto writes = [&] { return f.defaults.writes().count(key); };
    const qsizetype before = writes();

    click(toggle);
    f.settle();
    EXPECT_EQ(writes(), before + 1);
    EXPECT_FALSE(host.advertiseEnabled());
    EXPECT_FALSE(toggle->isChecked());
    // Turning the switch off takes the host offline at once.
    EXPECT_EQ(host.state().kind, Kind::offline);

    click(toggle);
    f.settle();
    EXPECT_EQ(writes(), before + 2);
    EXPECT_TRUE(host.advertiseEnabled());
    EXPECT_TRUE(toggle->isChecked());
    // Turning it on again gives connecting, not online. The relay was not made ready again after
    // the switch came back on.
    EXPECT_EQ(host.state().kind, Kind::connecting);
}

// The clipboard is filled with other text first, so the copy is proven to replace it and not to
// add to it.
TEST(MenuBarPopover, CopyingThePairingCodeReplacesTheClipboardAndSendsOneEvent)
{
    PopoverFixture f;
    f.storeSession();
    f.launch();
    f.clipboard.putText(QStringLiteral("something else"));
    MenuBarPopoverView &popover = f.open();
    QWidget *row = named(&popover, "pairingCodeRow");
    ASSERT_NE(row, nullptr);
    const QString code = f.app->hostStatusService().pairingCode();
    // The fixture's fakes yield a fixed code, so the test can name it exactly.
    EXPECT_EQ(code, QStringLiteral("RELA-YABC"));
    EXPECT_TRUE(shows(row, code));

    auto *copy = find<QPushButton>(row, QStringLiteral("Copy pairing code"));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->toolTip(), QStringLiteral("Copy pairing code"));
    click(copy);
    // One clear and one set: the old text is cleared before the code is written.
    EXPECT_EQ(f.clipboard.clears(), 1);
    EXPECT_EQ(f.clipboard.sets(), 1);
    EXPECT_EQ(f.clipboard.text(), code);
    const auto copied = f.events(QStringLiteral("pairing_code_copied"));
    // Exactly one event is sent, with source "menu_bar".
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(copied[0].second.value(QStringLiteral("source")), QStringLiteral("menu_bar"));
}

// A 500 registration status makes the relay refuse the host after sign-in. The label is built over
// the same service as the popover, so the pill and the icon can be checked against one state.
TEST(MenuBarPopover, IconAndPillFollowTheConnectionStateWithoutTheErrorMessage)
{
    PopoverFixture f;
    f.registrationStatus = 500;
    f.launch();
    MenuBarPopoverView &popover = f.open();
    vono::ui::MenuBarLabel label(f.app->hostStatusService());
    auto *pill = named<vono::ui::StatusPill>(&popover, "statusPill");
    // Checks the pill text, the pill dot colour and the icon symbol together for one state.
    const auto expect = [&](const char *text, const QColor &dot, const char *symbol) {
        EXPECT_EQ(pill->text(), QString::fromLatin1(text));
        EXPECT_EQ(pill->dotColor(), dot) << text;
        EXPECT_EQ(label.symbol(), QString::fromLatin1(symbol)) << text;
    };
    // Before sign-in the host is offline: gray dot, triangle-badge icon.
    expect("Offline", vono::ui::theme::gray(), "display.trianglebadge.exclamationmark");

    // Signing in goes online; the relay refuses the registration.
    click(named(&popover, "signInButton"));
    // Settling lets the sign-in and the refused registration finish, which leaves the state at
    // error.
    f.settle();
    const vono::HostStatusService::ConnectionState &state = f.app->hostStatusService().state();
    ASSERT_EQ(state.kind, Kind::error);
    expect("Error", vono::ui::theme::red(), "exclamationmark.triangle.fill");
    // The state carries a message, but the popover shows only "Error" and never that message.
    EXPECT_FALSE(shows(&popover, state.message));

    // A 200 status followed by setOnline(true) tries again. The state stays connecting until
    // relayReady() brings it online.
    f.registrationStatus = 200;
    f.app->hostStatusService().setOnline(true);
    f.settle();
    expect("Connecting", vono::ui::theme::yellow(), "dot.radiowaves.left.and.right");
    f.relayReady();
    expect("Online", vono::ui::theme::green(), "display");
    // Online with no viewer keeps the connected-client line hidden.
    EXPECT_FALSE(named(&popover, "connectedClient")->isVisibleTo(&popover)) << "no viewer";
}

TEST(MenuBarPopover, AConnectedViewerShowsItsAddressUnderADivider)
{
    PopoverFixture f;
    f.storeSession();
    f.launch();
    // Online, settle and relay-ready, in that order, bring the host online before the popover
    // opens, so the block is ready.
    f.app->hostStatusService().setOnline(true);
    f.settle();
    f.relayReady();
    MenuBarPopoverView &popover = f.open();
    ASSERT_EQ(popover.block(), Block::ready);
    // Once a viewer connects, the line appears, with the address after "Connected: ".
    f.viewerConnects(QStringLiteral("viewer@example.com"));
    EXPECT_TRUE(named(&popover, "connectedClient")->isVisibleTo(&popover));
    EXPECT_EQ(named<QLabel>(&popover, "connectedText")->text(), QStringLiteral("Connected: viewer@example.com"));
}

// The footer's "More" button is a 28-pixel icon-only button. Its menu lists, in order, the update
// item, Settings, a separator and Quit.
TEST(MenuBarPopover, FooterMenuHoldsItsItemsInOrderWithTheUpdateItemFollowingTheUpdater)
{
    PopoverFixture f;
    f.launch();
    MenuBarPopoverView &popover = f.open();
    auto *more = find<QToolButton>(&popover, QStringLiteral("More"));
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(more->width(), 28);
    EXPECT_EQ(more->toolButtonStyle(), Qt::ToolButtonIconOnly);
    QMenu *menu = more->menu();
    ASSERT_NE(menu, nullptr);
    QStringList items;
    for (QAction *action : menu->actions())
        items << (action->isSeparator() ? QStringLiteral("---") : action->text());
    EXPECT_EQ(items, (QStringList{"Check for Updates\u2026", "Settings\u2026", "---", "Quit Vono Host"}));

    // Index 0 is the update item, 1 is Settings, 2 is the separator and 3 is Quit.
    QAction *check = menu->actions()[0];
    EXPECT_TRUE(check->isEnabled());
    // The update item follows the updater's canCheckForUpdates as it changes, while Settings and
    // Quit stay enabled.
    f.fakeUpdater->setCanCheckForUpdates(false);
    EXPECT_FALSE(check->isEnabled());
    EXPECT_TRUE(menu->actions()[1]->isEnabled());
    EXPECT_TRUE(menu->actions()[3]->isEnabled());
    f.fakeUpdater->setCanCheckForUpdates(true);
    EXPECT_TRUE(check->isEnabled());

    // Each trigger reaches its fake exactly once: the updater's check counter, the settings
    // counter and the quit counter.
    check->trigger();
    EXPECT_EQ(f.fakeUpdater->checks(), 1);
    menu->actions()[1]->trigger();
    EXPECT_EQ(f.settingsOpened, 1);
    menu->actions()[3]->trigger();
    EXPECT_EQ(f.quitRequests, 1);
}

// A stored session makes launch() restore it, which raises the bridge's flag. Opening the popover
// takes the flag down as the toast shows.
TEST(FreshLaunchToast, ShowsOncePerRestoreAndGoesThreeSecondsAfterItCameOnScreen)
{
    PopoverFixture f;
    f.storeSession();
    f.launch();
    vono::HarbentAccountBridge &bridge = f.app->harbentAccountBridge();
    ASSERT_TRUE(bridge.didJustRestore()) << "raised for 5 s after the restore";

    MenuBarPopoverView &popover = f.open();
    vono::ui::FreshLaunchToast *toast = popover.toast();
    EXPECT_TRUE(toast->isShown());
    EXPECT_FALSE(bridge.didJustRestore()) << "lowered as it shows";
    EXPECT_TRUE(shows(&popover, QStringLiteral("Vono Host restored your session.")));
    // The toast lets mouse events pass through it, so it never blocks the popover's controls.
    EXPECT_TRUE(toast->testAttribute(Qt::WA_TransparentForMouseEvents));

    // The dismissal falls exactly 3000 ms after showing: at 2999 ms the toast is still up. One
    // more millisecond and a zero settle let the due task hide it.
    f.clock.advance(2999ms);
    EXPECT_TRUE(toast->isShown());
    f.clock.advance(1ms);
    f.settle(0s);
    EXPECT_FALSE(toast->isShown());

    // Reopened within the bridge's 5 s: the flag is down, no second toast.
    popover.hide();
    f.open();
    EXPECT_FALSE(toast->isShown());
}

// At 1 s the popover hides, and at 2 s it reopens. Reopening cancels the first dismissal, which
// hides the toast at once, while a new dismissal stays pending until 3 s later.
TEST(FreshLaunchToast, ReopeningWhileADismissalIsPendingCancelsItAndHidesAtOnce)
{
    PopoverFixture f;
    f.storeSession();
    f.launch();
    MenuBarPopoverView &popover = f.open();
    vono::ui::FreshLaunchToast *toast = popover.toast();
    ASSERT_TRUE(toast->isShown());

    f.clock.advance(1s);
    popover.hide();
    f.clock.advance(1s);
    f.open();
    f.settle(0s);
    EXPECT_FALSE(toast->isShown()) << "the cancelled task hides it";
    EXPECT_TRUE(toast->hasPendingDismissal()) << "the new one still waits";
    f.clock.advance(3s);
    f.settle(0s);
    EXPECT_FALSE(toast->isShown());
    EXPECT_FALSE(toast->hasPendingDismissal());
}

// A flag raised while the popover is on screen shows the toast at once. A flag raised while it is
// hidden stays up until the next open shows it.
TEST(FreshLaunchToast, AFlagRaisedWhileOnScreenShowsItAndOneRaisedWhileClosedWaits)
{
    PopoverFixture f;
    f.launch();
    MenuBarPopoverView &popover = f.open();
    vono::ui::FreshLaunchToast *toast = popover.toast();
    vono::HarbentAccountBridge &bridge = f.app->harbentAccountBridge();
    EXPECT_FALSE(toast->isShown());

    bridge.setDidJustRestore(true);
    EXPECT_TRUE(toast->isShown());
    f.clock.advance(3s);
    f.settle(0s);
    ASSERT_FALSE(toast->isShown());

    popover.hide();
    bridge.setDidJustRestore(true);
    EXPECT_FALSE(toast->isShown());
    EXPECT_TRUE(bridge.didJustRestore());
    f.open();
    EXPECT_TRUE(toast->isShown());
}
