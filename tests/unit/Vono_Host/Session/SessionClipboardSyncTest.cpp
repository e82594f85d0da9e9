// Clipboard synchronisation in a running session.
#include "SessionTestSupport.h"

#include <gtest/gtest.h>

using namespace session_test;

TEST(SessionClipboard, HostTextFlowsOnceAndViewerTextIsNotEchoed)
{
    RunningFixture f(QStringLiteral("before the session")); // stays private
    f.openChannel();
    f.advance(1s);
    // Text already on the host clipboard before the channel opens is never sent: a full second of
    // polling produces no update for it.
    EXPECT_TRUE(f.eventsNamed(QStringLiteral("clipboard_update")).isEmpty());

    f.clipboard.putText(QStringLiteral("copied on the host"));
    f.advance(350ms); // one poll interval at most
    auto updates = f.eventsNamed(QStringLiteral("clipboard_update"));
    ASSERT_EQ(updates.size(), 1);
    EXPECT_EQ(updates[0].value(QStringLiteral("text")), QStringLiteral("copied on the host"));
    // Putting the same text on the clipboard again must not produce a second update, even after
    // several more polls.
    f.clipboard.putText(QStringLiteral("copied on the host")); // copied again
    f.advance(2s);
    EXPECT_EQ(f.eventsNamed(QStringLiteral("clipboard_update")).size(), 1);

    // Text from the viewer is written to the host clipboard at once, before any poll runs.
    f.control({{"type", "system"}, {"event", "clipboard_update"}, {"text", "from the viewer"}});
    EXPECT_EQ(f.clipboard.text(), QStringLiteral("from the viewer"));
    // The polls that follow see the viewer's text on the clipboard and must not send it back, so
    // the count stays at one.
    f.advance(2s);
    EXPECT_EQ(f.eventsNamed(QStringLiteral("clipboard_update")).size(), 1);

    // A new host copy after the viewer's text still goes out, so only the viewer's own text is
    // held back.
    f.clipboard.putText(QStringLiteral("new host text"));
    f.advance(350ms);
    updates = f.eventsNamed(QStringLiteral("clipboard_update"));
    ASSERT_EQ(updates.size(), 2);
    EXPECT_EQ(updates[1].value(QStringLiteral("text")), QStringLiteral("new host text"));
}

TEST(SessionClipboard, HostTextTooLargeForAControlMessageStaysOnTheHost)
{
    RunningFixture f;
    f.openChannel();
    // Quotes double in JSON: what counts is the message that would go out, not the text.
    const qsizetype limit = platform::DataChannelInbox::Limits{}.maxMessageSize;
    // Each quote becomes two characters once escaped in JSON, so limit/2 + 16 quotes make a
    // message of at least limit + 32 characters although the text is only about half the limit.
    f.clipboard.putText(QString(int(limit / 2) + 16, u'"'));
    f.advance(1s);
    EXPECT_TRUE(f.eventsNamed(QStringLiteral("clipboard_update")).isEmpty());
    EXPECT_EQ(f.lines().filter(QStringLiteral("Host clipboard not sent")).size(), 1); // once, not every poll

    // A plain text of a quarter of the limit fits and is sent within one poll, so the oversized
    // text does not block later copies.
    f.clipboard.putText(QString(int(limit / 4), u'x'));
    f.advance(350ms);
    EXPECT_EQ(f.eventsNamed(QStringLiteral("clipboard_update")).size(), 1);
}

TEST(SessionClipboard, ViewerTextTheHostAlreadyHoldsOrEmptyTextLeavesTheClipboardAlone)
{
    RunningFixture f;
    f.openChannel();
    f.clipboard.putText(QStringLiteral("same"));
    // Counted after the host's own put, so only writes caused by the viewer messages below would
    // change it.
    const int sets = f.clipboard.sets();
    // Three messages, none of which may write or clear the clipboard: text equal to what the host
    // holds, empty text, and a number where text belongs.
    f.control({{"type", "system"}, {"event", "clipboard_update"}, {"text", "same"}});
    f.control({{"type", "system"}, {"event", "clipboard_update"}, {"text", ""}});
    f.control({{"type", "system"}, {"event", "clipboard_update"}, {"text", 3}});
    EXPECT_EQ(f.clipboard.sets(), sets);
    EXPECT_EQ(f.clipboard.clears(), 0);
    // The matching text is still recorded as the last text from the viewer, and neither the empty
    // nor the numeric message replaces it.
    EXPECT_EQ(f.coordinator->lastAppliedRemoteClipboardText(), QStringLiteral("same"));
}

TEST(SessionClipboard, TextCopiedWhileTheChannelIsClosedGoesOutWhenItOpens)
{
    RunningFixture f; // ICE connected: polling runs, the channel is not open yet
    // Clipboard sync already exists while the channel is still closed.
    ASSERT_TRUE(f.coordinator->hasClipboardSync());
    f.clipboard.putText(QStringLiteral("while closed"));
    f.advance(2s);
    // Two seconds of polls while closed sent nothing, yet the copy was kept and is sent within one
    // poll of opening.
    f.openChannel();
    f.advance(350ms);
    const auto updates = f.eventsNamed(QStringLiteral("clipboard_update"));
    ASSERT_EQ(updates.size(), 1);
    EXPECT_EQ(updates[0].value(QStringLiteral("text")), QStringLiteral("while closed"));
}

// The part alone on an open control channel: it sends what the host copies while it is there,
// and nothing once it was dropped with its session.
TEST(SessionClipboardSyncPart, PollingEndsWithThePart)
{
    SessionFixture f;
    auto channel = std::make_shared<platform::FakeRTCDataChannel>(
        QStringLiteral("vono-input"), platform::RTCDataChannelConfiguration{true, false, std::nullopt});
    platform::LogRateLimiter noise{f.clock};
    const vono::StreamQualitySettings settings;
    const platform::Logger logger(f.log, QStringLiteral("test"), QStringLiteral("test"));
    vono::SessionControlChannel control({*f.capture, *f.input, f.defaults, logger, noise, settings});
    // The control channel adopts the channel and sees it open before the clipboard part exists,
    // because the part sends through it.
    control.adopt(channel);
    channel->fireState(platform::RTCDataChannelState::Open);
    auto part = std::make_unique<vono::SessionClipboardSync>(f.clipboard, f.clock, logger, control);
    // Only the first call starts polling and returns true; a second call finds it already running.
    ASSERT_TRUE(part->startIfNeeded());
    EXPECT_FALSE(part->startIfNeeded());

    f.clipboard.putText(QStringLiteral("copied in the session"));
    f.advance(350ms);
    EXPECT_EQ(SessionFixture::eventsSentOn(*channel), QStringList{QStringLiteral("clipboard_update")});
    // Destroying the part must stop its polling: two seconds of polls after a new copy add nothing
    // to the one event already sent.
    part.reset();
    f.clipboard.putText(QStringLiteral("copied after it"));
    f.advance(2s);
    EXPECT_EQ(SessionFixture::eventsSentOn(*channel).size(), 1);
}
