// A whole host session, started as an accepted invite starts it, against headless Chromium and
// Firefox as the viewer: everything real but the relay (see SessionRig). Each case runs one
// session in its own two-monitor desktop; what the viewer decodes and receives comes back through the signalling
// socket, what reaches the desktop is caught by the test's own windows.
#include "DisplayTestSupport.h"
#include "PrivateNetwork.h"
#include "RealParts.h"
#include "OwnResources.h"
#include "SessionRig.h"
#include "XClipboard.h"
#include "support/PrintedOutput.h"

#include "Platform/Display/MacKeyCodes.h"
#include "Platform/Display/ModifierFlags.h"
#include "Platform/WebRTC/RTCDataChannel.h"
#include "Platform/WebRTC/RTCMediaSource.h"
#include "Platform/WebRTC/RTCPeerConnection.h"

#include <QJsonArray>

#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>


using namespace platform;
using vono::ScreenCaptureService;
using vono::SessionCoordinator;

namespace {

// Encoding and scaling move a flat colour by two or three steps per channel; a range or matrix
// mislabelled between the host and the viewer moves it by ten and more.
constexpr int ColourTolerance = 8;

bool near(const QColor &seen, const QColor &expected)
{
    return std::abs(seen.red() - expected.red()) <= ColourTolerance &&
           std::abs(seen.green() - expected.green()) <= ColourTolerance &&
           std::abs(seen.blue() - expected.blue()) <= ColourTolerance;
}

std::string describe(const SessionRig::Sample &sample)
{
    QString text = QStringLiteral("%1x%2").arg(sample.width).arg(sample.height);
    for (const QColor &c : sample.colours)
        text += QStringLiteral(" (%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue());
    return text.toStdString();
}

QRectF inset(const QRectF &rect, double by)
{
    return rect.adjusted(by, by, -by, -by);
}

using Browser = RemoteViewer::Browser;

class SessionEndToEnd : public ::testing::TestWithParam<Browser> {
protected:
    void SetUp() override
    {
        if (const QString missing = RemoteViewer::unavailable(GetParam()); !missing.isEmpty()) {
            if (RemoteViewer::requiredHere())
                FAIL() << missing.toStdString();
            GTEST_SKIP() << missing.toStdString();
        }
        // Outside CI the session may run in the machine's own namespace: it uses loopback only.
        VONO_PREFER_REAL_PART(loopbackNamespaceIsolated(), "a private network namespace (needs root)");
        ASSERT_EQ(rig.prepare(desktopChanges()).toStdString(), "");
        ASSERT_EQ(rig.startViewer().toStdString(), "");
        rig.startSession();
        if (desktopChanges()) {
            ASSERT_EQ(rig.waitForRunningSession().toStdString(), "");
        }
        ASSERT_TRUE(SessionRig::waitUntil([&] { return !rig.hostSystemMessages(QStringLiteral("display_inventory")).empty(); }));
        active = quint32(rig.hostSystemMessages(QStringLiteral("display_inventory"))
                             .front().value(QStringLiteral("activeDisplayID")).toInteger());
        other = rig.displays().front().id == active ? rig.displays().back().id : rig.displays().front().id;
    }

    // Whether something on the desktop keeps changing during the session, as a clock would.
    virtual bool desktopChanges() const { return true; }

    void TearDown() override
    {
        if (HasFailure()) {
            std::fprintf(stderr, "%s\n", rig.diagnostics().right(60'000).toUtf8().constData());
            return;
        }
        // The app session token never reaches the host's log or anything the process printed
        // (the viewer's own output, which holds its page address, is not the host's).
        rig.endSession();
        std::fprintf(stderr, "printed-output check\n");
        printed.stop();
        ASSERT_TRUE(printed.text().contains(QStringLiteral("printed-output check")));
        const QStringList leaked = PrintedOutput::secretsIn(printed.text() + rig.hostLog(), {SessionRig::Token});
        EXPECT_TRUE(leaked.isEmpty()) << "the host printed the token " << qPrintable(leaked.join(u", "));
    }

    // Waits until the viewer shows monitor `displayId` at `width` x `height`, the size the preset
    // gives whatever H.264 level the viewer answered: its colour around the patch and the patch
    // colour inside it, both inset so edges blurred by scaling stay out.
    void expectPicture(quint32 displayId, int width, int height)
    {
        const QRectF patch = rig.patchOf(displayId);
        const QList<QRectF> regions{inset(patch, 0.03), QRectF(0.02, 0.02, 0.15, 0.15), QRectF(0.83, 0.83, 0.15, 0.15)};
        std::optional<SessionRig::Sample> last;
        const bool shown = SessionRig::waitUntil([&] {
            last = rig.sample(regions);
            return last && last->width == width && last->height == height && last->colours.size() == 3 &&
                   near(last->colours[0], SessionRig::patchColour()) && near(last->colours[1], rig.colourOf(displayId)) &&
                   near(last->colours[2], rig.colourOf(displayId));
        });
        EXPECT_TRUE(shown) << "display " << displayId << " expected at " << width << "x" << height << ", seen "
                           << (last ? describe(*last) : std::string("nothing"));
    }

    void click(quint32 displayId, QPointF fraction) { clickLands(displayId, fraction, rig.pointOn(displayId, fraction)); }

    // Clicks at `fraction` of the picture and expects the press and release on the receiver of
    // `receiverId` at the root pixel `expected`. Returns where the press landed.
    std::optional<QPoint> clickLands(quint32 receiverId, QPointF fraction, QPoint expected)
    {
        SCOPED_TRACE(QStringLiteral("click at %1,%2").arg(fraction.x()).arg(fraction.y()).toStdString());
        ReceiverWindow &window = rig.receiver(receiverId);
        window.clearEvents();
        for (const char *type : {"mouse-down", "mouse-up"}) {
            EXPECT_TRUE(rig.sendControl({{QStringLiteral("type"), QString::fromLatin1(type)},
                                         {QStringLiteral("x"), fraction.x()},
                                         {QStringLiteral("y"), fraction.y()},
                                         {QStringLiteral("button"), QStringLiteral("left")}}));
        }
        // A press soon after one at the same place reaches the window as a double click.
        EXPECT_TRUE(SessionRig::waitUntil([&] {
            return (window.sawPointer(QEvent::MouseButtonPress, expected, 2) ||
                    window.sawPointer(QEvent::MouseButtonDblClick, expected, 2)) &&
                   window.sawPointer(QEvent::MouseButtonRelease, expected, 2);
        })) << "expected a click at " << expected.x() << "," << expected.y() << "; got " << window.pointer().size()
            << " pointer events, last at "
            << (window.pointer().empty() ? std::string("-")
                                         : QStringLiteral("%1,%2").arg(window.pointer().back().global.x())
                                               .arg(window.pointer().back().global.y()).toStdString());
        std::optional<QPoint> pressed;
        for (const ReceiverWindow::Pointer &p : window.pointer()) {
            if (p.type == QEvent::MouseButtonPress || p.type == QEvent::MouseButtonDblClick) {
                EXPECT_EQ(p.button, Qt::LeftButton);
                pressed = p.global;
            }
        }
        return pressed;
    }

    std::vector<QString> clipboardTextsAtViewer() const
    {
        std::vector<QString> texts;
        for (const QJsonObject &m : rig.hostSystemMessages(QStringLiteral("clipboard_update")))
            texts.push_back(m.value(QStringLiteral("text")).toString());
        return texts;
    }

    PrintedOutput printed; // before the rig: all the host prints is seen
    SessionRig rig{GetParam()};
    quint32 active = 0;
    quint32 other = 0;
};

class StillDesktop : public SessionEndToEnd {
protected:
    bool desktopChanges() const override { return false; }
};

} // namespace

// Nothing changes on screen from before the viewer connects: capture reports the display idle
// after its first picture, yet the viewer must still be shown it.
TEST_P(StillDesktop, TheViewerSeesTheMonitorAlthoughNothingChanges)
{
    expectPicture(active, 1440, 810);
}

TEST_P(SessionEndToEnd, TheViewerSeesTheMonitorAndItsInputLandsThere)
{
    ASSERT_TRUE(SessionRig::waitUntil([&] { return !rig.hostSystemMessages(QStringLiteral("client_info_request")).empty(); }));
    EXPECT_EQ(rig.hostSystemMessages(QStringLiteral("client_info_request")).size(), 1u);

    const QJsonObject inventory = rig.hostSystemMessages(QStringLiteral("display_inventory")).front();
    EXPECT_EQ(rig.capture().activeDisplayID(), std::optional<quint32>(active));
    const QJsonArray listed = inventory.value(QStringLiteral("displays")).toArray();
    ASSERT_EQ(listed.size(), 2);
    for (const DisplayInfo &display : rig.displays()) {
        const auto entry = std::find_if(listed.begin(), listed.end(), [&](const QJsonValue &v) {
            return v.toObject().value(QStringLiteral("id")).toInteger() == qint64(display.id);
        });
        ASSERT_NE(entry, listed.end()) << "display " << display.id << " missing from " << SessionRig::json(inventory).toStdString();
        EXPECT_EQ(entry->toObject().value(QStringLiteral("width")).toInt(), 1920);
        EXPECT_EQ(entry->toObject().value(QStringLiteral("height")).toInt(), 1080);
        EXPECT_FALSE(entry->toObject().value(QStringLiteral("name")).toString().isEmpty());
    }

    // 1920x1080 under the default longest edge of 1440.
    expectPicture(active, 1440, 810);

    ASSERT_TRUE(rig.pointerArrives(active, QPointF(0.5, 0.5)));
    for (const QPointF fraction : {QPointF(0.1, 0.1), QPointF(0.5, 0.5), QPointF(0.93, 0.87), QPointF(0.0, 0.0),
                                   QPointF(0.999, 0.999)}) {
        click(active, fraction);
    }

    ReceiverWindow &window = rig.receiver(active);
    ASSERT_TRUE(display_test::giveKeyboardTo(window));
    window.clearEvents();
    const auto key = [&](quint16 code, bool down, quint64 flags) {
        ASSERT_TRUE(rig.sendControl({{QStringLiteral("type"), down ? QStringLiteral("key-down") : QStringLiteral("key-up")},
                                     {QStringLiteral("keyCode"), code},
                                     {QStringLiteral("modifiers"), qint64(flags)}}));
    };
    // Shift held by the viewer around "a", then "e" alone: Shift must not stay down.
    key(mac_key::Shift, true, event_flag::Shift);
    key(mac_key::ANSI_A, true, event_flag::Shift);
    key(mac_key::ANSI_A, false, event_flag::Shift);
    key(mac_key::Shift, false, 0);
    key(mac_key::ANSI_E, true, 0);
    key(mac_key::ANSI_E, false, 0);
    EXPECT_TRUE(SessionRig::waitUntil([&] { return window.typedText() == QStringLiteral("Ae"); }))
        << "typed: " << window.typedText().toStdString();
    const auto a = std::find_if(window.keys().begin(), window.keys().end(),
                                [](const ReceiverWindow::Key &k) { return k.key == Qt::Key_A; });
    ASSERT_NE(a, window.keys().end());
    EXPECT_TRUE(a->modifiers.testFlag(Qt::ShiftModifier));
}

TEST_P(SessionEndToEnd, SwitchingMonitorsAndShrinkingThePictureFollowTheViewer)
{
    expectPicture(active, 1440, 810);

    ASSERT_TRUE(rig.sendControl({{QStringLiteral("type"), QStringLiteral("system")},
                                 {QStringLiteral("event"), QStringLiteral("display_switch_request")},
                                 {QStringLiteral("displayID"), qint64(other)}}));
    ASSERT_TRUE(SessionRig::waitUntil([&] { return rig.hostSystemMessages(QStringLiteral("display_inventory")).size() >= 2; }));
    const QJsonObject switched = rig.hostSystemMessages(QStringLiteral("display_inventory")).back();
    EXPECT_EQ(switched.value(QStringLiteral("activeDisplayID")).toInteger(), qint64(other));
    EXPECT_TRUE(rig.hostSystemMessages(QStringLiteral("display_switch_failed")).empty());
    expectPicture(other, 1440, 810);
    // Input follows the picture to the other monitor.
    ASSERT_TRUE(rig.pointerArrives(other, QPointF(0.5, 0.5)));
    click(other, QPointF(0.2, 0.7));

    ASSERT_TRUE(rig.sendControl({{QStringLiteral("type"), QStringLiteral("system")},
                                 {QStringLiteral("event"), QStringLiteral("stream_settings_update")},
                                 {QStringLiteral("settings"), QJsonObject{{QStringLiteral("maxDimension"), 960}}}}));
    ASSERT_TRUE(SessionRig::waitUntil([&] { return !rig.hostSystemMessages(QStringLiteral("stream_settings_ack")).empty(); }));
    const QJsonObject ack = rig.hostSystemMessages(QStringLiteral("stream_settings_ack")).front();
    EXPECT_TRUE(ack.value(QStringLiteral("accepted")).toBool()) << SessionRig::json(ack).toStdString();
    EXPECT_EQ(ack.value(QStringLiteral("maxDimension")).toInt(), 960);
    EXPECT_EQ(rig.coordinator().streamSettings().maxDimension, 960);
    // Still the monitor switched to, now at the smaller size; clicks still map onto all of it.
    expectPicture(other, 960, 540);
    click(other, QPointF(0.75, 0.25));

    // Sharp: the whole 1920x1080 monitor, whichever H.264 level the viewer answered.
    ASSERT_TRUE(rig.sendControl({{QStringLiteral("type"), QStringLiteral("system")},
                                 {QStringLiteral("event"), QStringLiteral("stream_settings_update")},
                                 {QStringLiteral("settings"), QJsonObject{{QStringLiteral("preset"), QStringLiteral("sharp")}}}}));
    ASSERT_TRUE(SessionRig::waitUntil([&] { return rig.hostSystemMessages(QStringLiteral("stream_settings_ack")).size() >= 2; }));
    EXPECT_EQ(rig.coordinator().streamSettings().maxDimension, 1920);
    expectPicture(other, 1920, 1080);
    click(other, QPointF(0.25, 0.75));
}

TEST_P(SessionEndToEnd, ClipboardFlowsBothWaysWithoutEchoAndByeLeavesNothingBehind)
{
    const QString fromHost = QStringLiteral("from the host \u00e9 1");
    const QString fromViewer = QStringLiteral("from the viewer \u20ac 2");
    const QString fromHostAgain = QStringLiteral("from the host again 3");
    {
        x_clipboard::Owner owner(fromHost);
        ASSERT_TRUE(SessionRig::waitUntil([&] { return !clipboardTextsAtViewer().empty(); }));
        EXPECT_EQ(clipboardTextsAtViewer().front(), fromHost);

        ASSERT_TRUE(rig.sendControl({{QStringLiteral("type"), QStringLiteral("system")},
                                     {QStringLiteral("event"), QStringLiteral("clipboard_update")},
                                     {QStringLiteral("text"), fromViewer}}));
        std::optional<QString> seen;
        EXPECT_TRUE(SessionRig::waitUntil([&] {
            seen = x_clipboard::text();
            return seen == fromViewer;
        })) << "host clipboard: " << seen.value_or(QStringLiteral("<unreadable>")).toStdString();
    }
    {
        // The channel keeps order: had the viewer's text come back, it would arrive before this.
        x_clipboard::Owner again(fromHostAgain);
        ASSERT_TRUE(SessionRig::waitUntil([&] { return clipboardTextsAtViewer().size() >= 2; }));
        EXPECT_EQ(clipboardTextsAtViewer(), (std::vector<QString>{fromHost, fromHostAgain}));
    }

    // What the session started: the browser (and its helpers, in its own process group).
    const std::vector<pid_t> startedBefore = own_resources::childProcesses();
    bool hostSocketClosed = false;
    QObject::connect(&rig.relay(), &FakeRelay::signalClosed, [&](const QString &session, const QString &role, int) {
        hostSocketClosed = hostSocketClosed || (session == SessionRig::SessionId && role == QLatin1String("host"));
    });

    // Held by nobody once the session is over: a holder left over keeps the engine's pipeline,
    // its sockets and its threads.
    const std::weak_ptr<RTCPeerConnection> peer = rig.coordinator().peer();
    const std::weak_ptr<RTCDataChannel> channel = rig.coordinator().inputChannel();
    const std::weak_ptr<RTCVideoSource> videoSource = rig.coordinator().videoSource();
    ASSERT_FALSE(peer.expired());

    ASSERT_TRUE(rig.sendSignalFromViewer({{QStringLiteral("type"), QStringLiteral("bye")}}));
    ASSERT_TRUE(SessionRig::waitUntil([&] { return rig.coordinator().state() == SessionCoordinator::State::ended(); }))
        << "state " << int(rig.coordinator().state().kind);
    EXPECT_EQ(rig.capture().state(), ScreenCaptureService::State::idle());
    EXPECT_FALSE(rig.capture().activeDisplayID());
    EXPECT_FALSE(rig.input().activeDisplayId());
    EXPECT_FALSE(rig.coordinator().peer());
    EXPECT_FALSE(rig.coordinator().inputChannel());
    EXPECT_FALSE(rig.coordinator().signalTask());
    EXPECT_FALSE(rig.coordinator().sessionId());
    EXPECT_FALSE(rig.coordinator().hasClipboardSync());
    EXPECT_TRUE(SessionRig::waitUntil([&] { return peer.expired() && channel.expired() && videoSource.expired(); }))
        << "still held: " << (peer.expired() ? "" : "peer connection (use count " + std::to_string(peer.use_count()) + ") ")
        << (channel.expired() ? "" : "control channel ") << (videoSource.expired() ? "" : "video source");
    EXPECT_TRUE(SessionRig::waitUntil([&] { return hostSocketClosed; }));
    EXPECT_FALSE(rig.relay().isSignalConnected(SessionRig::SessionId, QStringLiteral("host")));

    rig.viewer().stop();
    for (const pid_t pid : startedBefore) {
        EXPECT_TRUE(SessionRig::waitUntil([&] { return !own_resources::processGroupAlive(pid) && ::kill(pid, 0) != 0; }))
            << "process " << pid << " (or its group) still runs";
    }
    EXPECT_TRUE(own_resources::childProcesses().empty());
    // Only the relay's listening socket may stay: the signalling sockets, the ICE servers'
    // request and every ICE socket of the engine are gone.
    QStringList sockets;
    EXPECT_TRUE(SessionRig::waitUntil([&] {
        sockets = own_resources::connectedInetSockets();
        return sockets.isEmpty();
    })) << sockets.join(u'\n').toStdString();
}

namespace {

// RandR monitors changed from a connection of the test's own. A change of several requests runs
// with the server grabbed, so that the host sees it whole, as it sees a monitor whose mode
// changes (xrandr cannot replace a monitor in one request: it deletes and adds).
class Monitors {
public:
    Monitors() : m_session(connectXcb()) {}

    bool change(const std::function<void(xcb_connection_t *, xcb_window_t)> &requests)
    {
        if (!m_session)
            return false;
        xcb_connection_t *c = m_session->get();
        xcb_grab_server(c);
        requests(c, m_session->root());
        xcb_ungrab_server(c);
        // A round trip: every request before it has been carried out (or refused).
        const XcbReply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        return sync && m_errors == 0 && !xcb_connection_has_error(c);
    }
    bool remove(const char *name)
    {
        return change([&](xcb_connection_t *c, xcb_window_t root) { check(c, xcb_randr_delete_monitor_checked(c, root, internAtom(c, name))); });
    }
    bool set(const char *name, QRect rect)
    {
        return change([&](xcb_connection_t *c, xcb_window_t root) { setMonitor(c, root, name, rect); });
    }
    // Gone and back at another size in one go.
    bool replace(const char *name, QRect rect)
    {
        return change([&](xcb_connection_t *c, xcb_window_t root) {
            check(c, xcb_randr_delete_monitor_checked(c, root, internAtom(c, name)));
            setMonitor(c, root, name, rect);
        });
    }
    QSize screen() const { return m_session ? rootSize(m_session->get(), m_session->root()) : QSize(); }

private:
    void setMonitor(xcb_connection_t *c, xcb_window_t root, const char *name, QRect rect)
    {
        xcb_randr_monitor_info_t info{};
        info.name = internAtom(c, name);
        info.x = int16_t(rect.x());
        info.y = int16_t(rect.y());
        info.width = uint16_t(rect.width());
        info.height = uint16_t(rect.height());
        info.width_in_millimeters = uint32_t(rect.width() * 254 / 960); // 96 dpi
        info.height_in_millimeters = uint32_t(rect.height() * 254 / 960);
        // Sent by hand: Debian 12's xcb_randr_set_monitor_checked() passes one more part than it
        // fills, so the request's length comes from whatever is on the stack.
        struct {
            uint8_t major;
            uint8_t minor;
            uint16_t length;
            xcb_window_t window;
        } header{0, 0, 0, root};
        iovec parts[4]{};
        parts[2] = {&header, sizeof header};
        parts[3] = {&info, sizeof info};
        const xcb_protocol_request_t request{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
        check(c, xcb_void_cookie_t{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &request)});
    }
    void check(xcb_connection_t *c, xcb_void_cookie_t cookie)
    {
        if (const XcbReply<xcb_generic_error_t> error{xcb_request_check(c, cookie)})
            ++m_errors;
    }

    Expected<XcbSession, Error> m_session;
    int m_errors = 0;
};

// Name, width and height of each display in a "display_inventory", in its order.
QStringList listed(const QJsonObject &inventory)
{
    QStringList displays;
    for (const QJsonValue &entry : inventory.value(QStringLiteral("displays")).toArray()) {
        const QJsonObject d = entry.toObject();
        displays << QStringLiteral("%1 %2x%3").arg(d.value(QStringLiteral("name")).toString())
                        .arg(d.value(QStringLiteral("width")).toInt()).arg(d.value(QStringLiteral("height")).toInt());
    }
    return displays;
}

class ChangingMonitors : public SessionEndToEnd {};

} // namespace

// The desktop's monitors change during a session as a laptop docking and undocking changes them.
// After each change the viewer gets the list RandR has (the monitors wholly on the screen), and a
// click at a quarter across and three quarters down the picture lands on that point of the
// captured display, wherever RandR now lists it and whichever comes first. A display the viewer
// offers but the desktop no longer has is refused with nothing else changing; the shown display
// going away ends the session, saying why.
TEST_P(ChangingMonitors, ClicksListsAndTheEndFollowTheDesktop)
{
    const quint32 left = rig.displays().front().id;
    const quint32 right = rig.displays().back().id;
    const QPointF quarter(0.25, 0.75);
    Monitors monitors;
    const auto inventories = [&] { return rig.hostSystemMessages(QStringLiteral("display_inventory")); };
    // Waits for the inventory a change brings; true when it lists `displays` and shows `shown`.
    const auto listArrives = [&](std::size_t before, const QStringList &displays, quint32 shown) {
        QStringList last;
        const bool arrived = SessionRig::waitUntil([&] {
            const auto sent = inventories();
            if (sent.size() <= before)
                return false;
            last = listed(sent.back());
            return last == displays && sent.back().value(QStringLiteral("activeDisplayID")).toInteger() == qint64(shown);
        });
        EXPECT_TRUE(arrived) << "expected [" << displays.join(QStringLiteral(", ")).toStdString() << "] showing "
                             << shown << ", last listed [" << last.join(QStringLiteral(", ")).toStdString() << "]";
        return arrived;
    };
    const auto note = [](const char *situation, QPoint expected, const std::optional<QPoint> &landed) {
        std::fprintf(stderr, "%s: expected %d,%d landed %s\n", situation, expected.x(), expected.y(),
                     landed ? QStringLiteral("%1,%2").arg(landed->x()).arg(landed->y()).toUtf8().constData() : "nowhere");
    };
    const auto switchTo = [&](quint32 id) {
        return rig.sendControl({{QStringLiteral("type"), QStringLiteral("system")},
                                {QStringLiteral("event"), QStringLiteral("display_switch_request")},
                                {QStringLiteral("displayID"), qint64(id)}});
    };

    // R shown.
    if (active != right) {
        const auto before = inventories().size();
        ASSERT_TRUE(switchTo(right));
        ASSERT_TRUE(listArrives(before, {"L 1920x1080", "R 1920x1080"}, right));
    }
    ASSERT_TRUE(rig.pointerArrives(right, QPointF(0.5, 0.5)));

    // The other monitor goes; the screen's output, now without a monitor, shows as one of its own.
    auto before = inventories().size();
    ASSERT_TRUE(monitors.remove("L"));
    ASSERT_TRUE(listArrives(before, {"R 1920x1080", "screen 3840x1080"}, right));
    note("R shown, L removed", {2400, 810}, clickLands(right, quarter, {2400, 810}));

    // One comes back, smaller; then it is shown.
    before = inventories().size();
    ASSERT_TRUE(monitors.set("L", {0, 0, 1280, 720}));
    ASSERT_TRUE(listArrives(before, {"R 1920x1080", "L 1280x720", "screen 3840x1080"}, right));
    note("R shown, L added back at 1280x720", {2400, 810}, clickLands(right, quarter, {2400, 810}));
    before = inventories().size();
    ASSERT_TRUE(switchTo(left));
    ASSERT_TRUE(listArrives(before, {"R 1920x1080", "L 1280x720", "screen 3840x1080"}, left));
    note("L shown at 1280x720", {320, 540}, clickLands(left, quarter, {320, 540}));

    // The shown one changes size (a new stream keeps the picture's shape).
    before = inventories().size();
    ASSERT_TRUE(monitors.replace("L", {0, 0, 1920, 1080}));
    ASSERT_TRUE(listArrives(before, {"R 1920x1080", "L 1920x1080", "screen 3840x1080"}, left));
    note("L shown, resized to 1920x1080", {480, 810}, clickLands(left, quarter, {480, 810}));

    // The screen shrinks under R: R lies past its edge and is no longer offered. (xrandr cannot
    // fit the old mode into it and says so, but shrinks the screen all the same.)
    before = inventories().size();
    display_test::run(QStringLiteral("xrandr"), {QStringLiteral("--fb"), QStringLiteral("2560x1080")});
    ASSERT_EQ(monitors.screen(), QSize(2560, 1080));
    ASSERT_TRUE(listArrives(before, {"L 1920x1080"}, left));
    note("L shown, screen shrunk to 2560x1080", {480, 810}, clickLands(left, quarter, {480, 810}));

    // A viewer that still offers R is refused: capture, input and the choice stay as they are,
    // and its list is put right at once.
    const auto starts = [&] { return rig.hostLog().count(QStringLiteral("Starting display capture")); };
    const qsizetype startsBefore = starts();
    const std::optional<quint32> chosen = rig.capture().selectedDisplayID();
    const std::optional<QRectF> bounds = rig.input().activeInputBounds();
    const auto failuresBefore = rig.hostSystemMessages(QStringLiteral("display_switch_failed")).size();
    before = inventories().size();
    ASSERT_TRUE(switchTo(right));
    ASSERT_TRUE(SessionRig::waitUntil(
        [&] { return rig.hostSystemMessages(QStringLiteral("display_switch_failed")).size() > failuresBefore; }));
    EXPECT_EQ(rig.hostSystemMessages(QStringLiteral("display_switch_failed")).back().value(QStringLiteral("message")),
              QStringLiteral("That display is no longer available."));
    ASSERT_TRUE(listArrives(before, {"L 1920x1080"}, left));
    EXPECT_EQ(starts(), startsBefore);
    EXPECT_EQ(rig.capture().activeDisplayID(), std::optional<quint32>(left));
    EXPECT_EQ(rig.capture().selectedDisplayID(), chosen);
    EXPECT_EQ(rig.input().activeInputBounds(), bounds);
    note("L shown, switch to R refused", {480, 810}, clickLands(left, quarter, {480, 810}));

    // The shown one goes: the session ends, and the log and the viewer say why.
    ASSERT_TRUE(monitors.remove("L"));
    const QString reason = QStringLiteral("capture stopped: the display is no longer connected");
    ASSERT_TRUE(SessionRig::waitUntil([&] { return rig.coordinator().state() == SessionCoordinator::State::error(reason); }))
        << "state " << int(rig.coordinator().state().kind) << " " << rig.coordinator().state().message.toStdString();
    EXPECT_TRUE(rig.hostLog().contains(QStringLiteral("Session failed: ") + reason));
    ASSERT_TRUE(SessionRig::waitUntil([&] { return !rig.reports(QStringLiteral("host_ended")).empty(); }));
    EXPECT_EQ(rig.reports(QStringLiteral("host_ended")).front().value(QStringLiteral("shown")).toString(),
              QStringLiteral("The display being shared was disconnected."));
    EXPECT_FALSE(rig.capture().activeDisplayID());
    EXPECT_FALSE(rig.input().activeDisplayId());
}

namespace {

std::string browserName(const ::testing::TestParamInfo<Browser> &param)
{
    return RemoteViewer::name(param.param).toStdString();
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Browsers, SessionEndToEnd, ::testing::Values(Browser::Chromium, Browser::Firefox), browserName);
// One browser: what it does here is the same page's work, and each start costs seconds.
INSTANTIATE_TEST_SUITE_P(Browsers, ChangingMonitors, ::testing::Values(Browser::Chromium), browserName);
INSTANTIATE_TEST_SUITE_P(Browsers, StillDesktop, ::testing::Values(Browser::Chromium, Browser::Firefox), browserName);
