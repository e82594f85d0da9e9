// What the windows say about this desktop: no text names the other platform, and every
// permission button opens the desktop's own settings or says what to install or enable.
#include "unit/Vono_Host/UI/UiTestSupport.h"

#include "Vono_Host/UI/MenuBarExtra.h"
#include "Vono_Host/UI/MenuBarLabel.h"
#include "Vono_Host/UI/PermissionHelp.h"
#include "Vono_Host/UI/PermissionRow.h"

#include <QMainWindow>
#include <QRegularExpression>
#include <QToolButton>

using namespace ui_test;
using Pane = vono::PermissionService::Pane;
namespace help = vono::ui::permission_help;

namespace {

// Names of the other platform's system, its places and its tools.
const QRegularExpression OtherPlatform(
    QStringLiteral(R"(\bMac\b|\bmacOS\b|\bOS X\b|menu bar|\bFinder\b|System Settings|System Preferences|\bTCC\b|)"
                   R"(\bDock\b|\bApplications\b|x-apple|AppTranslocation|Spotlight|Keychain Access|\bCommand-)"),
    QRegularExpression::CaseInsensitiveOption);

// Returns each text the pattern matches, in order. An empty list means the view passes.
QStringList offending(const QStringList &texts)
{
    QStringList found;
    for (const QString &text : texts) {
        if (OtherPlatform.match(text).hasMatch())
            found << text;
    }
    return found;
}

// Every state of a view that shows texts of its own: each collects what a person can meet there.
struct View {
    // Printed with failures to tell which view broke.
    const char *name;
    // Sets up the fresh fixture it is given, launches it, and returns every text a person can meet
    // in that view.
    std::function<QStringList(UiFixture &)> texts;
};

// Both permissions are missing, so every row offers "Allow". Clicking each one brings out the
// advice that replaces a panel.
QStringList popoverTexts(UiFixture &f, bool signedIn)
{
    if (signedIn)
        f.storeSession();
    f.probe.input = false;
    f.probe.screen = false;
    f.launch();
    vono::ui::MenuBarExtra extra(f.popoverEnvironment());
    // No tray, so showWindow gives the noTray window. The tray is then made available, so the
    // reopened reason yields its own text.
    extra.trayAvailable = [] { return false; };
    vono::ui::MenuBarPopoverView *popover = extra.popover();
    popover->show();
    // The advice the permission rows give once "Allow" found nothing to open.
    for (vono::ui::PermissionRow *row : popover->findChildren<vono::ui::PermissionRow *>()) {
        if (auto *allow = find<QPushButton>(row, QStringLiteral("Allow")))
            allow->click();
    }
    QStringList texts = textsUnder(popover, false);
    // The tray icon's tooltip is text a person meets too.
    texts << extra.label().trayIcon().toolTip();
    extra.showWindow(vono::ui::MenuBarExtra::WindowReason::noTray);
    texts << textsUnder(extra.window(), false);
    extra.trayAvailable = [] { return true; };
    extra.showWindow(vono::ui::MenuBarExtra::WindowReason::reopened);
    texts << extra.windowReasonText();
    return texts;
}

// Outside a permanent install, with accessibility missing, the onboarding shows the
// install-location card and a request menu.
QStringList onboardingTexts(UiFixture &f)
{
    f.probe.outsidePermanentInstall = true; // the install-location card too
    f.probe.input = false;
    f.launch();
    f.app->appDelegate().showOnboarding(std::nullopt, true, false);
    QMainWindow *window = f.onboardingWindow();
    for (vono::ui::PermissionRow *row : window->findChildren<vono::ui::PermissionRow *>()) {
        // The last menu item asks for the desktop's settings, which leaves each row's advice in
        // view.
        if (row->requestMenu())
            row->requestMenu()->actions().constLast()->trigger();
    }
    return textsUnder(window, false);
}

// Microphone sharing is on, so the microphone row is there. Every row's open button is pressed,
// along with the Display tab's, to bring out all the advice.
QStringList settingsTexts(UiFixture &f, bool signedIn)
{
    if (signedIn)
        f.storeSession();
    f.probe.screen = false;
    f.probe.input = false;
    f.launch();
    f.defaults.setBool(QStringLiteral("vono.host.microphoneEnabled"), true);
    vono::ui::SettingsView settings(f.settingsEnvironment());
    settings.show();
    for (vono::ui::PermissionRow *row : settings.findChildren<vono::ui::PermissionRow *>()) {
        if (auto *open = named<QPushButton>(row, "openButton"))
            open->click();
    }
    if (auto *open = named<QPushButton>(&settings, "openScreenRecordingButton"))
        open->click();
    QStringList texts = textsUnder(&settings, false);
    f.defaults.setBool(QStringLiteral("vono.host.microphoneEnabled"), false); // the other caption
    texts << textsUnder(&settings, false);
    return texts;
}

} // namespace

// Each view gets its own fixture, and none may show a matching text. The collected texts are then
// checked for reach, and the pattern is checked on samples.
TEST(PlatformWords, NoTextAPersonMeetsNamesTheOtherPlatform)
{
    const View views[] = {
        {"popover signed out", [](UiFixture &f) { return popoverTexts(f, false); }},
        {"popover signed in", [](UiFixture &f) { return popoverTexts(f, true); }},
        {"onboarding", onboardingTexts},
        {"settings signed out", [](UiFixture &f) { return settingsTexts(f, false); }},
        {"settings signed in", [](UiFixture &f) { return settingsTexts(f, true); }},
    };
    QStringList all;
    for (const View &view : views) {
        UiFixture f;
        const QStringList texts = view.texts(f);
        EXPECT_EQ(offending(texts), QStringList()) << view.name;
        all << texts;
    }
    // The collection reached every kind of text, the replaced ones included.
    for (const char *expected :
         {"Advertise this computer", "Share this computer's microphone", "Open Desktop Settings", "Reveal in File Manager",
          "Welcome to Vono Host", "Quit Vono Host", "Check for Updates\u2026", "Microphone"}) {
        EXPECT_TRUE(all.contains(QString::fromUtf8(expected))) << expected;
    }
    // For each of the three panes, both the need text and the no-panel advice must have been met,
    // so each row's button was reached.
    for (const Pane pane : {Pane::screenRecording, Pane::accessibility, Pane::microphone}) {
        EXPECT_TRUE(all.contains(help::need(pane)));
        EXPECT_TRUE(all.contains(help::noPanel(pane)));
    }
    // And the check itself catches the words it is there for.
    EXPECT_EQ(offending({QStringLiteral("Advertise this Mac"), QStringLiteral("lives in your menu bar"),
                         QStringLiteral("Open System Settings"), QStringLiteral("Reveal in Finder"),
                         QStringLiteral("its TCC cache"), QStringLiteral("macOS requires"), QStringLiteral("Machine")})
                  .size(),
              6);
}

// Each permission button, on a desktop with or without a settings panel for it: the command the
// program launcher started, or the advice the window shows.
TEST(PermissionActions, EachButtonStartsTheDesktopsPanelOrExplainsWhatToDo)
{
    using Launch = platform::FakeProgramLauncher::Launch;
    // Runs one button; the widget where its advice would show.
    using Press = std::function<QWidget *(UiFixture &, std::vector<std::unique_ptr<QWidget>> &)>;
    // Signed in with permissions missing, the popover shows its permission rows. The press clicks
    // "Allow" on the named row and returns that row.
    const auto popoverAllow = [](const char *row) -> Press {
        return [row](UiFixture &f, std::vector<std::unique_ptr<QWidget>> &keep) -> QWidget * {
            f.storeSession();
            f.launch();
            auto *popover = new vono::ui::MenuBarPopoverView(f.popoverEnvironment());
            // keep owns every widget a press creates, so each lives until its case has been
            // checked.
            keep.emplace_back(popover);
            popover->show();
            auto *r = named<vono::ui::PermissionRow>(popover, row);
            find<QPushButton>(r, QStringLiteral("Allow"))->click();
            return r;
        };
    };
    // Opens the view on the permissions step with an empty completion callback and triggers the
    // given menu item: 0 is the prompt, 1 is the desktop's settings.
    const auto onboardingMenu = [](const char *row, int item) -> Press {
        return [row, item](UiFixture &f, std::vector<std::unique_ptr<QWidget>> &keep) -> QWidget * {
            f.launch();
            auto *view = new vono::OnboardingView({}, vono::OnboardingView::Step::permissions, f.onboardingServices());
            keep.emplace_back(view);
            view->show();
            auto *r = named<vono::ui::PermissionRow>(view, row);
            r->requestMenu()->actions()[item]->trigger();
            return r;
        };
    };
    // Turns microphone sharing on first, so that microphoneRow exists among the settings rows.
    const auto settingsOpen = [](const char *row) -> Press {
        return [row](UiFixture &f, std::vector<std::unique_ptr<QWidget>> &keep) -> QWidget * {
            f.launch();
            f.defaults.setBool(QStringLiteral("vono.host.microphoneEnabled"), true);
            auto *settings = new vono::ui::SettingsView(f.settingsEnvironment());
            keep.emplace_back(settings);
            settings->show();
            auto *r = named<vono::ui::PermissionRow>(settings, row);
            named<QPushButton>(r, "openButton")->click();
            return r;
        };
    };
    // The Display tab's own button. Its advice shows on the tab, so the tab is returned.
    const Press displayTabOpen = [](UiFixture &f, std::vector<std::unique_ptr<QWidget>> &keep) -> QWidget * {
        f.launch();
        auto *settings = new vono::ui::SettingsView(f.settingsEnvironment());
        keep.emplace_back(settings);
        settings->show();
        named<QPushButton>(settings, "openScreenRecordingButton")->click();
        return named(settings, "displayTab");
    };

    // The programs the fake launcher can find. A case lists which of them are installed.
    const QString gcc = QStringLiteral("gnome-control-center");
    const QString pavu = QStringLiteral("pavucontrol");
    const QString kde = QStringLiteral("systemsettings");
    const QStringList everything{gcc, pavu, kde};
    // A case with no launch expects the advice to show instead.
    struct Case {
        const char *action;
        Press press;
        Pane pane;
        const char *desktop;
        QStringList installed;
        std::optional<Launch> launched; // none: the advice shows
    };
    // Only the microphone pane launches anything. Screen recording and accessibility show advice
    // on every desktop. The microphone shows advice only when none of the programs is installed.
    const Case cases[] = {
        {"popover Allow Screen Recording", popoverAllow("screenRecordingRow"), Pane::screenRecording, "GNOME", everything, {}},
        {"popover Allow Accessibility", popoverAllow("accessibilityRow"), Pane::accessibility, "KDE", everything, {}},
        {"onboarding prompt Screen Recording", onboardingMenu("screenRecordingRow", 0), Pane::screenRecording, "GNOME",
         everything, {}},
        {"onboarding settings Accessibility", onboardingMenu("accessibilityRow", 1), Pane::accessibility, "GNOME",
         everything, {}},
        {"Settings Open Screen Recording", settingsOpen("screenRecordingRow"), Pane::screenRecording, "GNOME", everything, {}},
        {"Settings Open Accessibility", settingsOpen("accessibilityRow"), Pane::accessibility, "KDE", everything, {}},
        {"Display tab Open Screen Recording", displayTabOpen, Pane::screenRecording, "GNOME", everything, {}},
        {"Settings Open Microphone on GNOME", settingsOpen("microphoneRow"), Pane::microphone, "ubuntu:GNOME", everything,
         Launch{gcc, {QStringLiteral("sound")}}},
        {"Settings Open Microphone on Plasma", settingsOpen("microphoneRow"), Pane::microphone, "KDE", everything,
         Launch{kde, {QStringLiteral("kcm_pulseaudio")}}},
        {"Settings Open Microphone on Xfce", settingsOpen("microphoneRow"), Pane::microphone, "XFCE", everything,
         Launch{pavu, {QStringLiteral("--tab=4")}}},
        {"Settings Open Microphone with nothing installed", settingsOpen("microphoneRow"), Pane::microphone, "GNOME", {}, {}},
    };
    // Each case gets a fresh fixture with both permissions missing.
    for (const Case &c : cases) {
        UiFixture f;
        // Both missing, so that every row offers its buttons.
        f.probe.screen = false;
        f.probe.input = false;
        f.launcher.installed = c.installed;
        // The desktop string is split on ':', so "ubuntu:GNOME" gives two entries, and GNOME is
        // still found among them.
        f.settingsPanels.setCurrentDesktops(QString::fromLatin1(c.desktop).split(u':'));
        std::vector<std::unique_ptr<QWidget>> keep;
        QWidget *where = c.press(f, keep);
        ASSERT_NE(where, nullptr) << c.action;
        // A launch case expects exactly that one command and no advice. Any other case expects no
        // launch and the advice shown.
        if (c.launched) {
            EXPECT_EQ(f.launcher.launches(), std::vector<Launch>{*c.launched}) << c.action;
            EXPECT_FALSE(shows(where, help::noPanel(c.pane))) << c.action;
        } else {
            EXPECT_TRUE(f.launcher.launches().empty()) << c.action;
            EXPECT_TRUE(shows(where, help::noPanel(c.pane))) << c.action << ": no advice shown";
        }
        // No case sends anything to the URL opener.
        EXPECT_TRUE(f.urlOpener.opened().empty()) << c.action << ": nothing goes to the URL handler";
        // The widgets are destroyed here, while the fixture they were built over still exists.
        keep.clear();
    }
}
