// The bounded hand-off of received data-channel messages to the main thread.
#include "Platform/WebRTC/DataChannelInbox.h"

#include <gtest/gtest.h>

#include <thread>

using namespace platform;

namespace {

QByteArray text(int n)
{
    return QByteArray::number(n);
}

std::vector<QByteArray> payloads(const DataChannelInbox::Slice &slice)
{
    std::vector<QByteArray> out;
    for (const RTCDataBuffer &m : slice.messages)
        out.push_back(m.data);
    return out;
}

// Marks messages starting with "m" as mergeable, like pointer moves.
bool startsWithM(const RTCDataBuffer &buffer)
{
    return buffer.data.startsWith('m');
}

} // namespace

TEST(DataChannelInbox, DeliversInOrderInBoundedSlicesWakingOnlyWhenIdle)
{
    DataChannelInbox inbox({.maxMessageSize = 100, .maxWaitingMessages = 100, .maxWaitingBytes = 10'000,
                            .sliceMessages = 3, .sliceBytes = 20});
    EXPECT_TRUE(inbox.push("1", false));
    EXPECT_FALSE(inbox.push("2", true));
    for (int n = 3; n <= 7; ++n)
        EXPECT_FALSE(inbox.push(text(n), false));

    DataChannelInbox::Slice first = inbox.takeSlice();
    EXPECT_EQ(payloads(first), (std::vector<QByteArray>{"1", "2", "3"}));
    EXPECT_TRUE(first.messages[1].isBinary);
    EXPECT_TRUE(first.more);
    // Still pending: the deliverer woke once and takes the rest itself.
    EXPECT_FALSE(inbox.push(QByteArray(19, 'x'), false));
    EXPECT_EQ(payloads(inbox.takeSlice()), (std::vector<QByteArray>{"4", "5", "6"}));
    // Bytes end a slice too, after at least one message.
    EXPECT_EQ(payloads(inbox.takeSlice()), (std::vector<QByteArray>{"7", QByteArray(19, 'x')}));
    const DataChannelInbox::Slice last = inbox.takeSlice();
    EXPECT_TRUE(last.messages.empty());
    EXPECT_FALSE(last.more);
    EXPECT_TRUE(inbox.push("8", false));
}

TEST(DataChannelInbox, TooLargeAndTooManyAreDroppedAndCounted)
{
    DataChannelInbox inbox({.maxMessageSize = 10, .maxWaitingMessages = 4, .maxWaitingBytes = 25,
                            .sliceMessages = 64, .sliceBytes = 1000});
    EXPECT_TRUE(inbox.push(QByteArray(11, 'a'), false)); // dropped, yet the count must be told
    inbox.push(QByteArray(10, 'b'), false);
    inbox.push(QByteArray(10, 'c'), false);
    inbox.push(QByteArray(10, 'd'), false); // 30 bytes would wait
    inbox.push("e", false);
    inbox.push("f", false);
    inbox.push("g", false); // the fifth
    EXPECT_EQ(inbox.waiting(), 4);

    // Each loss in its place, ending its slice: a, then b c, then d, then e f, then g.
    const std::pair<std::vector<QByteArray>, qint64> expected[] = {
        {{}, 1}, {{QByteArray(10, 'b'), QByteArray(10, 'c')}, 1}, {{"e", "f"}, 1}};
    for (const auto &[messages, dropped] : expected) {
        const DataChannelInbox::Slice slice = inbox.takeSlice();
        EXPECT_EQ(payloads(slice), messages);
        EXPECT_EQ(slice.dropped, dropped);
    }
    EXPECT_EQ(inbox.waiting(), 0);
    EXPECT_EQ(inbox.takeSlice().dropped, 0);
    // Room again once taken.
    inbox.push(QByteArray(10, 'h'), false);
    EXPECT_EQ(payloads(inbox.takeSlice()), (std::vector<QByteArray>{QByteArray(10, 'h')}));
}

TEST(DataChannelInbox, MarkedMessagesMergeIntoTheLatestWhileTheyWait)
{
    DataChannelInbox inbox({.maxMessageSize = 100, .maxWaitingMessages = 3, .maxWaitingBytes = 1000,
                            .sliceMessages = 64, .sliceBytes = 1000});
    inbox.push("m1", false); // before the rule: never merged
    inbox.setMergeRule(&startsWithM);
    inbox.push("m2", false);
    inbox.push("m3", false);
    inbox.push("down", false);
    EXPECT_EQ(payloads(inbox.takeSlice()), (std::vector<QByteArray>{"m1", "m3", "down"}));

    inbox.push("a", false);
    inbox.push("b", false);
    inbox.push("m4", false);
    // Full, yet a move still takes the place of the one before it instead of being dropped.
    inbox.push("m5", false);
    inbox.push("up", false); // no room
    DataChannelInbox::Slice slice = inbox.takeSlice();
    EXPECT_EQ(payloads(slice), (std::vector<QByteArray>{"a", "b", "m5"}));
    EXPECT_EQ(slice.dropped, 1);

    inbox.push("m6", false);
    inbox.push("m7", false);
    inbox.push("up", false);
    inbox.push("m8", false);
    EXPECT_EQ(payloads(inbox.takeSlice()), (std::vector<QByteArray>{"m7", "up", "m8"}));
    // A message already taken is not there to be replaced.
    inbox.push("m9", false);
    EXPECT_EQ(payloads(inbox.takeSlice()), (std::vector<QByteArray>{"m9"}));
}

TEST(DataChannelInbox, AFloodFromAnotherThreadLosesNothingUncountedAndKeepsOrder)
{
    DataChannelInbox inbox({.maxMessageSize = 64, .maxWaitingMessages = 256, .maxWaitingBytes = 1 << 20,
                            .sliceMessages = 32, .sliceBytes = 4096});
    constexpr int Sent = 200'000;
    std::atomic<int> wakes = 0;
    std::thread sender([&] {
        for (int n = 0; n < Sent; ++n) {
            if (inbox.push(text(n), false))
                ++wakes;
        }
    });
    qint64 delivered = 0;
    qint64 dropped = 0;
    int last = -1;
    bool ordered = true;
    for (;;) {
        const DataChannelInbox::Slice slice = inbox.takeSlice();
        EXPECT_LE(slice.messages.size(), 32u);
        for (const RTCDataBuffer &m : slice.messages) {
            ordered = ordered && m.data.toInt() > last;
            last = m.data.toInt();
        }
        delivered += qint64(slice.messages.size());
        dropped += slice.dropped;
        if (delivered + dropped == Sent)
            break;
        std::this_thread::yield();
    }
    sender.join();
    EXPECT_TRUE(ordered);
    EXPECT_GT(delivered, 0);
    EXPECT_EQ(inbox.waiting(), 0);
    EXPECT_GE(wakes.load(), 1);
}
