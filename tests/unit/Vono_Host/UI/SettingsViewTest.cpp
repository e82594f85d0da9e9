// The Settings window's five tabs over the real services on fakes, used as a person would.
#include "unit/Vono_Host/UI/UiTestSupport.h"

#include "Vono_Host/UI/PermissionHelp.h"
#include "Vono_Host/UI/PermissionRow.h"
#include "Vono_Host/UI/SettingsTabs.h"

#include <QCheckBox>
#include <QTabWidget>

using namespace ui_test;
using vono::ui::SettingsView;
using vono::ui::settings::DisplayRow;

namespace {

// Test fixture that owns the Settings view over UiFixture. The test calls launch() first, then
// show() to build the view, then tab() to reach a page. The destructor releases the view at the
// start of teardown, before any base-fixture member is destroyed.
struct SettingsFixture : UiFixture {
    std::unique_ptr<SettingsView> view;

    // The default bundle info supplies the version "1.4.2" that the Updates tab shows. Passing {}
    // leaves the version out, and the tab then shows an em dash. Calling show() again builds a
    // fresh view in place of the old one.
    SettingsView &show(QVariantMap bundleInfo = {{"CFBundleShortVersionString", "1.4.2"}})
    {
        view = std::make_unique<SettingsView>(settingsEnvironment(std::move(bundleInfo)));
        view->show();
        QCoreApplication::processEvents();
        return *view;
    }
    // Makes the tab current and settles before handing it back, because some pages fill themselves
    // only once they come on screen. The Display tab, for example, lists its monitors at that
    // point.
    QWidget *tab(int index)
    {
        view->tabs()->setCurrentIndex(index);
        settle();
        return view->tabs()->widget(index);
    }
    // Drops the view explicitly so no widget outlives the fixture state it was built over.
    ~SettingsFixture() { view.reset(); }
};

} // namespace

// The tab widget is 40 pixels smaller than the window in each dimension (520×420 inside 560×460).
// That gap is the window's padding.
TEST(Settings, FiveTabsInOrderInsideThePaddedWindow)
{
    SettingsFixture f;
    f.launch();
    SettingsView &view = f.show();
    QStringList labels;
    // Every tab must carry an icon as well as a label. The labels are checked together afterwards,
    // so an extra or missing tab fails the comparison.
    for (int i = 0; i < view.tabs()->count(); ++i) {
        labels << view.tabs()->tabText(i);
        EXPECT_FALSE(view.tabs()->tabIcon(i).isNull()) << i;
    }
    EXPECT_EQ(labels, (QStringList{"Account", "Permissions", "Device", "Display", "Updates"}));
    EXPECT_EQ(view.tabs()->size(), QSize(520, 420));
    EXPECT_EQ(view.size(), QSize(560, 460));
}

// The session is stored before launch() so the app starts signed in. The Account tab then shows
// the email and the account ID.
TEST(Settings, AccountTabFollowsSignInAndItsButtonsCallTheServices)
{
    SettingsFixture f;
    f.storeSession();
    f.launch();
    f.show();
    QWidget *account = f.tab(0);
    EXPECT_TRUE(shows(account, QStringLiteral("owner@example.com")));
    // fullText() holds the whole ID, whatever the label elides on screen.
    EXPECT_EQ(named<vono::ui::settings::ElidedLabel>(account, "accountID")->fullText(), QStringLiteral("ha_owner"));
    EXPECT_FALSE(shows(account, QStringLiteral("Not signed in")));

    click(find<QPushButton>(account, QStringLiteral("Sign out")));
    f.settle();
    EXPECT_FALSE(f.app->authService().isSignedIn());
    EXPECT_TRUE(shows(account, QStringLiteral("Not signed in")));
    EXPECT_FALSE(shows(account, QStringLiteral("owner@example.com")));
    // The sign-in button does not sign in directly. It asks for onboarding, which the fixture
    // counts.
    click(find<QPushButton>(account, QStringLiteral("Sign in to Vono Host")));
    EXPECT_EQ(f.onboardingRequests, 1);

    // Launch at login shows what the login item became, also when registering fails, and says
    // why beside the box. An accessibility "Toggle" (toggle()) counts as much as a click.
    auto *launch = find<QCheckBox>(account, QStringLiteral("Launch at login"));
    // The error label stays hidden until a registration fails.
    auto *why = named<QLabel>(account, "launchAtLoginError");
    EXPECT_FALSE(why->isVisibleTo(account));
    // toggle() bypasses the mouse but must reach the launch agent service the same way a click
    // does.
    launch->toggle();
    EXPECT_TRUE(f.app->launchAgentService().isEnabled());
    EXPECT_TRUE(launch->isChecked());
    click(launch);
    EXPECT_FALSE(f.app->launchAgentService().isEnabled());
    // Only the next registration fails. The box springs back to unchecked, and the label beside it
    // becomes visible with the error's message as its accessible name.
    f.loginItem.failRegister(platform::Error{QStringLiteral("test"), 1, QStringLiteral("Only for an installed copy.")});
    click(launch);
    EXPECT_FALSE(launch->isChecked()) << "a refused registration springs back";
    EXPECT_TRUE(why->isVisibleTo(account));
    EXPECT_EQ(why->accessibleName(), QStringLiteral("Only for an installed copy."));
}

// The box means "share", while the stored key means "opt out". An absent key therefore reads as
// checked, and each change writes the inverse value.
TEST(Settings, AnalyticsToggleIsTheInverseOfTheStoredOptOutAndFollowsChangesElsewhere)
{
    SettingsFixture f;
    f.launch();
    f.show();
    QWidget *account = f.tab(0);
    auto *toggle = find<QCheckBox>(account, QStringLiteral("Share anonymous usage analytics"));
    ASSERT_NE(toggle, nullptr);
    const QString key = QStringLiteral("analyticsOptOut");
    EXPECT_FALSE(f.defaults.contains(key));
    EXPECT_TRUE(toggle->isChecked()) << "on while the key is absent";

    click(toggle);
    EXPECT_EQ(f.defaults.object(key), QVariant(true));
    EXPECT_FALSE(toggle->isChecked());
    // Analytics are cleared first, so a "probe" event recorded now would prove the facade ignores
    // the opt-out.
    f.analytics.clear();
    vono::Analytics::track(QStringLiteral("probe"));
    EXPECT_TRUE(f.events(QStringLiteral("probe")).empty()) << "the facade is opted out too";

    toggle->toggle(); // an accessibility "Toggle"
    EXPECT_EQ(f.defaults.object(key), QVariant(false));
    EXPECT_TRUE(toggle->isChecked());

    // The write goes straight to the defaults, with no event processing in between. The box must
    // still update synchronously.
    f.defaults.setBool(key, true);
    EXPECT_FALSE(toggle->isChecked()) << "a change made elsewhere shows at once";
}

// A 68-character ID in a 120-pixel label is cut in the middle with an ellipsis. Its "ha_" start
// and "tail" end stay visible, and wrapping stays off so it keeps to one line.
TEST(Settings, ElidedAccountIdStaysOnOneLineWithItsMiddleCut)
{
    vono::ui::settings::ElidedLabel label;
    const QString id = QStringLiteral("ha_") + QString(60, u'x') + QStringLiteral("_tail");
    label.resize(120, 20);
    label.setFullText(id);
    EXPECT_TRUE(label.text().startsWith(QStringLiteral("ha_")));
    EXPECT_TRUE(label.text().endsWith(QStringLiteral("tail")));
    EXPECT_TRUE(label.text().contains(QChar(0x2026)));
    EXPECT_FALSE(label.wordWrap());
}

// The microphone row appears only while sharing is on. The caption changes once the toggle has
// been used.
TEST(Settings, MicrophoneToggleStoresSendsOneEventPerTurnAndAsksForAccessOnlyWhenMissing)
{
    SettingsFixture f;
    f.launch();
    f.show();
    QWidget *permissions = f.tab(1);
    auto *toggle = find<QCheckBox>(permissions, QStringLiteral("Share this computer's microphone"));
    auto *caption = named<QLabel>(permissions, "microphoneCaption");
    auto *row = named<vono::ui::PermissionRow>(permissions, "microphoneRow");
    const QString key = QStringLiteral("vono.host.microphoneEnabled");
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(caption->text(), QStringLiteral("Off by default. Remote clients receive this computer's screen without host microphone audio."));
    EXPECT_FALSE(row->isVisibleTo(permissions));

    // audio is the probe's permission state for the turn. on is the expected stored and checked
    // value. asks says whether the toggle should make the service check audio access.
    struct Turn {
        bool audio;
        bool on;
        bool asks;
        bool accessible; // an accessibility "Toggle" (toggle()) instead of a click
    };
    // First turn: access missing, a click turns sharing on, and the service asks. Second: an
    // accessible toggle turns it off with no ask. Third: access present, sharing on, with no ask
    // because nothing is missing.
    const Turn turns[] = {{false, true, true, false}, {false, false, false, true}, {true, true, false, true}};
    int expectedEvents = 0;
    for (const Turn &turn : turns) {
        f.probe.audio = turn.audio;
        // Refreshes before taking the baseline, so the check count only rises through the toggle
        // itself.
        f.app->permissionService().refresh();
        const int checks = f.probe.audioChecks;
        if (turn.accessible)
            toggle->toggle();
        else
            click(toggle);
        // A zero-length settle lets queued work run without advancing time to a monitoring poll,
        // which could add audio checks of its own.
        f.settle(std::chrono::seconds(0)); // no monitoring poll in between
        // Every turn, on or off, adds exactly one event, carrying the new value as "enabled".
        ++expectedEvents;
        EXPECT_EQ(f.defaults.object(key), QVariant(turn.on));
        EXPECT_EQ(toggle->isChecked(), turn.on);
        EXPECT_EQ(row->isVisibleTo(permissions), turn.on);
        const auto changed = f.events(QStringLiteral("host_microphone_setting_changed"));
        ASSERT_EQ(int(changed.size()), expectedEvents);
        EXPECT_EQ(changed.back().second.value(QStringLiteral("enabled")), QVariant(turn.on));
        EXPECT_EQ(f.probe.audioChecks > checks, turn.asks) << "audio " << turn.audio << " on " << turn.on;
    }
    EXPECT_EQ(caption->text(), QStringLiteral("Applies to the next session. Vono only sends host microphone audio when "
                                              "this is on and Microphone permission is allowed."));
    EXPECT_TRUE(shows(row, QStringLiteral("Allowed")));

    // With pavucontrol reported installed, the Open button launches it exactly once.
    f.launcher.installed = {QStringLiteral("pavucontrol")};
    click(find<QPushButton>(row, QStringLiteral("Open\u2026 Microphone")));
    f.settle();
    ASSERT_EQ(f.launcher.launches().size(), 1u);
    EXPECT_EQ(f.launcher.launches().front().program, QStringLiteral("pavucontrol"));
}

// Input access is denied before launch, so the Accessibility row starts as "Not allowed". Opening
// its pane must not count as an input check. Since no program is launched, the row fills its
// explanation instead.
TEST(Settings, RequiredPermissionRowsTellTheirStateAndOnlyOpenThePane)
{
    SettingsFixture f;
    f.probe.input = false;
    f.launch();
    f.show();
    QWidget *permissions = f.tab(1);
    auto *screen = named<vono::ui::PermissionRow>(permissions, "screenRecordingRow");
    auto *access = named<vono::ui::PermissionRow>(permissions, "accessibilityRow");
    EXPECT_TRUE(shows(screen, QStringLiteral("Allowed")));
    EXPECT_TRUE(shows(access, QStringLiteral("Not allowed")));
    const int checks = f.probe.inputChecks;
    click(find<QPushButton>(access, QStringLiteral("Open\u2026 Accessibility")));
    f.settle(std::chrono::seconds(0));
    EXPECT_FALSE(access->explanation().isEmpty()) << "nothing to open for input: the row explains";
    EXPECT_EQ(f.probe.inputChecks, checks) << "opening requests nothing";
}

// Copy replaces the clipboard with the pairing code, clearing it exactly once. It records no
// "pairing_code_copied" event.
TEST(Settings, DeviceTabCopiesThePairingCodeWithoutAnEvent)
{
    SettingsFixture f;
    f.storeSession();
    f.launch();
    f.show();
    QWidget *device = f.tab(2);
    const QString code = f.app->hostStatusService().pairingCode();
    EXPECT_TRUE(shows(device, code));
    EXPECT_TRUE(shows(device, f.app->hostStatusService().deviceID()));
    f.analytics.clear();
    click(find<QPushButton>(device, QStringLiteral("Copy")));
    EXPECT_EQ(f.clipboard.clears(), 1);
    EXPECT_EQ(f.clipboard.text(), code);
    EXPECT_TRUE(f.events(QStringLiteral("pairing_code_copied")).empty());
}

// Display 11 is marked main and display 12 is not. With no selection stored, the main display
// starts selected.
TEST(Settings, DisplayListMarksTheSelectedDisplayAndTheMainOneAndReportsEveryClick)
{
    SettingsFixture f;
    f.layout.setDisplays({{11, QStringLiteral("DP-1"), 1920, 1080, 1.0, QRectF(0, 0, 1920, 1080), true},
                          {12, QStringLiteral("HDMI-1"), 2560, 1440, 1.0, QRectF(1920, 0, 2560, 1440), false}});
    f.launch();
    f.show();
    auto *tab = static_cast<vono::ui::settings::DisplayTab *>(f.tab(3));
    // Keeps only rows visible in the tab, so the counts below reflect what a person sees rather
    // than every row the tab holds.
    const auto rows = [&] {
        QCoreApplication::processEvents();
        QList<DisplayRow *> live;
        for (DisplayRow *row : tab->rows()) {
            if (row->isVisibleTo(tab))
                live << row;
        }
        return live;
    };
    ASSERT_EQ(rows().size(), 2) << "listed when the tab came on screen";
    EXPECT_TRUE(rows()[0]->isSelected()) << "nothing stored: the main display";
    EXPECT_TRUE(rows()[0]->isMain());
    EXPECT_FALSE(rows()[1]->isSelected());
    EXPECT_EQ(rows()[1]->sizeText(), QStringLiteral("2560 \u00D7 1440"));
    EXPECT_TRUE(shows(tab, QStringLiteral("Changes apply to the next session. The live session keeps streaming the display it started on.")));

    // The second click lands on the already selected row. The selection stays 12, yet that click
    // is still reported.
    for (int click_ = 0; click_ < 2; ++click_) {
        click(rows()[1]);
        EXPECT_EQ(f.app->screenCaptureService().selectedDisplayID(), 12u);
    }
    EXPECT_FALSE(rows()[0]->isSelected());
    EXPECT_TRUE(rows()[0]->isMain()) << "the badge stays on the main display";
    EXPECT_TRUE(rows()[1]->isSelected());
    const auto selected = f.events(QStringLiteral("display_selected"));
    ASSERT_EQ(selected.size(), 2u) << "also a click on the selected row";
    // The event's values are 64-bit integers taken from the clicked row: id 12, 2560 wide, 1440
    // high.
    EXPECT_EQ(selected[0].second.value(QStringLiteral("display_id")), QVariant(qint64(12)));
    EXPECT_EQ(selected[0].second.value(QStringLiteral("width")), QVariant(qint64(2560)));
    EXPECT_EQ(selected[0].second.value(QStringLiteral("height")), QVariant(qint64(1440)));
}

// With Screen Recording allowed, an empty list offers Refresh, and refreshing after a display
// appears lists it. Without the permission, the list offers the pane instead. Its advice shows
// only after Open is clicked, because there is nothing to open.
TEST(Settings, AnEmptyDisplayListOffersRefreshOrTheScreenRecordingPane)
{
    for (const bool screen : {true, false}) {
        SettingsFixture f;
        f.probe.screen = screen;
        f.launch();
        f.show();
        QWidget *tab = f.tab(3);
        EXPECT_TRUE(shows(tab, QStringLiteral("No displays detected yet.")));
        EXPECT_EQ(find<QPushButton>(tab, QStringLiteral("Refresh")) != nullptr, screen);
        EXPECT_EQ(shows(tab, QStringLiteral("Screen Recording permission is required before Vono can list monitors.")), !screen);
        if (screen) {
            f.layout.setDisplays({{11, QStringLiteral("DP-1"), 1920, 1080, 1.0, QRectF(0, 0, 1920, 1080), true}});
            click(find<QPushButton>(tab, QStringLiteral("Refresh")));
            f.settle();
            EXPECT_TRUE(shows(tab, QStringLiteral("DP-1")));
        } else {
            const QString advice = vono::ui::permission_help::noPanel(vono::PermissionService::Pane::screenRecording);
            EXPECT_FALSE(shows(tab, advice));
            click(find<QPushButton>(tab, QStringLiteral("Open Screen Recording\u2026")));
            f.settle();
            EXPECT_TRUE(shows(tab, advice)) << "nothing to open for capture on X11: the tab explains";
        }
    }
}

// The check button follows the updater's canCheckForUpdates. Turning it off disables the button
// and shows the disabled text at once. A failed cycle shows its error after "Update check
// failed:".
TEST(Settings, UpdatesTabShowsTheVersionTheCheckButtonAndTheUpdatersMessages)
{
    SettingsFixture f;
    f.launch();
    f.show();
    QWidget *updates = f.tab(4);
    EXPECT_EQ(named<QLabel>(updates, "versionText")->text(), QStringLiteral("1.4.2"));
    auto *check = find<QPushButton>(updates, QStringLiteral("Check for updates\u2026"));
    const QString disabledText = QStringLiteral("Automatic updates are disabled in this preview build.");
    EXPECT_TRUE(check->isEnabled());
    EXPECT_FALSE(shows(updates, disabledText));
    click(check);
    EXPECT_EQ(f.fakeUpdater->checks(), 1);

    f.fakeUpdater->setCanCheckForUpdates(false);
    EXPECT_FALSE(check->isEnabled());
    EXPECT_TRUE(shows(updates, disabledText));
    f.fakeUpdater->finishCycle(platform::Error{QStringLiteral("test"), 1, QStringLiteral("feed unreachable")});
    EXPECT_TRUE(shows(updates, QStringLiteral("Update check failed: feed unreachable")));

    // The old view is destroyed before the new one is built, and the new one gets empty bundle
    // info. The version then falls back to an em dash.
    f.view.reset();
    f.show({});
    EXPECT_EQ(named<QLabel>(f.tab(4), "versionText")->text(), QStringLiteral("\u2014"));
}

// Each case swaps in an updater service whose factory always returns "none" with the case's
// reason. This happens before show(), so the view is built on that service. An empty reason falls
// back to the preview text.
TEST(Settings, UpdatesTabSaysWhyThisCopyHasNoUpdater)
{
    // The install's reason shows whether or not the build carries a feed; only a copy the
    // factory has nothing to say about gets the build's own words.
    const QString packaged = QStringLiteral("Updates come from your package manager, which installed this copy.");
    const QString preview = QStringLiteral("Automatic updates are disabled in this preview build.");
    const QVariantMap withFeed{{QStringLiteral("VonoUpdateFeedURL"), QStringLiteral("https://updates.example/feed.xml")},
                               {QStringLiteral("VonoUpdatePublicEDKey"), QStringLiteral("bXlrZXk=")}};
    struct Case { const char *what; QVariantMap info; QString why; QString shown; };
    const Case cases[] = {
        {"packaged, build with a feed", withFeed, packaged, packaged},
        {"packaged, build without a feed", {}, packaged, packaged},
        {"own folder, build without a feed", {}, QString(), preview},
    };
    for (const Case &c : cases) {
        SettingsFixture f;
        f.launch();
        const QString why = c.why;
        f.updaterService = std::make_unique<vono::UpdaterService>(
            [why](const QString &, const QString &) { return vono::UpdaterService::MadeUpdater::none(why); },
            f.activation, f.defaults, c.info, [](const QString &, const QVariantMap &) {});
        f.show();
        QWidget *updates = f.tab(4);
        EXPECT_FALSE(find<QPushButton>(updates, QStringLiteral("Check for updates\u2026"))->isEnabled()) << c.what;
        EXPECT_TRUE(shows(updates, c.shown)) << c.what;
        // Where the install gives its own reason, the preview wording must not appear beside it.
        if (c.shown != preview) {
            EXPECT_FALSE(shows(updates, preview)) << c.what;
        }
    }
}

// Tabs 0 and 4 each carry the footer. Each pass counts from the previous total, so it expects
// three new URLs: two https pages, then a mailto whose subject is percent-encoded.
TEST(Settings, FooterLinksOpenThePagesAndAMailWithItsSubject)
{
    SettingsFixture f;
    f.launch();
    f.show();
    for (int index : {0, 4}) {
        QWidget *tab = f.tab(index);
        const int before = int(f.urlOpener.opened().size());
        for (const char *link : {"Privacy", "Terms", "Support"})
            click(find<QPushButton>(tab, QString::fromLatin1(link)));
        f.settle();
        ASSERT_EQ(int(f.urlOpener.opened().size()), before + 3) << index;
        EXPECT_EQ(f.urlOpener.opened()[before].scheme(), QStringLiteral("https"));
        EXPECT_EQ(f.urlOpener.opened()[before + 1].scheme(), QStringLiteral("https"));
        const QUrl support = f.urlOpener.opened()[before + 2];
        EXPECT_EQ(support.scheme(), QStringLiteral("mailto"));
        EXPECT_EQ(support.query(QUrl::FullyEncoded), QStringLiteral("subject=Vono%20Linux%20Host%20Support"));
    }
}
