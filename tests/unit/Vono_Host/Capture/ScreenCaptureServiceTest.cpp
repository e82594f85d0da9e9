/*
 * Unit tests for ScreenCaptureService that run entirely against a fake display layout, fake
 * capture, fake defaults store, fake clock and capturing log, plus two slow fakes defined further
 * down for ordering races. The static helpers (stream size, input bounds, capture configuration
 * and display name) are checked with case tables. The other tests build a Fixture, start the
 * service against a fake video source, and then inspect what the fakes recorded: streams created
 * and still live, keys written to the store, log lines and emitted signals. Service calls return
 * QCoro tasks that await() drives to completion. Work the service posts for later runs only when a
 * test calls FakeClock::flush() or advances the clock, which is how reports are ordered against
 * starts and stops.
 */
#include "Vono_Host/Capture/ScreenCaptureService.h"
#include "Vono_Host/App/Constants.h"

#include "Platform/Clock/FakeClock.h"
#include "Platform/Defaults/FakeDefaults.h"
#include "Platform/Display/FakeDisplayLayout.h"
#include "Platform/Display/FakeScreenCapture.h"
#include "Platform/Log/CapturingLog.h"
#include "Platform/WebRTC/FakeRTCMedia.h"
#include "tests/support/Await.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

using namespace vono;
using platform::CapturingLog;
using platform::DisplayInfo;
using Service = ScreenCaptureService;
using vono_test::await;

namespace {

// Builds a DisplayInfo whose pixel width and height are the bounds' size truncated to whole
// numbers, so 1512.7 becomes 1512. The fields follow DisplayInfo's aggregate order: id, name,
// width, height, scale, bounds, primary.
DisplayInfo display(quint32 id, QString name, QRectF bounds, bool primary = false,
                    double scale = 1.0)
{
    return {id, std::move(name), qint64(bounds.width()), qint64(bounds.height()), scale, bounds,
            primary};
}

// Two side-by-side displays. Right starts at x=1920 and is the primary, so any start without a
// stored selection captures 22.
const DisplayInfo Left = display(11, QStringLiteral("DP-1"), {0, 0, 1920, 1080}, false);
const DisplayInfo Right = display(22, QStringLiteral("HDMI-1"), {1920, 0, 2560, 1440}, true);

// Holds one set of fakes per test. Because the service is built on the first svc() call, a test
// can seed the defaults store and the layout before the service first reads them.
struct Fixture {
    platform::FakeDisplayLayout layout;
    platform::FakeScreenCapture capture;
    platform::FakeDefaults defaults;
    platform::FakeClock clock;
    CapturingLog log;
    // Handed to the service by start(). The test keeps its own reference so it can read the output
    // format the service set.
    std::shared_ptr<platform::FakeRTCVideoSource> source =
        std::make_shared<platform::FakeRTCVideoSource>();
    std::unique_ptr<Service> service;

    explicit Fixture(std::vector<DisplayInfo> displays = {Left, Right})
    {
        layout.setDisplays(std::move(displays));
    }
    Service &svc()
    {
        if (!service)
            service = std::make_unique<Service>(layout, capture, defaults, clock, log, Constants::appIdentifier());
        return *service;
    }
    // Drives the start to completion and returns its success flag.
    bool start() { return await(svc().start(source)); }
    // Keeps only Unified-kind messages under the service's own category, so the exact-line
    // comparisons ignore unrelated records.
    QStringList lines() const
    {
        return log.messages(CapturingLog::Kind::Unified, QString::fromLatin1(Service::LogCategory));
    }
    // The defaults key that holds the chosen display id. Tests write it directly to stand for a
    // choice made in an earlier run.
    const QString key = QString::fromLatin1(Service::SelectedDisplayKey);
};

} // namespace

TEST(ScreenCaptureService, StreamDimensionsShrinkToTheLongerEdgeAndStayEven)
{
    struct Case {
        QRectF content;
        double scale;
        qint64 displayW, displayH, maxDimension;
        int width, height;
    };
    // Both sides are scaled by maxDimension over the longer content edge, with the factor never
    // above 1, then rounded down to even and kept at least 2. For 1512x982 with a cap of 1440 the
    // factor is 1440/1512, giving 1440 and 935.2, which becomes 934. For 2560x1440 with a cap of
    // 1920, 1440 x 0.75 is exactly 1080.
    const Case cases[] = {
        {{0, 0, 1512, 982}, 2.0, 1512, 982, 1440, 1440, 934}, // 935 made even
        {{0, 0, 2560, 1440}, 1.0, 2560, 1440, 1920, 1920, 1080},
        {{0, 0, 2560, 1440}, 1.0, 2560, 1440, 3840, 2560, 1440}, // never scaled up
        {{0, 0, 1921, 1081}, 1.0, 1921, 1081, 3840, 1920, 1080},
        {{0, 0, 0, 0}, 1.0, 1000, 500, 3840, 1000, 500},          // empty content: reported size
        {{0, 0, 1000, 500}, 0.5, 1000, 500, 3840, 1000, 500},     // scale below 1 counts as 1
        {{0, 0, 1, 1}, 1.0, 1, 1, 3840, 2, 2},
        {{0, 0, 4000, 10}, 1.0, 4000, 10, 640, 640, 2},           // a thin side never goes below 2
    };
    for (const Case &c : cases) {
        // The content rectangle doubles as the display bounds. Width and height are then
        // overwritten so the empty-content case falls back to a reported size that differs from
        // the content.
        DisplayInfo d = display(1, QStringLiteral("d"), c.content);
        d.width = c.displayW;
        d.height = c.displayH;
        const auto [w, h] = Service::streamDimensions(d, {c.content, c.scale}, c.maxDimension);
        EXPECT_EQ(w, c.width) << c.content.width() << "x" << c.content.height();
        EXPECT_EQ(h, c.height) << c.content.width() << "x" << c.content.height();
    }
}

// The display sits at x=1920. Content counts as global when most of it overlaps the display;
// otherwise it is shifted by the display origin. {500,0,1920,1080} shares only 500 of its 1920
// width with the display (x 1920 to 2420), so it moves to x=2420.
TEST(ScreenCaptureService, InputBoundsAreGlobalOrMovedByTheDisplayOrigin)
{
    const DisplayInfo second = display(2, QStringLiteral("R"), {1920, 0, 1920, 1080});
    struct Case {
        QRectF content;
        QRectF expected;
    };
    const Case cases[] = {
        {{1920, 0, 1920, 1080}, {1920, 0, 1920, 1080}}, // already global
        {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}},    // display-local, moved
        {{0, 0, 0, 1080}, {1920, 0, 1920, 1080}},       // empty: the display's bounds
        {{500, 0, 1920, 1080}, {2420, 0, 1920, 1080}},  // overlaps less than half: local
        {{2800, 100, 1000, 500}, {2800, 100, 1000, 500}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Service::inputBounds(second, {c.content, 1.0}), c.expected) << c.content.x();
}

// Standard 4:2:0 mode captures BGRA with no colour matrix and queue depth 5. Accurate and
// high-depth modes capture full-range NV12 with a matrix and depth 6. The frame interval is whole
// nanoseconds per frame: 60 fps gives 16,666,666 ns, and 31 fps tests a rate that does not divide
// evenly. Every configuration must also pass the platform validator.
TEST(ScreenCaptureService, CaptureConfigurationFollowsColourModeAndRate)
{
    using Mode = StreamQualitySettings::ColorMode;
    struct Case {
        Mode mode;
        qint64 fps;
        quint32 format;
        bool matrix;
        int depth;
    };
    const Case cases[] = {
        {Mode::standard420, 30, platform::pixel_format::BGRA, false, 5},
        {Mode::accurate, 60, platform::pixel_format::NV12FullRange, true, 6},
        {Mode::highDepth, 31, platform::pixel_format::NV12FullRange, true, 6},
    };
    for (const Case &c : cases) {
        StreamQualitySettings s;
        s.colorMode = c.mode;
        s.fps = c.fps;
        const auto config = Service::captureConfiguration(1280, 720, s);
        EXPECT_EQ(config.pixelFormat, c.format);
        EXPECT_EQ(config.colorMatrix.has_value(), c.matrix);
        EXPECT_EQ(config.queueDepth, c.depth);
        EXPECT_EQ(config.minimumFrameInterval, std::chrono::nanoseconds(1'000'000'000 / c.fps));
        EXPECT_FALSE(config.showsCursor);
        EXPECT_TRUE(config.scalesToFit && config.preservesAspectRatio);
        EXPECT_TRUE(platform::validateCaptureConfiguration(config).hasValue());
    }
}

// An empty name falls back to the pixel size joined by a multiplication sign. Width 1512.7 shows
// as 1512 because display() truncated it.
TEST(ScreenCaptureService, NamesFallBackToTheDisplaySize)
{
    EXPECT_EQ(Service::humanReadableName(Left), QStringLiteral("DP-1"));
    EXPECT_EQ(Service::humanReadableName(display(3, {}, {0, 0, 1512.7, 982})),
              QStringLiteral("Display 1512\u00D7982"));
}

TEST(ScreenCaptureService, ReadsOnlyA32BitIntegerAsTheStoredSelection)
{
    // Only integers, or integer strings, in the unsigned 32-bit range count as a selection.
    // 4294967295 is the largest accepted and one more is refused. Negatives, doubles, booleans and
    // non-numeric strings give no selection.
    const std::pair<QVariant, std::optional<quint32>> cases[] = {
        {QVariant(qint64(22)), 22u},
        {QVariant(QStringLiteral("22")), 22u}, // how the INI store reads it back
        {QVariant(qint64(4294967295)), 4294967295u},
        {QVariant(qint64(4294967296)), std::nullopt},
        {QVariant(-1), std::nullopt},
        {QVariant(2.0), std::nullopt},
        {QVariant(QStringLiteral("DP-1")), std::nullopt},
        {QVariant(true), std::nullopt},
    };
    for (const auto &[stored, expected] : cases) {
        // A fresh Fixture for each case, so a newly built service reads the stored value.
        Fixture f;
        f.defaults.set(f.key, stored);
        EXPECT_EQ(f.svc().selectedDisplayID(), expected) << stored.toString().toStdString();
    }
}

// Both identical assignments reach the store, but only the first 22 and the clearing emit the
// signal, hence 2. Clearing removes the key rather than storing an empty value.
TEST(ScreenCaptureService, SelectionIsWrittenOnEveryAssignmentButNotifiesOnlyOnChange)
{
    Fixture f;
    QSignalSpy changes(&f.svc(), &Service::selectedDisplayIDChanged);
    f.svc().setSelectedDisplayID(22);
    f.svc().setSelectedDisplayID(22);
    EXPECT_EQ(f.defaults.writes().count(f.key), 2);
    EXPECT_EQ(f.defaults.values().value(f.key).toLongLong(), 22);
    f.svc().setSelectedDisplayID(std::nullopt);
    EXPECT_FALSE(f.defaults.contains(f.key));
    EXPECT_EQ(changes.count(), 2);
}

// The pick order is a stored selection that still exists, then the primary, then the first listed
// display. Start never erases a stale stored id, so selectedDisplayID keeps returning it.
TEST(ScreenCaptureService, StartChoosesSelectionThenPrimaryThenFirst)
{
    struct Case {
        std::vector<DisplayInfo> displays;
        std::optional<quint32> selection;
        quint32 captured;
    };
    const DisplayInfo leftSecondary = Left;
    // Right with its primary flag cleared, so the last case has no primary and falls to the first
    // entry, 11.
    const DisplayInfo rightSecondary = [] { auto d = Right; d.primary = false; return d; }();
    const Case cases[] = {
        {{Left, Right}, 11u, 11},
        {{Left, Right}, std::nullopt, 22},
        {{Left, Right}, 99u, 22}, // gone: the main display, and the selection stays
        {{leftSecondary, rightSecondary}, 99u, 11},
    };
    for (const Case &c : cases) {
        Fixture f(c.displays);
        if (c.selection)
            f.defaults.setInteger(f.key, *c.selection);
        ASSERT_TRUE(f.start());
        ASSERT_NE(f.capture.lastStream(), nullptr);
        EXPECT_EQ(f.capture.lastStream()->displayId(), c.captured);
        EXPECT_EQ(f.svc().activeDisplayID(), c.captured);
        EXPECT_EQ(f.svc().selectedDisplayID(), c.selection);
        EXPECT_EQ(f.svc().state(), Service::State::streaming());
    }
}

// A single 1512x982 display at scale 2 with the settings loaded from an empty store (cap 1440, 30
// fps, accurate colour). The stream is 1440x934, as in the size table, and accurate mode selects
// full-range NV12, logged as 420f. The video source gets the same size and rate. The log line must
// match exactly, including the six-decimal point scale and the input bounds.
TEST(ScreenCaptureService, StartConfiguresTheStreamSourceAndLogs)
{
    Fixture f({display(7, QStringLiteral("eDP-1"), {0, 0, 1512, 982}, true, 2.0)});
    ASSERT_TRUE(f.start());

    const auto *stream = f.capture.lastStream();
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(stream->isRunning());
    EXPECT_TRUE(stream->hasHandler());
    EXPECT_EQ(stream->configuration().width, 1440);
    EXPECT_EQ(stream->configuration().height, 934);
    EXPECT_EQ(stream->configuration().pixelFormat, platform::pixel_format::NV12FullRange);
    EXPECT_EQ(f.source->outputFormat(), (platform::FakeRTCVideoSource::Format{1440, 934, 30}));
    EXPECT_EQ(f.svc().activeInputBounds(), QRectF(0, 0, 1512, 982));
    EXPECT_EQ(f.svc().availableDisplays(),
              (QList<Service::DisplayOption>{{7, QStringLiteral("eDP-1"), 1512, 982}}));
    EXPECT_EQ(f.lines(),
              QStringList{QStringLiteral(
                  "Starting display capture displayID=7 name=eDP-1 native=1512x982 output=1440x934 "
                  "fps=30 maxDimension=1440 pixelFormat=420f pointScale=2.000000 "
                  "inputBounds=(0, 0, 1512, 982)")});
    // Log records carry the app identifier passed to the constructor as their subsystem.
    const auto &records = f.log.records();
    EXPECT_EQ(records.front().subsystem, Constants::appIdentifier());
}

// Four ways a start can fail: no displays, the capture refusing to start, the layout query
// failing, and a null video source. Each ends in an error whose text is checked word for word, and
// the last three prefix the cause with "capture start failed: ". A failed start leaves no active
// display, no active bounds and no live stream. The empty-desktop case also leaves the stored
// selection 11 in place.
TEST(ScreenCaptureService, StartFailuresLeaveTheErrorStateAndNothingHeld)
{
    {
        Fixture f(std::vector<DisplayInfo>{});
        f.defaults.setInteger(f.key, 11);
        EXPECT_FALSE(f.start());
        EXPECT_EQ(f.svc().state(), Service::State::error(QStringLiteral("no displays available")));
        EXPECT_EQ(f.svc().selectedDisplayID(), 11u);
        EXPECT_EQ(f.capture.created(), 0);
    }
    {
        Fixture f;
        f.capture.failStart(platform::displayError(platform::display_error::CaptureFailed,
                                                   QStringLiteral("MIT-SHM refused")));
        EXPECT_FALSE(f.start());
        EXPECT_EQ(f.svc().state(),
                  Service::State::error(QStringLiteral("capture start failed: MIT-SHM refused")));
        EXPECT_EQ(f.svc().activeDisplayID(), std::nullopt);
        EXPECT_EQ(f.svc().activeInputBounds(), std::nullopt);
        EXPECT_TRUE(f.capture.liveStreams().empty());
    }
    {
        Fixture f;
        f.layout.fail(platform::displayError(platform::display_error::ConnectionFailed,
                                             QStringLiteral("no X server")));
        EXPECT_FALSE(f.start());
        EXPECT_EQ(f.svc().state(),
                  Service::State::error(QStringLiteral("capture start failed: no X server")));
    }
    {
        Fixture f;
        // The null source is refused before any stream is created.
        EXPECT_FALSE(await(f.svc().start(nullptr)));
        EXPECT_EQ(f.svc().state(),
                  Service::State::error(QStringLiteral("capture start failed: no video source")));
        EXPECT_EQ(f.capture.created(), 0);
    }
}

// Start emits exactly two state changes. The first stop adds idle, and stopping again while idle
// adds nothing, so the count ends at 3. Stop also drops the stream and clears the active display
// and bounds.
TEST(ScreenCaptureService, StopForgetsTheStreamAndStatesNotifyOnlyOnChange)
{
    Fixture f;
    QSignalSpy states(&f.svc(), &Service::stateChanged);
    ASSERT_TRUE(f.start());
    EXPECT_EQ(states.count(), 2); // preparing, streaming (stop while idle changes nothing)
    await(f.svc().stop());
    EXPECT_EQ(f.svc().state(), Service::State::idle());
    EXPECT_TRUE(f.capture.liveStreams().empty());
    EXPECT_EQ(f.svc().activeDisplayID(), std::nullopt);
    EXPECT_EQ(f.svc().activeInputBounds(), std::nullopt);
    await(f.svc().stop());
    EXPECT_EQ(states.count(), 3);
}

// A successful refresh erases a stored selection that is missing from the new list, both in memory
// and in the store. A failed refresh empties the list but keeps selection 11.
TEST(ScreenCaptureService, RefreshClearsASelectionThatIsGone)
{
    Fixture f;
    f.defaults.setInteger(f.key, 99);
    const auto listed = await(f.svc().refreshAvailableDisplays());
    EXPECT_EQ(listed.size(), 2);
    EXPECT_EQ(f.svc().selectedDisplayID(), std::nullopt);
    EXPECT_FALSE(f.defaults.contains(f.key));

    f.svc().setSelectedDisplayID(11);
    f.layout.fail(platform::displayError(platform::display_error::ConnectionFailed, {}));
    EXPECT_TRUE(await(f.svc().refreshAvailableDisplays()).isEmpty());
    EXPECT_TRUE(f.svc().availableDisplays().isEmpty());
    EXPECT_EQ(f.svc().selectedDisplayID(), 11u); // a failed query proves nothing about it
}

// A switch to an id not on the desktop is refused and stores nothing. While idle, a valid switch
// only records the choice. While capturing, switching to the display already captured creates no
// stream, so created stays 1. Switching to another display replaces the stream, leaving exactly
// one live stream on 22 with Right's bounds.
TEST(ScreenCaptureService, SwitchStoresTheChoiceAndRestartsOnlyWhenCapturingAnother)
{
    Fixture f;
    EXPECT_FALSE(await(f.svc().switchToDisplay(99))); // no such display: no choice stored
    EXPECT_FALSE(f.defaults.contains(f.key));

    EXPECT_EQ(await(f.svc().refreshAvailableDisplays()).size(), 2);
    EXPECT_EQ(f.svc().availableDisplays().size(), 2);
    EXPECT_TRUE(await(f.svc().switchToDisplay(11))); // idle: applies at the next start
    EXPECT_EQ(f.capture.created(), 0);

    ASSERT_TRUE(f.start());
    EXPECT_EQ(f.svc().activeDisplayID(), 11u);
    EXPECT_TRUE(await(f.svc().switchToDisplay(11)));
    EXPECT_EQ(f.capture.created(), 1);

    EXPECT_TRUE(await(f.svc().switchToDisplay(22)));
    EXPECT_EQ(f.capture.created(), 2);
    ASSERT_EQ(f.capture.liveStreams().size(), 1u);
    EXPECT_EQ(f.capture.lastStream()->displayId(), 22u);
    EXPECT_EQ(f.svc().activeInputBounds(), Right.bounds);
}

// The layout changes without reporting it, so the service's cached list still holds both displays
// and switchToDisplay must query the layout itself. A refused switch leaves capture, selection,
// the stored key and signals untouched, but it does replace the cached list with the one it
// queried.
TEST(ScreenCaptureService, ASwitchIsCheckedAgainstTheDesktopAsItIsNow)
{
    Fixture f;
    await(f.svc().refreshAvailableDisplays());
    f.svc().setSelectedDisplayID(22);
    ASSERT_TRUE(f.start());
    QSignalSpy selection(&f.svc(), &Service::selectedDisplayIDChanged);

    // 11 went away after the last listing, and nobody said so yet: refused, nothing touched.
    f.layout.setDisplays({Right});
    EXPECT_FALSE(await(f.svc().switchToDisplay(11)));
    EXPECT_EQ(f.capture.created(), 1);
    EXPECT_EQ(f.capture.lastStream()->stops(), 0);
    EXPECT_EQ(f.svc().activeDisplayID(), 22u);
    EXPECT_EQ(f.svc().activeInputBounds(), Right.bounds);
    EXPECT_EQ(f.svc().state(), Service::State::streaming());
    EXPECT_EQ(f.svc().selectedDisplayID(), 22u);
    EXPECT_EQ(f.defaults.values().value(f.key).toLongLong(), 22);
    EXPECT_EQ(selection.count(), 0);
    ASSERT_EQ(f.svc().availableDisplays().size(), 1); // what the refusal was based on
    EXPECT_EQ(f.svc().availableDisplays().front().id, 22u);

    // Back again, also unreported: taken.
    f.layout.setDisplays({Right, Left});
    EXPECT_TRUE(await(f.svc().switchToDisplay(11)));
    EXPECT_EQ(f.svc().activeDisplayID(), 11u);
    EXPECT_EQ(f.svc().selectedDisplayID(), 11u);
}

// Capturing Right (22: 2560x1440 at 1920,0, streamed at 1440x810), the monitors change and the
// layout says so.
TEST(ScreenCaptureService, MonitorChangesReachTheListAndTheCapturedDisplay)
{
    // Variants of the two displays: order and primary swapped, Right moved under Left, Right
    // shrunk to 1920x1080 (still 16:9), and Right made square, which changes the stream's aspect
    // ratio.
    const DisplayInfo leftPrimary = display(11, QStringLiteral("DP-1"), {0, 0, 1920, 1080}, true);
    const DisplayInfo rightPlain = display(22, QStringLiteral("HDMI-1"), {1920, 0, 2560, 1440}, false);
    const DisplayInfo rightBelow = display(22, QStringLiteral("HDMI-1"), {0, 1080, 2560, 1440}, true);
    const DisplayInfo rightSmaller = display(22, QStringLiteral("HDMI-1"), {1920, 0, 1920, 1080}, true);
    const DisplayInfo rightSquare = display(22, QStringLiteral("HDMI-1"), {1920, 0, 1440, 1440}, true);
    // The runtime-error text expected when the captured display disappears from a desktop that can
    // still be read.
    const QString gone = QStringLiteral("capture stopped: the display is no longer connected");
    // Each case starts capturing 22 with no stored selection, applies one change, and then checks
    // the announcement, the stream count, the reported end and the resulting list.
    struct Case {
        const char *what;
        std::vector<DisplayInfo> after;
        bool unreadable = false;
        std::optional<platform::Error> newStreamFails = std::nullopt;
        // What follows: the bounds input maps onto (none: capture ended), a new stream, whether
        // the change is announced, what capture reported as its end.
        std::optional<QRectF> bounds = std::nullopt;
        bool newStream = false;
        bool announced = false;
        QString ended = {};
    };
    const Case cases[] = {
        {"nothing changed", {Left, Right}, false, {}, Right.bounds},
        {"the order and the primary change; its place does not", {rightPlain, leftPrimary}, false, {},
         Right.bounds, false, true},
        {"the other display is unplugged", {Right}, false, {}, Right.bounds, false, true},
        {"it moves below the other", {Left, rightBelow}, false, {}, rightBelow.bounds, false, true},
        {"it shrinks keeping its shape: the stream scales", {Left, rightSmaller}, false, {}, rightSmaller.bounds,
         false, true},
        {"it changes shape: a new stream keeps the picture's", {Left, rightSquare}, false, {}, rightSquare.bounds,
         true, true},
        {"it changes shape and the new stream fails", {Left, rightSquare}, false,
         platform::displayError(platform::display_error::CaptureFailed, QStringLiteral("no grab")), std::nullopt,
         true, false, QStringLiteral("capture start failed: no grab")},
        {"it is unplugged", {Left}, false, {}, std::nullopt, false, false, gone},
        {"everything is unplugged", {}, false, {}, std::nullopt, false, false, gone},
        {"the desktop cannot be read", {}, true, {}, Right.bounds},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        QStringList ended;
        f.svc().setOnRuntimeError([&](const QString &message) { ended << message; });
        ASSERT_TRUE(f.start());
        ASSERT_EQ(f.svc().activeDisplayID(), 22u);
        QSignalSpy announced(&f.svc(), &Service::displaysChanged);
        // Set before the change, so it only affects a stream created in response to it. An empty
        // optional lets that stream start.
        f.capture.failStart(c.newStreamFails);
        // An unreadable desktop is a reported change whose query then fails. Per the table,
        // nothing is announced and capture goes on with its old bounds.
        if (c.unreadable) {
            f.layout.fail(platform::displayError(platform::display_error::ConnectionFailed, {}));
            f.layout.reportChange();
        } else {
            f.layout.changeDisplays(c.after);
        }
        // Runs the work the service posted for the layout report; the checks below depend on it.
        platform::FakeClock::flush();

        // A change that ends capture is not announced through displaysChanged even though the list
        // shrinks. Its end arrives through the runtime-error callback instead.
        EXPECT_EQ(announced.count(), c.announced ? 1 : 0);
        // A new stream is made only when the shape changes. Moving or evenly shrinking the display
        // keeps the one stream and updates only the input bounds.
        EXPECT_EQ(f.capture.created(), c.newStream ? 2 : 1);
        EXPECT_EQ(ended, c.ended.isEmpty() ? QStringList() : QStringList{c.ended});
        if (c.bounds) {
            EXPECT_EQ(f.svc().state(), Service::State::streaming());
            EXPECT_EQ(f.svc().activeDisplayID(), 22u);
            EXPECT_EQ(f.svc().activeInputBounds(), c.bounds);
            EXPECT_EQ(f.capture.lastStream()->displayId(), 22u);
        } else {
            EXPECT_EQ(f.svc().state(), Service::State::error(c.ended));
        }
        if (!c.unreadable) {
            QList<quint32> listed;
            for (const auto &option : f.svc().availableDisplays())
                listed << option.id;
            QList<quint32> expected;
            for (const DisplayInfo &d : c.after)
                expected << d.id;
            EXPECT_EQ(listed, expected);
        }
        EXPECT_EQ(f.svc().selectedDisplayID(), std::nullopt); // a monitor that went is still not unchosen
    }
}

// Unlike refreshAvailableDisplays, a reported change keeps selection 11 even though only 22
// remains. With no capture running, nothing starts.
TEST(ScreenCaptureService, MonitorChangesWhileNotCapturingOnlyRenewTheList)
{
    Fixture f;
    f.svc().setSelectedDisplayID(11);
    await(f.svc().refreshAvailableDisplays());
    QSignalSpy announced(&f.svc(), &Service::displaysChanged);
    f.layout.changeDisplays({Right});
    platform::FakeClock::flush();
    EXPECT_EQ(announced.count(), 1);
    ASSERT_EQ(f.svc().availableDisplays().size(), 1);
    EXPECT_EQ(f.capture.created(), 0);
    EXPECT_EQ(f.svc().selectedDisplayID(), 11u);
    EXPECT_EQ(f.svc().state(), Service::State::idle());

    f.service.reset(); // the layout's reports stop with the service
    EXPECT_FALSE(f.layout.isWatched());
}

// fps 5 is below the floor of 15, so the record that is held and saved is the normalised one.
// While idle, apply saves and creates nothing. While running, the second argument decides whether
// to restart. With a restart, the new stream uses fast's BGRA and its cap of 960, and Right's
// 2560x1440 scaled by 960/2560 gives 960x540.
TEST(ScreenCaptureService, ApplyingSettingsSavesAndRestartsOnlyARunningCapture)
{
    StreamQualitySettings fast = StreamQualitySettings::defaults(StreamQualitySettings::Preset::fast);
    fast.fps = 5; // normalised to 15
    {
        Fixture f;
        EXPECT_TRUE(await(f.svc().applyQualitySettings(fast, true)));
        EXPECT_EQ(f.capture.created(), 0);
        EXPECT_EQ(f.svc().qualitySettings(), fast.normalized());
        EXPECT_EQ(StreamQualitySettings::load(f.defaults), fast.normalized());
    }
    {
        Fixture f;
        ASSERT_TRUE(f.start());
        EXPECT_TRUE(await(f.svc().applyQualitySettings(fast, false)));
        EXPECT_EQ(f.capture.created(), 1);
        EXPECT_TRUE(await(f.svc().applyQualitySettings(fast, true)));
        EXPECT_EQ(f.capture.created(), 2);
        const auto &config = f.capture.lastStream()->configuration();
        EXPECT_EQ(config.pixelFormat, platform::pixel_format::BGRA);
        EXPECT_EQ(config.width, 960);
        EXPECT_EQ(config.height, 540);
        EXPECT_EQ(config.minimumFrameInterval, std::chrono::nanoseconds(1'000'000'000 / 15));
    }
    {
        Fixture f;
        ASSERT_TRUE(f.start());
        f.capture.failStart(platform::displayError(platform::display_error::CaptureFailed,
                                                   QStringLiteral("gone")));
        // If the restarted stream fails to start, apply returns false and the service is left in
        // error.
        EXPECT_FALSE(await(f.svc().applyQualitySettings(fast, true)));
        EXPECT_EQ(f.svc().state().kind, Service::State::Kind::error);
    }
}

// The stream's stop report is posted and delivered on flush, prefixed "capture stopped: ". The
// service then sits in error but keeps the active display and the stream until something calls
// stop.
TEST(ScreenCaptureService, AStreamStoppingByItselfReportsOnceOnTheMainThread)
{
    Fixture f;
    QStringList reported;
    f.svc().setOnRuntimeError([&](const QString &message) { reported << message; });
    ASSERT_TRUE(f.start());
    f.capture.lastStream()->stopWithError(
        platform::displayError(platform::display_error::DisplayNotFound, QStringLiteral("monitor unplugged")));
    EXPECT_TRUE(reported.isEmpty()); // posted, not run inside the capture layer's call
    platform::FakeClock::flush();
    const QString message = QStringLiteral("capture stopped: monitor unplugged");
    EXPECT_EQ(reported, QStringList{message});
    EXPECT_EQ(f.svc().state(), Service::State::error(message));
    EXPECT_EQ(f.svc().activeDisplayID(), 22u); // kept until someone stops
    EXPECT_EQ(f.capture.liveStreams().size(), 1u);
}

// One stop report is still queued when a second start replaces its stream, and another is queued
// before stop. Both are dropped, so a stale report cannot overwrite streaming or idle.
TEST(ScreenCaptureService, AStoppedReportOfAReplacedStreamIsIgnored)
{
    Fixture f;
    QStringList reported;
    f.svc().setOnRuntimeError([&](const QString &message) { reported << message; });
    ASSERT_TRUE(f.start());
    f.capture.lastStream()->stopWithError(platform::displayError(1, QStringLiteral("late")));
    ASSERT_TRUE(f.start()); // the report is still queued when the new stream runs
    platform::FakeClock::flush();
    EXPECT_TRUE(reported.isEmpty());
    EXPECT_EQ(f.svc().state(), Service::State::streaming());

    f.capture.lastStream()->stopWithError(platform::displayError(1, QStringLiteral("late")));
    await(f.svc().stop());
    platform::FakeClock::flush();
    EXPECT_TRUE(reported.isEmpty());
    EXPECT_EQ(f.svc().state(), Service::State::idle());
}

// A frame is delivered and a stop report queued, then the service is destroyed before flush. The
// handler must not run, and destroying the service leaves no live stream.
TEST(ScreenCaptureService, AReportAfterTheServiceIsGoneDoesNothing)
{
    Fixture f;
    bool called = false;
    f.svc().setOnRuntimeError([&](const QString &) { called = true; });
    ASSERT_TRUE(f.start());
    auto *stream = f.capture.lastStream();
    stream->deliver({platform::FrameStatus::Idle, nullptr});
    stream->stopWithError(platform::displayError(1, QStringLiteral("x")));
    f.service.reset();
    platform::FakeClock::flush();
    EXPECT_FALSE(called);
    EXPECT_TRUE(f.capture.liveStreams().empty());
}

namespace {

// Streams whose start takes a second of virtual time, so a test can act while one is pending.
class SlowStream final : public platform::CaptureStream {
public:
    explicit SlowStream(platform::Clock &clock) : m_clock(clock) {}
    // Accepts any handler and discards it, so these streams never produce frames.
    platform::Expected<void, platform::Error> addSampleHandler(SampleHandler) override { return {}; }
    // Suspends for one second on the shared virtual clock, so the start completes only when the
    // test advances that clock.
    QCoro::Task<platform::Expected<void, platform::Error>> startCapture() override
    {
        co_await m_clock.sleep(std::chrono::seconds(1), platform::CancelToken());
        co_return platform::Expected<void, platform::Error>{};
    }
    QCoro::Task<platform::Expected<void, platform::Error>> stopCapture() override
    {
        co_return platform::Expected<void, platform::Error>{};
    }

private:
    platform::Clock &m_clock;
};

class SlowCapture final : public platform::ScreenCapture {
public:
    explicit SlowCapture(platform::Clock &clock) : m_clock(clock) {}
    // Counts each stream it creates. The stop handler is ignored, so these streams never report
    // stopping on their own.
    std::unique_ptr<platform::CaptureStream> createStream(quint32, platform::CaptureConfiguration,
                                                          StoppedHandler) override
    {
        ++created;
        return std::make_unique<SlowStream>(m_clock);
    }
    int created = 0;

private:
    platform::Clock &m_clock;
};

} // namespace

// The first start is stopped while its stream is still starting. When the clock releases it, the
// start returns false and must not bring capture back. Of two overlapping starts only the second
// succeeds. created reaches 3 because each start made its own stream: one in the first round and
// two here.
TEST(ScreenCaptureService, AStartOvertakenByAStopDoesNotResumeCapture)
{
    Fixture f;
    SlowCapture slow(f.clock);
    Service service(f.layout, slow, f.defaults, f.clock, f.log, Constants::appIdentifier());

    auto pending = service.start(f.source); // waits inside the stream's start
    EXPECT_EQ(service.state(), Service::State::preparing());
    await(service.stop());
    f.clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(await(std::move(pending)));
    EXPECT_EQ(service.state(), Service::State::idle());
    EXPECT_EQ(service.activeDisplayID(), std::nullopt);

    // Two starts at once: the later one is the capture that runs.
    auto first = service.start(f.source);
    auto second = service.start(f.source);
    f.clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(await(std::move(first)));
    EXPECT_TRUE(await(std::move(second)));
    EXPECT_EQ(service.state(), Service::State::streaming());
    EXPECT_EQ(slow.created, 3);
}

// setCompletesLater holds the fake's start and stop completions until completeAll, leaving exactly
// one pending operation. That operation is stopping the running stream when one was started first,
// and otherwise starting the new stream. The overtaken start returns false in every case. After a
// stop nothing is live; after a later start, only that start's stream runs, on 22.
TEST(ScreenCaptureService, AStartOvertakenAtEitherOfItsWaitsStandsDown)
{
    enum class WaitingFor { oldStreamToStop, newStreamToStart };
    struct Case {
        const char *name;
        WaitingFor waitingFor;
        bool overtakenByStart; // else by a stop
    };
    const Case cases[] = {
        {"old stream stopping, then a stop", WaitingFor::oldStreamToStop, false},
        {"old stream stopping, then a start", WaitingFor::oldStreamToStop, true},
        {"new stream starting, then a stop", WaitingFor::newStreamToStart, false},
        {"new stream starting, then a start", WaitingFor::newStreamToStart, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.waitingFor == WaitingFor::oldStreamToStop) {
            ASSERT_TRUE(f.start());
        }
        f.capture.setCompletesLater(true);
        auto overtaken = f.svc().start(f.source);
        // Exactly one operation is held, so the overtaking call happens while the first start
        // waits on it.
        ASSERT_EQ(f.capture.pendingCount(), 1u);
        std::optional<QCoro::Task<bool>> later;
        if (c.overtakenByStart)
            later.emplace(f.svc().start(f.source));
        else
            await(f.svc().stop()); // the stream is the start's now: nothing to wait for
        f.capture.completeAll();

        EXPECT_FALSE(await(std::move(overtaken)));
        const auto &streams = f.capture.liveStreams();
        if (!later) {
            EXPECT_EQ(f.svc().state(), Service::State::idle());
            EXPECT_EQ(f.svc().activeDisplayID(), std::nullopt);
            EXPECT_TRUE(streams.empty());
            continue;
        }
        EXPECT_TRUE(await(std::move(*later)));
        EXPECT_EQ(f.svc().state(), Service::State::streaming());
        EXPECT_EQ(f.svc().activeDisplayID(), 22u);
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_TRUE(streams.front()->isRunning());
    }
}
