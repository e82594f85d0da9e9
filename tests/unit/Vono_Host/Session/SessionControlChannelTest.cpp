// The control channel: what the host sends when it opens, and every message of the viewer.
#include "SessionTestSupport.h"

#include <gtest/gtest.h>

using namespace session_test;
using platform::RTCDataChannelState;
using platform::RTCIceConnectionState;

namespace {

// Every test using this fixture starts with a started session and an open control channel.
struct ChannelFixture : SessionFixture {
    ChannelFixture()
    {
        start();
        openChannel();
    }
};

} // namespace

TEST(SessionControlChannel, OpeningAsksWhoIsThereOnceAndSendsTheDisplays)
{
    ChannelFixture f;
    f.ice(RTCIceConnectionState::Connected);
    // By the time ICE is connected the host has sent two inventories, but asked for the client
    // info only once.
    EXPECT_EQ(f.eventsSent(), (QStringList{"client_info_request", "display_inventory", "display_inventory"}));
    const QJsonObject inventory = f.eventsNamed(QStringLiteral("display_inventory"))[0];
    EXPECT_EQ(inventory.value(QStringLiteral("type")), QStringLiteral("system"));
    EXPECT_EQ(inventory.value(QStringLiteral("activeDisplayID")).toInteger(), qint64(*f.capture->activeDisplayID()));
    const QJsonArray displays = inventory.value(QStringLiteral("displays")).toArray();
    ASSERT_EQ(displays.size(), 2);
    // Each display entry carries exactly its id, name, width and height.
    EXPECT_EQ(displays[1].toObject(), (QJsonObject{{"id", 22}, {"name", f.capture->availableDisplays()[1].name},
                                                    {"width", 1280}, {"height", 1024}}));
    EXPECT_TRUE(f.coordinator->clientInfoRequested());
    EXPECT_TRUE(f.coordinator->hasClipboardSync());
    EXPECT_TRUE(f.coordinator->hasVideoStats());
    // Binary and text sent while the channel is not open are dropped.
    for (const auto &buffer : f.channel().sent()) {
        EXPECT_FALSE(buffer.isBinary);
    }
}

TEST(SessionControlChannel, InputEventsGoToInjectionWithTheWholeMessage)
{
    ChannelFixture f;
    f.poster.clear();
    // Only this first message is valid; the numeric type, the JSON sent in a binary frame and the
    // text that is not JSON are all ignored, leaving one posted event.
    f.control({{"type", "mouse-move"}, {"x", 0.5}, {"y", 0.5}});
    f.control({{"type", 5}, {"x", 0.1}, {"y", 0.1}});
    f.channel().fireMessage(platform::RTCDataBuffer{R"({"type":"mouse-move","x":0.1,"y":0.1})", true});
    f.channel().fireMessage(platform::RTCDataBuffer{"not json", false});
    ASSERT_EQ(f.poster.events().size(), 1u);
    const auto *move = std::get_if<platform::FakeInputPoster::Move>(&f.poster.events()[0]);
    ASSERT_TRUE(move);
    const QRectF bounds = *f.capture->activeInputBounds();
    // Fractions 0.5, 0.5 map to the centre of the active display's input bounds, within one pixel.
    EXPECT_NEAR(move->at.x(), bounds.center().x(), 1.0);
    EXPECT_NEAR(move->at.y(), bounds.center().y(), 1.0);
}

TEST(SessionControlChannel, ClientInfoIsTrimmedOrNone)
{
    struct Case {
        QJsonValue email;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {QStringLiteral("  viewer@example.test\n"), QStringLiteral("viewer@example.test")},
        {QStringLiteral("   "), std::nullopt},
        {QStringLiteral("a@b.test\nerror: forged"), QStringLiteral("a@b.test\\nerror: forged")},
        {QString(400, u'x'), QString(300, u'x') + QStringLiteral("\u2026 (400 characters in all)")},
        {QJsonValue(42), std::nullopt},
        {QJsonValue(QJsonValue::Undefined), std::nullopt},
    };
    for (const Case &c : cases) {
        ChannelFixture f;
        f.clientInfo.clear();
        QJsonObject message{{"type", "system"}, {"event", "client_info_response"}};
        // The Undefined case stands for a response with no email key at all.
        if (!c.email.isUndefined()) {
            message.insert(QStringLiteral("email"), c.email);
        }
        f.control(message);
        // Each response yields exactly one report, even when it carries no usable email.
        ASSERT_EQ(f.clientInfo.size(), 1u);
        EXPECT_EQ(f.clientInfo[0], c.expected);
    }
}

TEST(SessionControlChannel, DisplaySwitchRequestsAreCheckedThenCarriedOut)
{
    struct Case {
        const char *name;
        QJsonValue id;
        QString failure; // empty: succeeds
    };
    const Case cases[] = {
        {"missing", QJsonValue(QJsonValue::Undefined), QStringLiteral("Invalid display request.")},
        {"zero", 0, QStringLiteral("Invalid display request.")},
        {"negative", -3, QStringLiteral("Invalid display request.")},
        {"beyond 32 bits", 4294967296.0, QStringLiteral("Invalid display request.")},
        {"huge", 1e300, QStringLiteral("Invalid display request.")},
        {"text", QStringLiteral("22"), QStringLiteral("Invalid display request.")},
        {"unknown", 99, QStringLiteral("That display is no longer available.")},
        {"other display with a fraction", 22.7, QString()},
        {"the display already shown", 11, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChannelFixture f;
        // Counted before the request, so only the inventory sent after the switch is checked
        // below.
        const int inventories = int(f.eventsNamed(QStringLiteral("display_inventory")).size());
        QJsonObject message{{"type", "system"}, {"event", "display_switch_request"}};
        if (!c.id.isUndefined()) {
            message.insert(QStringLiteral("displayID"), c.id);
        }
        f.control(message);
        // The switch completes asynchronously, so pending work is run before the checks.
        platform::FakeClock::flush();
        const auto failures = f.eventsNamed(QStringLiteral("display_switch_failed"));
        if (!c.failure.isEmpty()) {
            ASSERT_EQ(failures.size(), 1);
            EXPECT_EQ(failures[0].value(QStringLiteral("message")).toString(), c.failure);
            continue;
        }
        EXPECT_TRUE(failures.isEmpty());
        // quint32(22.7) is 22, the id both capture and input must now use.
        const quint32 wanted = quint32(c.id.toDouble());
        EXPECT_EQ(f.capture->activeDisplayID(), wanted);
        // Input injection follows capture to the new display.
        EXPECT_EQ(f.input->activeDisplayId(), wanted);
        const auto sent = f.eventsNamed(QStringLiteral("display_inventory"));
        ASSERT_EQ(sent.size(), inventories + 1);
        EXPECT_EQ(sent.back().value(QStringLiteral("activeDisplayID")).toInteger(), qint64(wanted));
    }
}

namespace {

// Where a click at a quarter across and three quarters down the picture lands.
std::optional<QPointF> clickLandsAt(ChannelFixture &f)
{
    f.poster.clear();
    f.control({{"type", "mouse-down"}, {"x", 0.25}, {"y", 0.75}});
    f.control({{"type", "mouse-up"}, {"x", 0.25}, {"y", 0.75}});
    const auto &events = f.poster.events();
    if (events.size() != 2) {
        return std::nullopt;
    }
    // The position of the press, the first of the two events.
    return std::get<platform::FakeInputPoster::Button>(events[0]).at;
}

// The ids in the order the inventory lists them.
QList<qint64> listedIds(const QJsonObject &inventory)
{
    QList<qint64> ids;
    for (const QJsonValue &entry : inventory.value(QStringLiteral("displays")).toArray()) {
        ids << entry.toObject().value(QStringLiteral("id")).toInteger();
    }
    return ids;
}

} // namespace

// The session shows Left (11: 1920x1080 at 0,0, the primary); Right is 22 (1280x1024 at 1920,0).
TEST(SessionControlChannel, InputAndTheViewersListFollowTheMonitorsAsTheyChange)
{
    // Left stays 11 in every layout, so the session keeps showing it; only its position, size or
    // primary flag and its neighbour change.
    const platform::DisplayInfo rightPrimary = display(22, QStringLiteral("HDMI-1"), {1920, 0, 1280, 1024}, true);
    const platform::DisplayInfo leftPlain = display(11, QStringLiteral("DP-1"), {0, 0, 1920, 1080}, false);
    const platform::DisplayInfo leftAfterRight = display(11, QStringLiteral("DP-1"), {1280, 0, 1920, 1080}, false);
    const platform::DisplayInfo rightFirst = display(22, QStringLiteral("HDMI-1"), {0, 0, 1280, 1024}, true);
    const platform::DisplayInfo leftSmaller = display(11, QStringLiteral("DP-1"), {0, 0, 1280, 720}, true);
    struct Case {
        const char *what;
        std::vector<platform::DisplayInfo> after;
        QPointF lands;
    };
    const Case cases[] = {
        {"the other becomes primary and is listed first", {rightPrimary, leftPlain}, {480, 810}},
        {"the other is unplugged", {Left}, {480, 810}},
        {"the two swap places", {rightFirst, leftAfterRight}, {1280 + 480, 810}},
        {"it shrinks", {leftSmaller, Right}, {320, 540}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ChannelFixture f;
        ASSERT_EQ(clickLandsAt(f), QPointF(480, 810));
        const auto inventories = f.eventsNamed(QStringLiteral("display_inventory")).size();

        // The layout reports the change; flushing lets the session rebind input and resend the
        // inventory.
        f.layout.changeDisplays(c.after);
        platform::FakeClock::flush();

        EXPECT_EQ(clickLandsAt(f), c.lands);
        const auto sent = f.eventsNamed(QStringLiteral("display_inventory"));
        ASSERT_EQ(sent.size(), inventories + 1);
        QList<qint64> expected;
        for (const auto &d : c.after) {
            expected << d.id;
        }
        // The new inventory lists the displays in the order the layout reports them, not sorted by
        // id.
        EXPECT_EQ(listedIds(sent.back()), expected);
        // Left stays the active display through every change.
        EXPECT_EQ(sent.back().value(QStringLiteral("activeDisplayID")).toInteger(), qint64(Left.id));
        EXPECT_EQ(f.coordinator->state().kind, State::Kind::negotiating); // the session goes on
    }
}

TEST(SessionControlChannel, ASwitchToADisplayThatWentIsRefusedTouchingNothingAndTheListIsCorrected)
{
    ChannelFixture f;
    // Left is the display both selected and shown before the request.
    f.capture->setSelectedDisplayID(Left.id);
    const int streams = f.screenCapture.created();
    // Right went away and no report came yet: the viewer still offers it.
    f.layout.setDisplays({Left});
    f.poster.clear();
    // The viewer asks for Right, which is no longer in the layout.
    f.control({{"type", "system"}, {"event", "display_switch_request"}, {"displayID", qint64(Right.id)}});
    platform::FakeClock::flush();

    const QList<QJsonObject> sent = f.controlSent();
    ASSERT_GE(sent.size(), 2);
    // The failure comes second to last, followed by an inventory that lists only Left, correcting
    // the viewer's list.
    EXPECT_EQ(sent[sent.size() - 2], (QJsonObject{{"type", "system"},
                                                  {"event", "display_switch_failed"},
                                                  {"message", "That display is no longer available."}}));
    EXPECT_EQ(sent.back().value(QStringLiteral("event")).toString(), QStringLiteral("display_inventory"));
    EXPECT_EQ(listedIds(sent.back()), QList<qint64>{Left.id});
    // No new capture stream was created and the current one was never stopped.
    EXPECT_EQ(f.screenCapture.created(), streams);
    EXPECT_EQ(f.screenCapture.lastStream()->stops(), 0);
    // The selection and the input binding both stay on Left.
    EXPECT_EQ(f.capture->activeDisplayID(), Left.id);
    EXPECT_EQ(f.capture->selectedDisplayID(), Left.id);
    EXPECT_EQ(f.input->activeDisplayId(), Left.id);
    EXPECT_TRUE(f.poster.events().empty()); // not even the modifier releases of a rebinding
}

TEST(SessionControlChannel, SettingsUpdatesAreStoredAppliedAndAcknowledged)
{
    // Two message shapes: settings nested in an object, and settings as top-level fields next to a
    // settings value that is not an object.
    for (const bool nested : {true, false}) {
        ChannelFixture f;
        const QJsonObject values{{"preset", "sharp"}, {"maxDimension", 1280}, {"fps", 24}, {"maxBitrateBps", 6000000}};
        QJsonObject message{{"type", "system"}, {"event", "stream_settings_update"}};
        if (nested) {
            message.insert(QStringLiteral("settings"), values);
        } else {
            message.insert(QStringLiteral("settings"), QStringLiteral("not an object"));
            for (auto it = values.begin(); it != values.end(); ++it) {
                message.insert(it.key(), it.value());
            }
        }
        f.control(message);
        platform::FakeClock::flush();
        const auto acks = f.eventsNamed(QStringLiteral("stream_settings_ack"));
        ASSERT_EQ(acks.size(), 1);
        const auto &settings = f.coordinator->streamSettings();
        EXPECT_EQ(acks[0].value(QStringLiteral("accepted")), true);
        EXPECT_EQ(acks[0].value(QStringLiteral("preset")), QStringLiteral("sharp"));
        // The size and bitrate are checked against the stored settings rather than the requested
        // numbers, so the ack reports what was applied.
        EXPECT_EQ(acks[0].value(QStringLiteral("maxDimension")).toInteger(), settings.maxDimension);
        EXPECT_EQ(acks[0].value(QStringLiteral("fps")).toInteger(), 24);
        EXPECT_EQ(acks[0].value(QStringLiteral("maxBitrateBps")).toInteger(), settings.maxBitrateBps);
        EXPECT_EQ(acks[0].value(QStringLiteral("h264Level")).toString(),
                  vono::StreamQualitySettings::rawValue(settings.h264Level));
        EXPECT_TRUE(acks[0].value(QStringLiteral("notes")).isArray());
        // The ack has no minimum bitrate field.
        EXPECT_FALSE(acks[0].contains(QStringLiteral("minBitrateBps")));
        // The applied settings are saved to the defaults and handed to capture unchanged.
        EXPECT_EQ(vono::StreamQualitySettings::load(f.defaults), settings);
        EXPECT_EQ(f.capture->qualitySettings(), settings);
        // The requested frame rate reaches the video sender's first encoding.
        EXPECT_EQ(f.videoSender().appliedParameters().back().encodings.at(0).maxFramerate, 24);
        EXPECT_EQ(f.lines().filter(QStringLiteral("Applied stream settings accepted=true preset=sharp")).size(), 1);
    }
}

TEST(SessionControlChannel, WindowMoveFailureIsReportedWhileTheChannelIsOpen)
{
    ChannelFixture f;
    const QJsonObject move{{"type", "system"}, {"event", "move_active_window_to_next_display"}};
    f.control(move); // the fake desktop has no focused window
    const auto failures = f.eventsNamed(QStringLiteral("move_active_window_failed"));
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures[0].value(QStringLiteral("message")),
              QStringLiteral("No second display detected, or no focused window."));
    // Once the channel is closing the same request sends no second failure.
    f.channel().fireState(RTCDataChannelState::Closing);
    f.control(move);
    EXPECT_EQ(f.eventsNamed(QStringLiteral("move_active_window_failed")).size(), 1);
}

TEST(SessionControlChannel, OnlyOneControlChannelIsAdopted)
{
    {
        // The host made its own: one announced by the viewer is not adopted.
        ChannelFixture f;
        // The host made its own control channel, so one announced by the viewer under the same
        // label is ignored.
        auto announced = f.peer().fireRemoteDataChannel(QStringLiteral("vono-input"));
        EXPECT_NE(f.coordinator->inputChannel().get(), announced.get());
    }
    {
        SessionFixture f;
        // Here the host cannot create its own data channel, so it waits for one from the viewer.
        f.webrtc.onFactory([](platform::FakeRTCPeerConnectionFactory &factory) {
            factory.onPeerConnection([](platform::FakeRTCPeerConnection &peer) { peer.setFailsDataChannel(true); });
        });
        f.start();
        EXPECT_FALSE(f.coordinator->inputChannel());
        // A channel with another label is not adopted.
        auto other = f.peer().fireRemoteDataChannel(QStringLiteral("chat"));
        EXPECT_FALSE(f.coordinator->inputChannel());
        // The viewer's channel with the control label is adopted instead.
        auto control = f.peer().fireRemoteDataChannel(QStringLiteral("vono-input"));
        EXPECT_EQ(f.coordinator->inputChannel().get(), control.get());
        // Adoption alone sends nothing; opening does.
        EXPECT_TRUE(control->sent().empty());
        control->fireState(RTCDataChannelState::Open);
        EXPECT_FALSE(control->sent().empty());
    }
}

namespace {

platform::RTCDataBuffer controlMessage(const QJsonObject &message)
{
    // Compact JSON sent as a text frame, as the viewer sends it.
    return platform::RTCDataBuffer{QJsonDocument(message).toJson(QJsonDocument::Compact), false};
}

QJsonObject moveTo(double x)
{
    return {{"type", "mouse-move"}, {"x", x}, {"y", 0.5}};
}

} // namespace

TEST(SessionControlChannel, PointerMovesThatPileUpMergeIntoTheLatestAndTheRestKeepsItsOrder)
{
    ChannelFixture f;
    f.poster.clear();
    // What arrives while the main thread is busy: a long run of moves, a click and a key in between.
    for (int i = 1; i <= 5000; ++i)
        f.channel().queueMessage(controlMessage(moveTo(i / 10000.0)));
    f.channel().queueMessage(controlMessage({{"type", "mouse-down"}, {"x", 0.5}, {"y", 0.5}, {"button", "left"}}));
    f.channel().queueMessage(controlMessage(moveTo(0.75)));
    f.channel().queueMessage(controlMessage({{"type", "key-down"}, {"keyCode", 0}}));
    f.channel().queueMessage(controlMessage(moveTo(0.8)));
    f.channel().queueMessage(controlMessage({{"type", "mouse-up"}, {"x", 0.9}, {"y", 0.5}, {"button", "left"}}));
    f.channel().queueMessage(controlMessage({{"type", "key-up"}, {"keyCode", 0}}));
    for (int i = 1; i <= 5000; ++i)
        f.channel().queueMessage(controlMessage(moveTo(i / 5000.0)));
    // Each run of consecutive moves merges into its latest, so 5000 + 1 + 1 + 1 + 1 + 1 + 1 + 5000
    // messages leave 8 waiting: move, down, move, key, move, up, key, move.
    EXPECT_EQ(f.channel().inbox().waiting(), 8);
    // Deliver slice by slice until the inbox is empty.
    while (f.channel().deliverSlice()) {
    }

    using Poster = platform::FakeInputPoster;
    const QRectF bounds = *f.capture->activeInputBounds();
    const auto xOf = [&bounds](double fraction) { return bounds.left() + fraction * bounds.width(); };
    const auto &events = f.poster.events();
    ASSERT_EQ(events.size(), 8u);
    const auto kindOf = [](const Poster::Event &e) { return e.index(); };
    // Variant indexes of the expected events in order: the moves are 0, the buttons 1 and the keys
    // 3.
    const std::vector<std::size_t> kinds{0, 1, 0, 3, 0, 1, 3, 0};
    for (std::size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(kindOf(events[i]), kinds[i]) << i;
    // The first run's latest move is 5000 / 10000 = 0.5 across.
    EXPECT_NEAR(std::get<Poster::Move>(events[0]).at.x(), xOf(0.5), 1.0);
    // The move between press and release is posted as a drag with the left button.
    EXPECT_EQ(std::get<Poster::Move>(events[2]).dragging, platform::MouseButton::Left);
    // The last run ends at 5000 / 5000 = 1.0, the right edge.
    EXPECT_NEAR(std::get<Poster::Move>(events[7]).at.x(), xOf(1.0), 1.0);
    // After the release the final move no longer drags.
    EXPECT_FALSE(std::get<Poster::Move>(events[7]).dragging);
}

TEST(SessionControlChannel, AFloodIsCutAtTheInboxAndWhatTheLossWouldHaveReleasedIsReleased)
{
    ChannelFixture f;
    f.poster.clear();
    const auto limits = f.channel().inbox().limits();
    // Key presses cannot be merged: past the bound they are dropped, not queued. What got in
    // ends with a key and a button down; the ups that would have let go of them are lost.
    for (qsizetype i = 0; i < limits.maxWaitingMessages - 1; ++i)
        f.channel().queueMessage(controlMessage({{"type", i % 2 ? "key-up" : "key-down"}, {"keyCode", 0}}));
    f.channel().queueMessage(controlMessage({{"type", "mouse-down"}, {"x", 0.5}, {"y", 0.5}, {"button", "left"}}));
    // 1000 releases that find the inbox full are dropped.
    for (int i = 0; i < 1000; ++i)
        f.channel().queueMessage(i % 2 ? controlMessage({{"type", "key-up"}, {"keyCode", 0}})
                                       : controlMessage({{"type", "mouse-up"}, {"x", 0.5}, {"y", 0.5}, {"button", "left"}}));
    // One more message, a clipboard update at the maximum size, is also dropped, making 1001 in
    // all.
    f.channel().queueMessage(controlMessage({{"type", "system"}, {"event", "clipboard_update"},
                                             {"text", QString(int(limits.maxMessageSize), u'x')}}));
    // The inbox holds exactly its bound, nothing more.
    EXPECT_EQ(f.channel().inbox().waiting(), limits.maxWaitingMessages);
    while (f.channel().deliverSlice()) {
    }
    // All 1001 drops are reported in a single log line.
    EXPECT_EQ(f.lines().filter(QStringLiteral("Dropped 1001 control messages")).size(), 1);
    // The dropped clipboard text never reached the host clipboard.
    EXPECT_NE(f.clipboard.text(), std::optional<QString>(QString(int(limits.maxMessageSize), u'x')));

    using Poster = platform::FakeInputPoster;
    const auto &events = f.poster.events();
    // More events than messages delivered: the host adds releases of its own.
    ASSERT_GT(events.size(), std::size_t(limits.maxWaitingMessages));
    std::optional<bool> keyDown;
    std::optional<bool> buttonDown;
    // Follows the last posted state of key 0 and of any button; both must end released.
    for (const Poster::Event &event : events) {
        if (const auto *key = std::get_if<Poster::Key>(&event); key && key->keyCode == 0)
            keyDown = key->down;
        if (const auto *button = std::get_if<Poster::Button>(&event))
            buttonDown = button->down;
    }
    EXPECT_EQ(keyDown, std::optional<bool>(false)) << "the key stays held on the desktop";
    EXPECT_EQ(buttonDown, std::optional<bool>(false)) << "the button stays held on the desktop";

    // Still working afterwards.
    f.poster.clear();
    // After the flood a single move is posted again at once.
    f.control(moveTo(0.5));
    EXPECT_EQ(f.poster.events().size(), 1u);
}

TEST(SessionControlChannel, MalformedMessagesAreLoggedAtALimitedRate)
{
    ChannelFixture f;
    const auto ignored = [&f] { return f.lines().filter(QStringLiteral("Ignored malformed control message")); };
    // Unknown types and unknown system events are ignored without a malformed-message log line.
    f.control({{"type", "from-a-newer-viewer"}});
    f.control({{"type", "system"}, {"event", "from-a-newer-viewer"}});
    EXPECT_TRUE(ignored().isEmpty());

    // Broken JSON, a binary frame, a numeric type and a system message without an event are each
    // logged; the newline shows as an escape and the binary frame by its size.
    f.channel().fireMessage(platform::RTCDataBuffer{"{\"type\":\n", false});
    f.channel().fireMessage(platform::RTCDataBuffer{"\x01\x02", true});
    f.control({{"type", 5}});
    f.control({{"type", "system"}});
    EXPECT_EQ(ignored(), (QStringList{QStringLiteral("Ignored malformed control message: {\"type\":\\n"),
                                      QStringLiteral("Ignored malformed control message: binary, 2 bytes"),
                                      QStringLiteral("Ignored malformed control message: {\"type\":5}"),
                                      QStringLiteral("Ignored malformed control message: {\"type\":\"system\"}")}));
    // A hundred more malformed messages add only one line: the rate limit holds back the rest.
    for (int i = 0; i < 100; ++i)
        f.channel().fireMessage(platform::RTCDataBuffer{"[]", false});
    EXPECT_EQ(ignored().size(), 5);
}

namespace {

// The part alone, as the coordinator makes it for a session: capture shows the left display,
// input is bound to it and the channel is open.
struct ControlPartFixture : SessionFixture {
    // Its own channel, not the peer's, so the part can be destroyed while the test keeps checking
    // what was sent.
    std::shared_ptr<platform::FakeRTCDataChannel> channel = std::make_shared<platform::FakeRTCDataChannel>(
        QStringLiteral("vono-input"), platform::RTCDataChannelConfiguration{true, false, std::nullopt});
    platform::LogRateLimiter noise{clock};
    vono::StreamQualitySettings settings = vono::StreamQualitySettings::load(defaults);
    std::unique_ptr<vono::SessionControlChannel> part;
    int settingsApplied = 0;
    QStringList capturesLost;

    ControlPartFixture()
    {
        // Capture is started before the part is made, so a display switch or settings change has a
        // running stream to stop.
        const auto videoSource = webrtc.makeFactory()->videoSource(true);
        EXPECT_TRUE(vono_test::await(capture->start(videoSource)));
        part = std::make_unique<vono::SessionControlChannel>(vono::SessionControlChannel::Dependencies{
            *capture, *input, defaults,
            platform::Logger(log, QStringLiteral("test"), QString::fromLatin1(vono::SessionCoordinator::LogCategory)),
            noise, settings});
        // The counters record what the part reports to its owner.
        QObject::connect(part.get(), &vono::SessionControlChannel::streamSettingsApplied, [this] { ++settingsApplied; });
        QObject::connect(part.get(), &vono::SessionControlChannel::captureLost,
                         [this](const QString &message) { capturesLost << message; });
        part->adopt(channel);
        channel->fireState(RTCDataChannelState::Open);
        // Input is bound only after the channel has opened.
        part->bindInput();
    }
    ~ControlPartFixture()
    {
        // Pending capture work is completed and capture stopped, so nothing is still running when
        // the fixture goes.
        screenCapture.setCompletesLater(false);
        completeCapture();
        vono_test::await(capture->stop());
    }
    void fromViewer(const QJsonObject &message)
    {
        channel->fireMessage(platform::RTCDataBuffer{QJsonDocument(message).toJson(QJsonDocument::Compact), false});
    }
};

} // namespace

TEST(SessionControlChannelPart, CaptureThatCompletesAfterThePartIsGoneTouchesNothingOfTheSession)
{
    // Four requests that each restart capture; with two completion points and two endings that
    // makes 16 runs.
    enum class Request { displaySwitch, failingDisplaySwitch, settingsFromViewer, settingsFromRelay };
    const std::pair<Request, const char *> requests[] = {
        {Request::displaySwitch, "display switch"},
        {Request::failingDisplaySwitch, "display switch whose new stream fails"},
        {Request::settingsFromViewer, "settings from the viewer"},
        {Request::settingsFromRelay, "settings from the relay"},
    };
    for (const auto &[request, requestName] : requests) {
        for (const bool waitForNewStream : {false, true}) {
            for (const bool sessionEnded : {false, true}) {
                SCOPED_TRACE(QStringLiteral("%1, completing the %2 %3")
                                 .arg(QLatin1String(requestName),
                                      waitForNewStream ? QStringLiteral("new stream's start") : QStringLiteral("old stream's stop"),
                                      sessionEnded ? QStringLiteral("after the session ended") : QStringLiteral("in the session"))
                                 .toStdString());
                ControlPartFixture f;
                ASSERT_EQ(f.input->activeDisplayId(), Left.id);
                const auto logged = [&f] { return f.lines().filter(QStringLiteral("Applied stream settings")).size(); };
                // From here capture operations wait until the test completes them.
                f.screenCapture.setCompletesLater(true);
                std::optional<QCoro::Task<bool>> relayRequest;
                switch (request) {
                case Request::failingDisplaySwitch:
                    // The new stream's start will fail; the request itself is the same as a plain
                    // display switch.
                    f.screenCapture.failStart(platform::Error{"Display", 4, QStringLiteral("display gone")});
                    [[fallthrough]];
                case Request::displaySwitch:
                    f.fromViewer({{"type", "system"}, {"event", "display_switch_request"}, {"displayID", qint64(Right.id)}});
                    break;
                case Request::settingsFromViewer:
                    f.fromViewer({{"type", "system"}, {"event", "stream_settings_update"}, {"settings", QJsonObject{{"fps", 24}}}});
                    break;
                case Request::settingsFromRelay:
                    // The relay request returns a task, kept to be awaited once capture completes.
                    relayRequest.emplace(f.part->applyStreamSettings(
                        {{"type", "system"}, {"event", "stream_settings_request"}, {"settings", QJsonObject{{"fps", 24}}}}, false));
                    break;
                }
                platform::FakeClock::flush();
                ASSERT_EQ(f.screenCapture.pendingCount(), 1u); // the old stream's stop
                if (waitForNewStream) {
                    // Finish the old stream's stop, so what remains is the start of the new
                    // stream.
                    f.screenCapture.completeNext();
                    platform::FakeClock::flush();
                    ASSERT_EQ(f.screenCapture.pendingCount(), 1u); // the new stream's start
                }
                // Counted before completion, so only what the completion sends is compared.
                const std::size_t sentBefore = f.channel->sent().size();
                if (sessionEnded) {
                    f.part.reset(); // as the coordinator does when the teardown begins
                }
                // Complete whatever capture work is still pending, after the part may be gone.
                f.completeCapture();
                if (relayRequest) {
                    // The relay's task must finish as well, whether or not the part still exists.
                    vono_test::await(std::move(*relayRequest));
                }

                if (sessionEnded) {
                    // With the part gone nothing further is sent, input stays on Left, and no
                    // signal or log line follows.
                    EXPECT_EQ(f.channel->sent().size(), sentBefore);
                    EXPECT_EQ(f.input->activeDisplayId(), Left.id);
                    EXPECT_EQ(f.settingsApplied, 0);
                    EXPECT_TRUE(f.capturesLost.isEmpty());
                    EXPECT_EQ(logged(), 0);
                    continue;
                }
                // The same completion in a running session acts and answers: what the ended
                // session is spared.
                switch (request) {
                case Request::displaySwitch:
                    EXPECT_EQ(f.input->activeDisplayId(), Right.id);
                    EXPECT_EQ(f.eventsSentOn(*f.channel).back(), QStringLiteral("display_inventory"));
                    break;
                case Request::failingDisplaySwitch:
                    EXPECT_EQ(f.eventsSentOn(*f.channel).back(), QStringLiteral("display_switch_failed"));
                    EXPECT_EQ(f.capturesLost.size(), 1);
                    break;
                case Request::settingsFromViewer:
                case Request::settingsFromRelay:
                    EXPECT_EQ(f.settingsApplied, 1);
                    EXPECT_EQ(logged(), 1);
                    // Only a request from the viewer is acknowledged on the channel; the relay's
                    // request is not.
                    EXPECT_EQ(f.eventsSentOn(*f.channel).contains(QStringLiteral("stream_settings_ack")),
                              request == Request::settingsFromViewer);
                    break;
                }
            }
        }
    }
}
