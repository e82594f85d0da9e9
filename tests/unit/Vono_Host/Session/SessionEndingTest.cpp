// The session ending while a viewer's request still waits for capture: whatever was in flight,
// afterwards nothing captures and input is not bound for the session that ended, and a session
// started meanwhile keeps its own capture.
#include "SessionTestSupport.h"

#include <gtest/gtest.h>

using namespace session_test;
using platform::RTCIceConnectionState;

TEST(SessionEnding, RequestsStillWaitingForCaptureGiveUpWhenTheSessionEnds)
{
    // The three ways the session can end while the request is still pending.
    enum class Ending { bye, newInvite, iceGivesUp };
    // How far the request's capture restart has got when the session ends.
    enum class WaitingFor { oldStreamToStop, newStreamToStart };
    // Both control requests make capture stop the old stream first, as the first pending count
    // below shows.
    const std::pair<QJsonObject, const char *> requests[] = {
        {{{"type", "system"}, {"event", "stream_settings_update"}, {"settings", QJsonObject{{"fps", 24}}}},
         "settings update"},
        {{{"type", "system"}, {"event", "display_switch_request"}, {"displayID", qint64(Right.id)}}, "display switch"},
    };
    const std::pair<Ending, const char *> endings[] = {
        {Ending::bye, "bye"},
        {Ending::newInvite, "new invite"},
        {Ending::iceGivesUp, "ICE gives up"},
    };
    const std::pair<WaitingFor, const char *> waits[] = {
        {WaitingFor::oldStreamToStop, "old stream stopping"},
        {WaitingFor::newStreamToStart, "new stream starting"},
    };

    // 2 × 3 × 2 = 12 combinations, each in a fresh fixture, named in the trace so a failure shows
    // which one broke.
    for (const auto &[request, requestName] : requests) {
        for (const auto &[ending, endingName] : endings) {
            for (const auto &[waitingFor, waitName] : waits) {
                SCOPED_TRACE(QStringLiteral("%1, then %2 while the %3")
                                 .arg(QLatin1String(requestName), QLatin1String(endingName), QLatin1String(waitName))
                                 .toStdString());
                SessionFixture f;
                f.start();
                f.peer().setOfferSdp(OfferSdp);
                f.openChannel();
                ASSERT_EQ(f.input->activeDisplayId(), Left.id);

                // Capture operations now stay pending until completed explicitly, so the ending
                // can land while the request still waits.
                f.screenCapture.setCompletesLater(true);
                f.control(request);
                platform::FakeClock::flush();
                ASSERT_EQ(f.screenCapture.pendingCount(), 1u); // the old stream's stop
                // Completing the stop lets the request go on to start the new stream, which then
                // becomes the single pending operation.
                if (waitingFor == WaitingFor::newStreamToStart) {
                    f.screenCapture.completeNext();
                    platform::FakeClock::flush();
                    ASSERT_EQ(f.screenCapture.pendingCount(), 1u); // the new stream's start
                }

                // The second session's start is kept as a task so it can be awaited only after
                // pending capture work has been released.
                std::optional<QCoro::Task<>> invite;
                switch (ending) {
                case Ending::bye:
                    f.signal({{"type", "bye"}});
                    break;
                case Ending::newInvite:
                    invite.emplace(f.coordinator->start(QStringLiteral("session-2")));
                    break;
                case Ending::iceGivesUp:
                    f.ice(RTCIceConnectionState::Disconnected);
                    // Thirty seconds of disconnection is the give-up point the ICE recovery tests
                    // pin.
                    f.advance(30s);
                    break;
                }
                // Completing capture both before and after awaiting the invite lets the old
                // request's pending step and anything the new session started run to completion.
                f.completeCapture();
                if (invite) {
                    vono_test::await(std::move(*invite));
                }
                f.completeCapture();

                // What was still waiting neither acts nor reports for the session that ended.
                EXPECT_TRUE(f.lines().filter(QStringLiteral("Applied stream settings")).isEmpty());
                const auto &c = *f.coordinator;
                // After a bye or an ICE give-up, nothing may be left capturing, and input may not
                // stay bound to any display.
                if (ending != Ending::newInvite) {
                    EXPECT_EQ(c.state(), State::ended());
                    EXPECT_TRUE(f.nothingCaptures());
                    EXPECT_EQ(f.capture->state(), vono::ScreenCaptureService::State::idle());
                    EXPECT_EQ(f.capture->activeDisplayID(), std::nullopt);
                    EXPECT_EQ(f.input->activeDisplayId(), std::nullopt);
                    continue;
                }
                // A new invite must leave the new session negotiating with exactly one running
                // stream, and input bound to the display that stream captures.
                EXPECT_EQ(c.state(), State::negotiating());
                EXPECT_EQ(c.sessionId(), QStringLiteral("session-2"));
                EXPECT_EQ(f.capture->state(), vono::ScreenCaptureService::State::streaming());
                EXPECT_EQ(f.screenCapture.liveStreams().size(), 1u);
                EXPECT_TRUE(f.screenCapture.lastStream() && f.screenCapture.lastStream()->isRunning());
                EXPECT_TRUE(f.input->activeDisplayId().has_value());
                EXPECT_EQ(f.input->activeDisplayId(), f.capture->activeDisplayID());
            }
        }
    }
}
