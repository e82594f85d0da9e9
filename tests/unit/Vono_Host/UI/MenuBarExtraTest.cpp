// Where the desktop has no system tray, and when the application is launched again, the
// popover's content comes up as an ordinary window; the tray icon reads on any panel.
#include "unit/Vono_Host/UI/UiTestSupport.h"

#include "Platform/Desktop/ActivationPolicy.h"
#include "Vono_Host/UI/MenuBarExtra.h"
#include "Vono_Host/UI/MenuBarLabel.h"

#include <QMainWindow>
#include <QPainter>

using namespace ui_test;
using vono::ui::MenuBarExtra;
using vono::ui::MenuBarPopoverView;
using namespace std::chrono_literals;

namespace {

const QString NoTrayLine = QStringLiteral(
    "Your desktop has no system tray, so Vono Host opens in this window. Start Vono Host again to bring it back.");
const QString ReopenedLine = QStringLiteral("Vono Host is already running. You can also find it in your system tray.");

struct ExtraFixture : UiFixture {
    std::unique_ptr<MenuBarExtra> extra;
    bool tray = false;

    MenuBarExtra &make()
    {
        launch();
        extra = std::make_unique<MenuBarExtra>(popoverEnvironment());
        extra->trayAvailable = [this] { return tray; };
        return *extra;
    }
    // What main() does once the event loop runs.
    void finishLaunching()
    {
        app->appDelegate().applicationDidFinishLaunching();
        extra->launched(app->appDelegate());
        settle(); // past the delegate's 0.3 s
    }
    bool windowShown() const { return extra->window() && extra->window()->isVisible(); }
    ~ExtraFixture() { extra.reset(); }
};

void expectOrdinaryWindow(MenuBarExtra &extra, const QString &line)
{
    QWidget *window = extra.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowType(), Qt::Window) << "a popup or tool window has no taskbar entry";
    EXPECT_FALSE(window->windowFlags() & (Qt::FramelessWindowHint | Qt::CustomizeWindowHint))
        << "the window manager's title bar and close button";
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Vono Host"));
    EXPECT_EQ(extra.windowReasonText(), line);
    EXPECT_TRUE(shows(window, line));
    EXPECT_FALSE(extra.popover()->isVisible()) << "one of the two at a time";
}

} // namespace

TEST(TraylessWindow, AFirstLaunchWithoutATrayShowsTheWindowOnceOnboardingIsFinished)
{
    ExtraFixture f;
    f.storeSession();
    MenuBarExtra &extra = f.make();
    f.finishLaunching();
    QMainWindow *onboarding = f.onboardingWindow();
    ASSERT_NE(onboarding, nullptr);
    EXPECT_FALSE(f.windowShown()) << "onboarding comes first";

    named<QPushButton>(onboarding, "finishButton")->click();
    f.settle(0s);
    expectOrdinaryWindow(extra, NoTrayLine);
    // The window's content is the popover's, live: the ready block with the pairing code.
    EXPECT_EQ(extra.windowContent()->block(), MenuBarPopoverView::Block::ready);
    EXPECT_TRUE(shows(extra.window(), QStringLiteral("Ready to be controlled")));

    // Closed by the user, it comes back when the application is started again.
    extra.window()->close();
    EXPECT_FALSE(f.windowShown());
    extra.reopened(f.app->appDelegate());
    expectOrdinaryWindow(extra, NoTrayLine);
}

TEST(TraylessWindow, ALaunchAfterOnboardingShowsItAtOnceAndOnlyWithoutATray)
{
    for (const bool tray : {false, true}) {
        ExtraFixture f;
        f.tray = tray;
        f.defaults.setBool(QString::fromLatin1(vono::AppDelegate::HasCompletedOnboardingKey), true);
        MenuBarExtra &extra = f.make();
        f.finishLaunching();
        EXPECT_EQ(f.onboardingWindow(), nullptr);
        EXPECT_EQ(f.windowShown(), !tray) << "tray " << tray;
        if (!tray)
            expectOrdinaryWindow(extra, NoTrayLine);
        // Launched again: the window, also beside a tray, saying where else to find it.
        if (extra.window())
            extra.window()->close();
        extra.reopened(f.app->appDelegate());
        expectOrdinaryWindow(extra, tray ? ReopenedLine : NoTrayLine);
    }
}

TEST(TraylessWindow, AReopenBeforeOnboardingIsDoneBringsOnboardingNotTheWindow)
{
    ExtraFixture f;
    MenuBarExtra &extra = f.make();
    f.finishLaunching();
    QMainWindow *onboarding = f.onboardingWindow();
    ASSERT_NE(onboarding, nullptr);
    extra.reopened(f.app->appDelegate());
    EXPECT_FALSE(f.windowShown());
    EXPECT_TRUE(onboarding->isVisible());
}

TEST(TraylessWindow, StaysAnOrdinaryWindowWhenTheApplicationGoesBackToTheTray)
{
    ExtraFixture f;
    f.defaults.setBool(QString::fromLatin1(vono::AppDelegate::HasCompletedOnboardingKey), true);
    MenuBarExtra &extra = f.make();
    f.finishLaunching();
    ASSERT_TRUE(f.windowShown());
    QWidget other;
    other.show();
    platform::QtActivationPolicy policy;
    policy.setPolicy(platform::ActivationPolicy::Policy::accessory);
    EXPECT_EQ(extra.window()->windowType(), Qt::Window) << "keeps its taskbar entry";
    EXPECT_TRUE(extra.window()->isVisible());
    EXPECT_EQ(other.windowType(), Qt::Tool) << "other windows leave the taskbar as before";
    policy.setPolicy(platform::ActivationPolicy::Policy::regular);
}

// A white outline alone vanishes on a light panel: every state's icon must stand out from a
// white and from a black panel over a good part of its area.
TEST(TrayIcon, EveryStateStandsOutOnLightAndDarkPanels)
{
    using Kind = vono::HostStatusService::ConnectionState::Kind;
    for (const Kind kind : {Kind::offline, Kind::connecting, Kind::online, Kind::error}) {
        const QIcon icon = vono::ui::MenuBarLabel::iconFor(kind);
        for (const QColor panel : {QColor(Qt::white), QColor(0xf6, 0xf5, 0xf4), QColor(Qt::black), QColor(0x24, 0x24, 0x24)}) {
            QImage shot(22, 22, QImage::Format_ARGB32);
            shot.fill(panel);
            QPainter painter(&shot);
            icon.paint(&painter, shot.rect());
            painter.end();
            int distinct = 0;
            for (int y = 0; y < shot.height(); ++y) {
                for (int x = 0; x < shot.width(); ++x) {
                    const QColor c = shot.pixelColor(x, y);
                    const int lightness = qAbs(qGray(c.rgb()) - qGray(panel.rgb()));
                    distinct += lightness > 60;
                }
            }
            EXPECT_GT(distinct, 22 * 22 / 3) << int(kind) << " on " << qPrintable(panel.name());
        }
    }
}
