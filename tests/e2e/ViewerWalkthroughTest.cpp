// What a new user meets, end to end: the run command's start-up on a private two-monitor desktop
// (the local stack approving the sign-in, vono-host-local on its first launch), then a viewer in
// headless Chromium on the stack's page that finishes onboarding, types, switches monitors,
// changes quality, copies text and finally signs the host out from its Settings, through the
// stream alone, as a person at that page would.
// Positions on the host's screen come from what the picture shows and from window geometry.
#include "DisplayTestSupport.h"
#include "PrivateNetwork.h"
#include "ProductRig.h"
#include "ReceiverWindow.h"
#include "Waiting.h"
#include "XClipboard.h"

#include "Platform/Defaults/SettingsDefaults.h"
#include "Vono_Host/App/AppDelegate.h"
#include "Vono_Host/UI/MenuBarPopoverView.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

// Not the built-in port: the run command's --port moves the stack and the host together, the
// host (and the sign-in) through VONO_LOCAL_STACK_PORT.
constexpr quint16 StackPort = 47911;
constexpr int SessionWaitMs = 30'000;

// desktop-env's two monitors, "L" and "R", side by side.
constexpr QSize MonitorSize(1920, 1080);
const QString Left = QStringLiteral("L (1920\u00d71080)");
const QString Right = QStringLiteral("R (1920\u00d71080)");

// The onboarding window's background, top to bottom, and its "Finish" button (the view's theme).
const QColor OnboardingTop = QColor::fromRgbF(0.18f, 0.06f, 0.40f);
const QColor OnboardingBottom = QColor::fromRgbF(0.06f, 0.04f, 0.12f);
const QColor Accent(0x0A, 0x84, 0xFF);
const QString OnboardingTitle = QStringLiteral("Welcome to Vono Host");

// Where things sit in the host's fixed layouts, in a window's own pixels: the popover's "more"
// button from its bottom left corner (a 28-pixel button in a footer with 12- and 10-pixel
// margins); in Settings, the Account tab and that tab's "Sign out".
constexpr QPoint MoreButtonFromBottomLeft(26, 23);
constexpr QPoint AccountTab(68, 33);
constexpr QPoint SignOutButton(148, 116);
const QString SettingsTitle = QStringLiteral("Settings");
const QString HostWindowClass = QStringLiteral("vono-host-local");

// Our own window on the left monitor, the one the host shows first.
const QColor ReceiverColour(0x2E, 0x8B, 0x57);

// Encoding and scaling move a flat colour by a few steps per channel.
constexpr int ColourTolerance = 12;

bool near(const QColor &seen, const QColor &expected)
{
    return std::abs(seen.red() - expected.red()) <= ColourTolerance
           && std::abs(seen.green() - expected.green()) <= ColourTolerance
           && std::abs(seen.blue() - expected.blue()) <= ColourTolerance;
}

// A point of the monitor at `monitorX`, in fractions of it.
QPointF fractionOf(QPoint point, int monitorX = 0)
{
    return QPointF((point.x() - monitorX + 0.5) / MonitorSize.width(), (point.y() + 0.5) / MonitorSize.height());
}

QColor mix(const QColor &from, const QColor &to, double at)
{
    return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * at),
                            float(from.greenF() + (to.greenF() - from.greenF()) * at),
                            float(from.blueF() + (to.blueF() - from.blueF()) * at));
}

std::string describe(const std::optional<Viewer::Picture> &picture)
{
    if (!picture)
        return "no picture";
    QString text = QStringLiteral("%1x%2").arg(picture->size.width()).arg(picture->size.height());
    for (const QColor &c : picture->colours)
        text += QStringLiteral(" (%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue());
    return text.toStdString();
}

// `rect` on the monitor whose left edge is at `monitorX`, in fractions of that monitor.
QRectF onMonitor(const QRect &rect, int monitorX)
{
    return QRectF(double(rect.x() - monitorX) / MonitorSize.width(), double(rect.y()) / MonitorSize.height(),
                  double(rect.width()) / MonitorSize.width(), double(rect.height()) / MonitorSize.height());
}

// A grid of small regions over `window`'s content: text and rows differ between its steps.
QList<QRectF> gridOf(const QRectF &window)
{
    QList<QRectF> cells;
    constexpr int Columns = 8, Rows = 12;
    for (int row = 0; row < Rows; ++row) {
        for (int column = 0; column < Columns; ++column) {
            cells << QRectF(window.x() + window.width() * column / Columns, window.y() + window.height() * row / Rows,
                            window.width() / Columns, window.height() / Rows);
        }
    }
    return cells;
}

bool samePicture(const Viewer::Picture &a, const Viewer::Picture &b)
{
    if (a.size != b.size || a.colours.size() != b.colours.size())
        return false;
    for (std::size_t i = 0; i < a.colours.size(); ++i) {
        if (!near(a.colours[i], b.colours[i]))
            return false;
    }
    return true;
}

class ProductWalkthrough : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(loopbackNamespaceIsolated()) << "the walkthrough needs a network namespace of its own (root)";
        qputenv("VONO_LOCAL_STACK_PORT", QByteArray::number(StackPort));
    }

    void TearDown() override
    {
        if (HasFailure()) {
            // The host logs every captured frame: its whole output goes to a file.
            const QString hostLog = QStringLiteral(VONO_SCREENSHOT_OUTPUT_DIR "/walkthrough-host.log");
            QDir().mkpath(QStringLiteral(VONO_SCREENSHOT_OUTPUT_DIR));
            if (QFile file(hostLog); file.open(QIODevice::WriteOnly))
                file.write(host.output());
            std::fprintf(stderr, "--- stack\n%s\n--- host: %s\n--- browser\n%s\n", stack.output().right(20'000).constData(),
                         qPrintable(hostLog), viewer.browserOutput().right(10'000).toUtf8().constData());
            viewer.saveScreenshot(QStringLiteral(VONO_SCREENSHOT_OUTPUT_DIR), QStringLiteral("walkthrough-failure"));
        }
        viewer.kill();
        host.stop();
        stack.stop();
    }

    // Waits until the picture is `size` and each region shows its colour.
    bool waitForPicture(QSize size, const QList<QRectF> &regions, const std::vector<QColor> &colours)
    {
        return test_wait::waitUntil(
            [&] {
                last = viewer.picture(regions);
                if (!last || last->size != size || last->colours.size() != colours.size())
                    return false;
                for (std::size_t i = 0; i < colours.size(); ++i) {
                    if (!near(last->colours[i], colours[i]))
                        return false;
                }
                return true;
            },
            SessionWaitMs);
    }

    // Clicks `point` through the picture and returns the host's window that opened, once one did.
    std::optional<QRect> clickOpening(QPoint point, const std::function<bool(const QRect &)> &wanted)
    {
        const std::map<quint32, QRect> before = desktop::visibleWindows(HostWindowClass);
        if (!viewer.click(fractionOf(point)))
            return std::nullopt;
        std::optional<QRect> opened;
        test_wait::waitUntil(
            [&] {
                for (const auto &[id, rect] : desktop::visibleWindows(HostWindowClass)) {
                    if (!before.count(id) && wanted(rect))
                        opened = rect;
                }
                return opened.has_value();
            },
            SessionWaitMs);
        return opened;
    }

    // Whether the stack printed a line that matches `pattern`.
    bool printed(const QString &pattern) { return QString::fromUtf8(stack.output()).contains(QRegularExpression(pattern)); }

    static QString defaultsPath()
    {
        return platform::SettingsDefaults::standardPath(QStringLiteral(VONO_HOST_LOCAL_APP_ID));
    }

    StackProcess stack;
    HostProcess host;
    Viewer viewer;
    std::optional<Viewer::Picture> last;
};

} // namespace

TEST_F(ProductWalkthrough, ANewUserFinishesOnboardingUsesTheDesktopThroughThePageAndSignsOut)
{
    // The run command's start-up, on a desktop where nothing of the host was stored yet.
    ASSERT_FALSE(QFileInfo::exists(defaultsPath()));
    ASSERT_TRUE(stack.start(QStringLiteral(VONO_LOCAL_STACK_BINARY), StackPort)) << stack.output().toStdString();
    QByteArray signInOutput;
    ASSERT_EQ(signInAsTheRunCommandDoes(QStringLiteral(VONO_LOCAL_SIGN_IN_BINARY), &signInOutput), 0)
        << signInOutput.toStdString();
    // A code typed before the host is up names no device; the stack says so in its output, and
    // the code the run command prints is still only the one the host registered with.
    ASSERT_TRUE(viewer.open(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(StackPort))));
    // Wide enough that the page's bar never wraps: what arrives in it (the display list, the
    // statistics) then leaves the picture where it is.
    ASSERT_TRUE(viewer.setViewport(QSize(1600, 1000)));
    ASSERT_TRUE(viewer.connect(QStringLiteral("ZZZZ-0000")));
    ASSERT_TRUE(test_wait::waitUntil([&] { return printed(QStringLiteral("invite: no device with pairing code ZZZZ-0000\n")); }))
        << stack.output().toStdString();
    EXPECT_EQ(stack.printedPairingCode(), QString());
    ReceiverWindow receiver(QRect(QPoint(0, 0), MonitorSize), ReceiverColour);
    receiver.show();
    ASSERT_TRUE(host.start());
    QString code;
    ASSERT_TRUE(test_wait::waitUntil([&] { return !(code = stack.printedPairingCode()).isEmpty(); }, SessionWaitMs))
        << "the stack printed no pairing code";
    // Registered is not yet online: the host opens its presence right after.
    ASSERT_TRUE(test_wait::waitUntil([&] { return printed(u"presence open: \".*\" " + code + u'\n'); }, SessionWaitMs))
        << "the host never went online";

    // The viewer enters the code and sees the left monitor, our window on it.
    EXPECT_FALSE(viewer.controlsShown()) << "session controls shown before any session";
    ASSERT_TRUE(viewer.connect(code));
    ASSERT_TRUE(viewer.waitForVideo(SessionWaitMs)) << viewer.state().toStdString();
    ASSERT_TRUE(viewer.waitForControls(SessionWaitMs)) << "the control channel never opened";
    ASSERT_TRUE(viewer.page().waitFor(QStringLiteral("document.getElementById('displays').options.length === 2")));
    EXPECT_EQ(viewer.displayChoices(), (QStringList{Left, Right}));
    // The default preset's size, whatever H.264 level Chromium answered (3.1).
    const QSize shown(1440, 810);
    const QList<QRectF> corners{QRectF(0.05, 0.05, 0.1, 0.1), QRectF(0.85, 0.85, 0.1, 0.1)};
    EXPECT_TRUE(waitForPicture(shown, corners, {ReceiverColour, ReceiverColour})) << describe(last);

    // Onboarding opened where the pointer is, on the right monitor: the page's display list
    // shows it there.
    const std::optional<QRect> onboarding = desktop::windowGeometry(OnboardingTitle);
    ASSERT_TRUE(onboarding) << "no onboarding window on first launch";
    ASSERT_GE(onboarding->x(), MonitorSize.width());
    ASSERT_TRUE(viewer.chooseDisplay(1));
    const QRectF window = onMonitor(*onboarding, MonitorSize.width());
    // Its left margin holds only the background, from violet at the top to near black.
    const auto strip = [&](double at) {
        return QRectF(window.x() + 4.0 / MonitorSize.width(), window.y() + window.height() * at,
                      12.0 / MonitorSize.width(), 6.0 / MonitorSize.height());
    };
    EXPECT_TRUE(waitForPicture(shown, {strip(0.15), strip(0.9), corners[1]},
                               {mix(OnboardingTop, OnboardingBottom, 0.15), mix(OnboardingTop, OnboardingBottom, 0.9),
                                Qt::black}))
        << describe(last);
    viewer.saveScreenshot(QStringLiteral(VONO_SCREENSHOT_OUTPUT_DIR), QStringLiteral("walkthrough-onboarding"));
    // The README's picture is this one, made again with the windows' references.
    if (qEnvironmentVariable("VONO_UPDATE_SCREENSHOTS") == QLatin1String("1"))
        viewer.saveScreenshot(QStringLiteral(VONO_DOCS_DIR), QStringLiteral("viewer-page"));

    // "Finish" is the accent-coloured button at the bottom right, and so is "Continue" on the
    // permissions step before it: onboarding opens at the ready step when the stored session was
    // restored before it appeared, and otherwise stays at the permissions step (on a busy machine
    // the keyring answers late). As a person does, the button is clicked until the window goes,
    // each click awaiting what it brought about: the window gone, or another step on screen.
    const QList<QRectF> content = gridOf(window);
    const auto steady = [&] {
        std::optional<Viewer::Picture> previous;
        test_wait::waitUntil([&] {
            const auto now = viewer.picture(content);
            const bool same = now && previous && samePicture(*now, *previous);
            previous = now;
            return same;
        }, SessionWaitMs);
        return previous;
    };
    QStringList clicked;
    for (int click = 0; click < 3 && desktop::windowGeometry(OnboardingTitle); ++click) {
        const std::optional<Viewer::Picture> before = steady();
        ASSERT_TRUE(before) << "no picture of onboarding";
        const std::optional<QRectF> button = viewer.find(
            Accent, 24, QRectF(window.center().x(), window.center().y(), window.width() / 2, window.height() / 2));
        ASSERT_TRUE(button) << "no Finish or Continue button in the picture";
        clicked << QStringLiteral("%1,%2").arg(button->center().x()).arg(button->center().y());
        ASSERT_TRUE(viewer.click(button->center()));
        ASSERT_TRUE(test_wait::waitUntil(
            [&] {
                if (!desktop::windowGeometry(OnboardingTitle))
                    return true;
                const auto now = viewer.picture(content);
                return now && !samePicture(*now, *before);
            },
            SessionWaitMs))
            << "the click changed nothing on screen; clicked " << clicked.join(u' ').toStdString();
    }
    EXPECT_TRUE(test_wait::waitUntil([&] { return !desktop::windowGeometry(OnboardingTitle); }, SessionWaitMs))
        << "onboarding is still open; clicked " << clicked.join(u' ').toStdString();
    EXPECT_TRUE(test_wait::waitUntil(
        [&] {
            return platform::SettingsDefaults(defaultsPath())
                .boolean(QString::fromLatin1(vono::AppDelegate::HasCompletedOnboardingKey));
        },
        SessionWaitMs))
        << "completion was not stored";
    EXPECT_TRUE(waitForPicture(shown, {strip(0.5)}, {Qt::black})) << "the window is still shown: " << describe(last);

    // Back on the left monitor, text typed on the page reaches our window.
    ASSERT_TRUE(viewer.chooseDisplay(0));
    EXPECT_TRUE(waitForPicture(shown, corners, {ReceiverColour, ReceiverColour})) << describe(last);
    ASSERT_TRUE(display_test::giveKeyboardTo(receiver));
    receiver.clearEvents();
    ASSERT_TRUE(viewer.type(QStringLiteral("hello vono 42")));
    EXPECT_TRUE(test_wait::waitUntil([&] { return receiver.typedText() == QStringLiteral("hello vono 42"); }))
        << "typed: " << receiver.typedText().toStdString();

    // A faster quality: the picture shrinks to 960 wide and still shows the same monitor.
    ASSERT_TRUE(viewer.chooseQuality(QStringLiteral("fast")));
    EXPECT_TRUE(waitForPicture(QSize(960, 540), corners, {ReceiverColour, ReceiverColour})) << describe(last);

    // Text copied on the page lands on the host's clipboard, and the host's comes back.
    const QString fromPage = QStringLiteral("from the page \u00e9 1");
    ASSERT_TRUE(viewer.sendClipboard(fromPage));
    std::optional<QString> onHost;
    EXPECT_TRUE(test_wait::waitUntil([&] { return (onHost = x_clipboard::text()) == fromPage; }, SessionWaitMs))
        << "host clipboard: " << onHost.value_or(QStringLiteral("<none>")).toStdString();
    {
        const QString fromHost = QStringLiteral("from the host \u20ac 2");
        x_clipboard::Owner owner(fromHost);
        EXPECT_TRUE(test_wait::waitUntil([&] { return viewer.clipboardPanelText() == fromHost; }, SessionWaitMs))
            << "page clipboard: " << viewer.clipboardPanelText().toStdString();
    }
    viewer.saveScreenshot(QStringLiteral(VONO_SCREENSHOT_OUTPUT_DIR), QStringLiteral("walkthrough-session"));

    // "Disconnect": the host leaves the session and stays online for the next viewer.
    ASSERT_TRUE(viewer.disconnect());
    EXPECT_EQ(viewer.state(), QStringLiteral("Disconnected"));
    EXPECT_FALSE(viewer.controlsShown());
    EXPECT_TRUE(test_wait::waitUntil([&] { return printed(QStringLiteral("signalling closed \\(\\d+\\): session \\S+, host\n")); },
                                     SessionWaitMs))
        << "the host kept its signalling socket";
    EXPECT_TRUE(host.running()) << host.ending().toStdString();

    // Signing out through Settings, clicked through the stream: the viewer comes back, and our
    // window leaves the left monitor to the tray.
    receiver.hide();
    ASSERT_TRUE(viewer.connect(code));
    ASSERT_TRUE(viewer.waitForVideo(SessionWaitMs)) << viewer.state().toStdString();
    ASSERT_TRUE(viewer.waitForControls(SessionWaitMs)) << "the control channel never opened";
    ASSERT_TRUE(viewer.page().waitFor(QStringLiteral("document.getElementById('displays').options.length === 2")));

    // The tray icon sits in trayer's panel, at the top right of the left monitor.
    const std::optional<QRect> panel = desktop::trayPanel();
    ASSERT_TRUE(panel) << "no system tray";
    ASSERT_LT(panel->right(), MonitorSize.width());
    const std::optional<QRect> popover =
        clickOpening(panel->center(), [](const QRect &r) { return r.size() == vono::ui::MenuBarPopoverView::Size; });
    ASSERT_TRUE(popover) << "the popover did not open";
    const std::optional<QRect> menu = clickOpening(
        QPoint(popover->left() + MoreButtonFromBottomLeft.x(), popover->bottom() - MoreButtonFromBottomLeft.y()),
        [](const QRect &r) { return r.width() < 400 && r.height() < 200; });
    ASSERT_TRUE(menu) << "the more menu did not open";
    // "Settings…" is the second of its three items (updates, Settings, a separator, quit).
    ASSERT_TRUE(viewer.click(fractionOf(QPoint(menu->left() + menu->width() / 3, menu->top() + menu->height() * 45 / 100))));
    std::optional<QRect> settings;
    ASSERT_TRUE(test_wait::waitUntil([&] { return (settings = desktop::windowGeometry(SettingsTitle)).has_value(); },
                                     SessionWaitMs))
        << "Settings did not open";
    ASSERT_LT(settings->right(), MonitorSize.width());
    ASSERT_TRUE(viewer.click(fractionOf(settings->topLeft() + AccountTab)));
    viewer.saveScreenshot(QStringLiteral(VONO_SCREENSHOT_OUTPUT_DIR), QStringLiteral("walkthrough-settings"));
    ASSERT_TRUE(viewer.click(fractionOf(settings->topLeft() + SignOutButton)));

    // The host revokes its session, leaves the relay and the viewer's session with it.
    EXPECT_TRUE(test_wait::waitUntil([&] { return stack.output().contains("POST /api/sessions/revoke 200"); },
                                     SessionWaitMs))
        << "no sign-out reached the identity service";
    EXPECT_TRUE(test_wait::waitUntil([&] { return printed(u"presence closed \\(\\d+\\): \".*\" " + code + u'\n'); },
                                     SessionWaitMs))
        << "the device stayed online";
    EXPECT_TRUE(test_wait::waitUntil([&] { return viewer.state() != QStringLiteral("Connected"); }, SessionWaitMs))
        << "the page still shows a session";
    EXPECT_FALSE(viewer.controlsShown()) << "state \"" << viewer.state().toStdString() << "\"";
    // Trying again, the page tells that the device is offline.
    ASSERT_TRUE(viewer.connect(code));
    EXPECT_TRUE(test_wait::waitUntil([&] { return viewer.message().contains(QStringLiteral("not online")); },
                                     SessionWaitMs))
        << "state \"" << viewer.state().toStdString() << "\", message \"" << viewer.message().toStdString() << "\"";
    EXPECT_TRUE(host.running()) << "signing out keeps the host running; " << host.ending().toStdString();
    viewer.saveScreenshot(QStringLiteral(VONO_SCREENSHOT_OUTPUT_DIR), QStringLiteral("walkthrough-offline"));
}
