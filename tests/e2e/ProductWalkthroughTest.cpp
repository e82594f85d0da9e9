// The windows as a person meets them, through the vono-host-local executable on a private desktop
// with a window manager, a keyring, an accessibility bus and, in one run, a tray (VONO_WALKTHROUGH_TRAY;
// the other run is a desktop without one, as stock GNOME Shell is), against the local stack on
// 127.0.0.1:27800 in a network namespace of its own. The desktop's browser is the scripted one:
// it approves the local sign-in page and hands the redirect to the host's scheme handler.
// Widgets are found and read over AT-SPI, as a screen reader finds them, and pressed with real
// pointer clicks at the places they occupy on screen.
#include "AccessibleTree.h"
#include "LocalStack.h"
#include "PointerClick.h"
#include "PrivateNetwork.h"
#include "ProductRig.h"
#include "Waiting.h"

#include "Platform/Defaults/SettingsDefaults.h"
#include "Vono_Host/App/AppDelegate.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

namespace {

constexpr quint16 StackPort = 27800;
constexpr bool WithTray = VONO_WALKTHROUGH_TRAY;
const QString NoTrayLine = QStringLiteral(
    "Your desktop has no system tray, so Vono Host opens in this window. Start Vono Host again to bring it back.");
const QString ReopenedLine = QStringLiteral("Vono Host is already running. You can also find it in your system tray.");
constexpr int SignInWaitMs = 60'000;
constexpr int WaitMs = 30'000;
const QString OnboardingTitle = QStringLiteral("Welcome to Vono Host");
// The windows' smallest text (the caption style) is 10 pixels high: a label lower than that is
// squashed, not showing a line of it.
constexpr int SmallestTextPixels = 10;

using Node = AccessibleTree::Node;

class ProductWalkthrough : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(loopbackNamespaceIsolated()) << "the walkthrough needs a network namespace of its own (root)";
        // Nobody sits at this desktop to press Allow: the stack signs the local account in.
        stack.identity().asksConsent = false;
        ASSERT_TRUE(stack.start(StackPort)) << "port " << StackPort << " is taken in the test's namespace";
        QString why;
        ASSERT_TRUE(tree.connect(&why)) << why.toStdString();
        ASSERT_TRUE(tree.watchShown());
        ASSERT_TRUE(installScriptedBrowser(QStringLiteral(VONO_SCRIPTED_BROWSER_BINARY),
                                           QStringLiteral(VONO_HOST_LOCAL_BINARY), &why))
            << why.toStdString();
    }

    // The first showing object of the host named `name`, in its windows or its popups, within
    // `timeoutMs`; with `pressable`, only one that has an action (a button, not its caption).
    std::optional<Node> waitFor(const QString &name, bool pressable = false, int timeoutMs = WaitMs)
    {
        std::optional<Node> found;
        test_wait::waitUntil([&] { return (found = findNow(name, pressable)).has_value(); }, timeoutMs);
        return found;
    }
    std::optional<Node> waitForButton(const QString &name) { return waitFor(name, true); }

    std::optional<Node> findNow(const QString &name, bool pressable = false)
    {
        return tree.findAnywhere(app, [&](const Node &node) {
            return tree.name(node) == name && (!pressable || !tree.actions(node).isEmpty());
        });
    }

    bool waitGone(const QString &name)
    {
        return test_wait::waitUntil([&] { return !findNow(name); }, WaitMs);
    }

    // A person's click on the middle of what `node` occupies on screen.
    bool click(const std::optional<Node> &node)
    {
        if (!node)
            return false;
        const QRect box = tree.extents(*node);
        return box.isValid() && test_pointer::click(box.center());
    }

    // The pairing code the card under `root` shows.
    QString pairingCodeUnder(const Node &root)
    {
        const QRegularExpression shape(QStringLiteral("^[0-9A-Z]{4}-[0-9A-Z]{4}$"));
        const auto card = tree.findNamed(root, QStringLiteral("Pairing code"));
        if (!card)
            return {};
        const auto code = tree.find(*card, [&](const Node &node) { return shape.match(tree.name(node)).hasMatch(); });
        return code ? tree.name(*code) : QString();
    }

    // The tray icon's window, as the tray embedded it: the host's small window at the top edge.
    QRect trayIcon(qint64 pid)
    {
        QRect found;
        test_wait::waitUntil([&] {
            QProcess search;
            search.start(QStringLiteral("xdotool"),
                         {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                          QString::number(pid)});
            search.waitForFinished(10'000);
            for (const QByteArray &id : search.readAllStandardOutput().split('\n')) {
                if (id.isEmpty())
                    continue;
                QProcess geometry;
                geometry.start(QStringLiteral("xdotool"),
                               {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::fromLatin1(id)});
                geometry.waitForFinished(10'000);
                QMap<QByteArray, int> value;
                for (const QByteArray &line : geometry.readAllStandardOutput().split('\n')) {
                    const qsizetype equals = line.indexOf('=');
                    if (equals > 0)
                        value[line.left(equals)] = line.mid(equals + 1).toInt();
                }
                const QRect box(value["X"], value["Y"], value["WIDTH"], value["HEIGHT"]);
                // Embedded icons are about the tray's height (24); trayer keeps Qt's icon
                // window narrow, its picture centred on it.
                if (box.height() >= 16 && box.height() <= 32 && box.width() >= 1 && box.width() <= 32)
                    found = box;
            }
            return found.isValid();
        });
        return found;
    }

    // Closes the host's window titled `title` as a person does with the keyboard: the window
    // manager's Alt+F4 (openbox's default binding), pressed through XTest.
    bool closeWindowTitled(qint64 pid, const QString &title)
    {
        return pressInWindowTitled(pid, title, QStringLiteral("alt+F4"));
    }

    // Activates the host's window titled `title` and presses `keys` there through XTest.
    bool pressInWindowTitled(qint64 pid, const QString &title, const QString &keys)
    {
        QProcess search;
        search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                 QStringLiteral("--pid"), QString::number(pid), QStringLiteral("--name"),
                                                 u'^' + QRegularExpression::escape(title) + u'$'});
        search.waitForFinished(10'000);
        const QByteArray id = search.readAllStandardOutput().split('\n').value(0).trimmed();
        if (id.isEmpty())
            return false;
        QProcess key;
        key.start(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                                              QString::fromLatin1(id), QStringLiteral("key"),
                                              QStringLiteral("--clearmodifiers"), keys});
        return key.waitForFinished(10'000) && key.exitCode() == 0;
    }

    // What of the window titled `title` a person cannot read in full, as a screen reader finds
    // it: a label reaching outside the window, or lower than one line of the smallest text.
    QString unreadableIn(const QString &title)
    {
        const auto window = tree.findNamed(app, title, QStringLiteral("frame"));
        if (!window)
            return u"no window " + title;
        const QRect area = tree.extents(*window);
        QStringList found;
        tree.find(*window, [&](const Node &node) {
            if (tree.roleName(node) != u"label" || tree.name(node).isEmpty())
                return false;
            const QRect box = tree.extents(node);
            if (!area.contains(box) || box.height() < SmallestTextPixels)
                found << QStringLiteral("\"%1\" at %2,%3 %4x%5 in the window at %6,%7 %8x%9")
                             .arg(tree.name(node).left(60)).arg(box.x()).arg(box.y()).arg(box.width())
                             .arg(box.height()).arg(area.x()).arg(area.y()).arg(area.width()).arg(area.height());
            return false;
        });
        return found.join(u'\n');
    }

    bool startWithAccessibility()
    {
        QProcessEnvironment accessible;
        accessible.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        if (!host.start(accessible))
            return false;
        return test_wait::waitUntil([&] {
            const auto found = tree.application(host.pid());
            if (found)
                app = *found;
            return found.has_value();
        });
    }

    QString diagnostics()
    {
        return u"host's windows:\n" + tree.describe(app).join(u'\n') + u"\nhost output:\n"
               + QString::fromLocal8Bit(host.output()) + u"\nstack:\n" + log.join(u'\n');
    }

    QStringList log;
    LocalStack stack{[this](const QString &line) { log << line; }};
    AccessibleTree tree;
    HostProcess host;
    Node app;
};

} // namespace

TEST_F(ProductWalkthrough, FirstLaunchOnboardingThenThePopoverAndSettings)
{
    ASSERT_TRUE(startWithAccessibility()) << "the host never joined the accessibility bus\n"
                                          << host.output().toStdString();

    // First launch, no stored session: onboarding asks to sign in. Run from a build folder, it
    // says so above the steps; every step can still be read in full.
    const QString signIn = QStringLiteral("Sign in to Vono Host with your Harbent Account");
    const auto signInButton = waitForButton(signIn);
    ASSERT_TRUE(signInButton) << diagnostics().toStdString();
    EXPECT_TRUE(stack.relay().devices().empty());
    EXPECT_TRUE(findNow(QStringLiteral("Move Vono Host to an install folder"))) << diagnostics().toStdString();
    EXPECT_EQ(unreadableIn(OnboardingTitle).toStdString(), "");

    // "Sign in" goes through the desktop's browser; onboarding moves on by itself.
    ASSERT_TRUE(click(signInButton));
    ASSERT_TRUE(waitFor(QStringLiteral("Allow system permissions"), false, SignInWaitMs)) << diagnostics().toStdString();
    const QString device = waitForPresentDevice(stack, WaitMs);
    ASSERT_FALSE(device.isEmpty()) << diagnostics().toStdString();
    const QString code = LocalStack::pairingCode(device);

    // Both permissions show granted on this desktop; Continue goes on.
    for (const QString &permission : {QStringLiteral("Screen Recording"), QStringLiteral("Accessibility")}) {
        const auto row = waitFor(permission);
        ASSERT_TRUE(row) << permission.toStdString();
        EXPECT_TRUE(tree.find(*row, [&](const Node &node) { return tree.name(node) == u"Allowed"; }))
            << permission.toStdString() << " not shown as allowed\n" << diagnostics().toStdString();
    }
    EXPECT_EQ(unreadableIn(OnboardingTitle).toStdString(), "");
    ASSERT_TRUE(click(waitForButton(QStringLiteral("Continue"))));

    // The ready step shows the code the relay registration produced.
    const auto ready = waitFor(QStringLiteral("You're ready"));
    ASSERT_TRUE(ready) << diagnostics().toStdString();
    EXPECT_EQ(pairingCodeUnder(app), code);
    EXPECT_EQ(unreadableIn(OnboardingTitle).toStdString(), "");

    // Launch at login through the switch's accessibility action, as a screen reader turns it:
    // a copy in a build folder is refused, and the window says why beside the switch.
    const auto launchAtLogin = waitForButton(QStringLiteral("Launch Vono Host at login"));
    ASSERT_TRUE(launchAtLogin) << diagnostics().toStdString();
    ASSERT_TRUE(tree.doAction(*launchAtLogin, QStringLiteral("Toggle"))) << tree.actions(*launchAtLogin).join(u' ').toStdString();
    const auto refusal = waitFor(QStringLiteral("Launch at login is only for an installed copy; this one runs from ")
                                 + QFileInfo(QStringLiteral(VONO_HOST_LOCAL_BINARY)).absolutePath()
                                 + QStringLiteral(", a build folder."));
    EXPECT_TRUE(refusal) << diagnostics().toStdString();
    EXPECT_FALSE(tree.isChecked(*launchAtLogin)) << "the refused switch stayed on";
    EXPECT_EQ(unreadableIn(OnboardingTitle).toStdString(), "");

    // "Finish" closes onboarding and the completion is stored.
    ASSERT_TRUE(click(waitForButton(QStringLiteral("Finish"))));
    ASSERT_TRUE(waitGone(QStringLiteral("You're ready"))) << diagnostics().toStdString();
    const platform::SettingsDefaults stored(platform::SettingsDefaults::standardPath(QStringLiteral(VONO_HOST_LOCAL_APP_ID)));
    EXPECT_TRUE(stored.boolean(QString::fromLatin1(vono::AppDelegate::HasCompletedOnboardingKey)));

    // The tray icon opens the popover at its ready block, with the same code. Without a tray
    // the same content comes up by itself as a window, saying why.
    QRect icon;
    if (WithTray) {
        icon = trayIcon(host.pid());
        ASSERT_TRUE(icon.isValid()) << "no tray icon window";
        ASSERT_TRUE(test_pointer::click(icon.center()));
    } else {
        EXPECT_TRUE(waitFor(NoTrayLine)) << "no window in place of the tray\n" << diagnostics().toStdString();
    }
    const auto readyBlock = waitFor(QStringLiteral("Ready to be controlled"));
    ASSERT_TRUE(readyBlock) << "the popover did not open\n" << diagnostics().toStdString();
    EXPECT_EQ(pairingCodeUnder(*readyBlock), code);

    // The advertise switch takes the host off the relay and back.
    const int connections = stack.relay().presenceConnectionCount(device);
    const auto advertise = waitForButton(QStringLiteral("Advertise this computer"));
    ASSERT_TRUE(advertise) << diagnostics().toStdString();
    EXPECT_TRUE(tree.isChecked(*advertise));
    ASSERT_TRUE(click(advertise));
    EXPECT_TRUE(test_wait::waitUntil([&] { return !stack.relay().isPresent(device); })) << "still present";
    EXPECT_TRUE(test_wait::waitUntil([&] { return !tree.isChecked(*advertise); })) << "the switch still shows on";
    ASSERT_TRUE(click(advertise));
    EXPECT_TRUE(test_wait::waitUntil([&] { return stack.relay().isPresent(device); })) << "not back";
    EXPECT_TRUE(test_wait::waitUntil([&] { return tree.isChecked(*advertise); })) << "the switch still shows off";
    EXPECT_EQ(stack.relay().presenceConnectionCount(device), connections + 1);

    // "Settings…" in the footer's menu opens Settings; the popover goes, the window stays.
    ASSERT_TRUE(click(waitForButton(QStringLiteral("More"))));
    ASSERT_TRUE(click(waitForButton(QStringLiteral("Settings\u2026")))) << diagnostics().toStdString();
    if (WithTray) {
        ASSERT_TRUE(waitGone(QStringLiteral("Ready to be controlled"))) << "the popover stayed open";
    }
    const auto signOut = waitForButton(QStringLiteral("Sign out"));
    ASSERT_TRUE(signOut) << "Settings did not open at its Account tab\n" << diagnostics().toStdString();

    if (WithTray) {
        // The next click on the tray icon opens the popover again, the one after closes it.
        ASSERT_TRUE(test_pointer::clickWhenFree(icon.center())) << "the closed menu kept the pointer";
        EXPECT_TRUE(waitFor(QStringLiteral("Ready to be controlled"))) << "the click on the icon was lost";
        ASSERT_TRUE(test_pointer::click(icon.center()));
        EXPECT_TRUE(waitGone(QStringLiteral("Ready to be controlled")));
    } else {
        // Closed, the window comes back when the host is started again.
        ASSERT_TRUE(closeWindowTitled(host.pid(), QStringLiteral("Vono Host"))) << diagnostics().toStdString();
        ASSERT_TRUE(waitGone(NoTrayLine)) << "the window did not close\n" << diagnostics().toStdString();
        ASSERT_TRUE(host.answersALaterLaunch()) << diagnostics().toStdString();
        EXPECT_TRUE(waitFor(NoTrayLine)) << "a second launch showed nothing\n" << diagnostics().toStdString();
        EXPECT_TRUE(waitFor(QStringLiteral("Ready to be controlled"))) << diagnostics().toStdString();
    }

    // "Sign out" there takes the host offline.
    ASSERT_TRUE(click(signOut));
    EXPECT_TRUE(test_wait::waitUntil([&] { return !stack.relay().isPresent(device); })) << "still present";

    if (WithTray) {
        // The next click on the tray icon opens the popover, now asking to sign in.
        ASSERT_TRUE(test_pointer::clickWhenFree(icon.center())) << "the closed popover kept the pointer";
        EXPECT_TRUE(waitFor(QStringLiteral("Sign in to be controllable"))) << "the popover did not open again\n"
                                                                             << diagnostics().toStdString();
        EXPECT_FALSE(findNow(QStringLiteral("Ready to be controlled")));
        ASSERT_TRUE(test_pointer::click(icon.center()));
        EXPECT_TRUE(waitGone(QStringLiteral("Sign in to be controllable")));

        // Started again beside a tray, the host shows the same content as a window, saying
        // where else to find it.
        ASSERT_TRUE(host.answersALaterLaunch()) << diagnostics().toStdString();
        EXPECT_TRUE(waitFor(ReopenedLine)) << "a second launch showed nothing\n" << diagnostics().toStdString();
        EXPECT_TRUE(waitFor(QStringLiteral("Sign in to be controllable")));
    } else {
        // The window follows: it asks to sign in now.
        EXPECT_TRUE(waitFor(QStringLiteral("Sign in to be controllable"))) << diagnostics().toStdString();
        EXPECT_FALSE(findNow(QStringLiteral("Ready to be controlled")));
    }
}

// Quit while onboarding is still open on a first launch: the tray's "Quit Vono Host" (without a
// tray, the window's own Ctrl+Q) ends the process, though the window itself may not be closed.
TEST_F(ProductWalkthrough, QuitDuringOnboardingEndsTheHost)
{
    ASSERT_TRUE(startWithAccessibility()) << "the host never joined the accessibility bus\n"
                                          << host.output().toStdString();
    ASSERT_TRUE(waitForButton(QStringLiteral("Sign in to Vono Host with your Harbent Account")))
        << diagnostics().toStdString();
    if (WithTray) {
        const QRect icon = trayIcon(host.pid());
        ASSERT_TRUE(icon.isValid()) << "no tray icon window";
        ASSERT_TRUE(test_pointer::click(icon.center()));
        ASSERT_TRUE(click(waitForButton(QStringLiteral("More")))) << diagnostics().toStdString();
        ASSERT_TRUE(click(waitForButton(QStringLiteral("Quit Vono Host")))) << diagnostics().toStdString();
    } else {
        ASSERT_TRUE(pressInWindowTitled(host.pid(), OnboardingTitle, QStringLiteral("ctrl+q")))
            << diagnostics().toStdString();
    }
    EXPECT_TRUE(test_wait::waitUntil([&] { return !host.running(); }, WaitMs)) << diagnostics().toStdString();
    EXPECT_EQ(host.ending().toStdString(), "exit code 0") << diagnostics().toStdString();
}
