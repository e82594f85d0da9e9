// The ICE liveness rule on virtual time: each scenario is a timeline of what webrtcbin said,
// when traffic arrived and when a restart began, with the state to report after each step.
#include "Platform/Clock/FakeClock.h"
#include "Platform/WebRTC/IceLivenessWatch.h"

#include <gtest/gtest.h>

#include <vector>

using namespace platform;
using namespace std::chrono_literals;

namespace {

using State = RTCIceConnectionState;

// Look applies nothing to the watch: the step only asks for the state at its time, which is how
// the scenarios test that silence alone moves the reported state.
enum class Event { Engine, Traffic, Restart, Close, Look };

// One point on a timeline: at is an offset from the fake clock's start, and expected is checked
// against watch.state(now) after the event is applied, for every kind of event including Look.
struct Step {
    std::chrono::milliseconds at;
    Event event;
    State expected;
    // Read only by Event::Engine steps; the other helpers leave it at New, where it is ignored.
    State engine = State::New; // for Event::Engine
};

// The name goes into SCOPED_TRACE, so a failed expectation says which timeline it came from as
// well as the step's time.
struct Scenario {
    const char *name;
    std::vector<Step> steps;
};

// Aggregate order is at, event, expected, engine, so the state webrtcbin said is written last even
// though it is the second argument here.
Step engine(std::chrono::milliseconds at, State said, State expected) { return {at, Event::Engine, expected, said}; }
Step traffic(std::chrono::milliseconds at, State expected) { return {at, Event::Traffic, expected}; }
Step restart(std::chrono::milliseconds at, State expected) { return {at, Event::Restart, expected}; }
Step look(std::chrono::milliseconds at, State expected) { return {at, Event::Look, expected}; }

// Built once, on the first call, and handed out by reference; the Close step in "closed is final"
// is written as a bare Step because it has no helper.
const std::vector<Scenario> &scenarios()
{
    // Worked timing from the fourth scenario: traffic at 2 s, so 2 + 7 = 9 s is the first
    // Disconnected and 2 + 15 = 17 s the first Failed, with 8.9 s and 16.9 s checked just before
    // each edge.
    static const std::vector<Scenario> all{
        {"before connecting, webrtcbin's own states pass through, however long it takes",
         {engine(0s, State::Checking, State::Checking), look(60s, State::Checking),
          engine(61s, State::Failed, State::Failed)}},
        {"traffic flowing keeps the state webrtcbin reports",
         {engine(0s, State::Connected, State::Connected), engine(100ms, State::Completed, State::Completed),
          traffic(4s, State::Completed), traffic(8s, State::Completed), traffic(12s, State::Completed),
          traffic(16s, State::Completed), look(20s, State::Completed)}},
        {"the connection itself counts as traffic when the watch starts",
         {engine(0s, State::Completed, State::Completed), look(6900ms, State::Completed),
          look(7s, State::Disconnected)}},
        {"7 s without anything is Disconnected, 15 s Failed, though webrtcbin still says completed",
         {engine(0s, State::Completed, State::Completed), traffic(2s, State::Completed), look(8900ms, State::Completed),
          look(9s, State::Disconnected), look(16900ms, State::Disconnected), look(17s, State::Failed),
          look(60s, State::Failed)}},
        {"traffic again after a gap is Connected, or Completed when webrtcbin says so",
         {engine(0s, State::Connected, State::Connected), look(8s, State::Disconnected), traffic(9s, State::Connected),
          look(20s, State::Disconnected), look(25s, State::Failed), engine(26s, State::Completed, State::Failed),
          traffic(27s, State::Completed)}},
        {"webrtcbin re-checking while traffic flows is still Connected",
         {engine(0s, State::Completed, State::Completed), engine(1s, State::Checking, State::Connected),
          traffic(2s, State::Connected)}},
        {"bad news from webrtcbin is believed at once",
         {engine(0s, State::Completed, State::Completed), engine(1s, State::Disconnected, State::Disconnected),
          traffic(2s, State::Disconnected), engine(3s, State::Failed, State::Failed), traffic(4s, State::Failed),
          engine(5s, State::Completed, State::Completed)}},
        {"a restart during an outage is not Failed for the silence before it",
         {engine(0s, State::Completed, State::Completed), look(14s, State::Disconnected), restart(14s, State::Disconnected),
          look(20s, State::Disconnected), engine(21s, State::Failed, State::Disconnected),
          look(28900ms, State::Disconnected), traffic(29s, State::Connected),
          engine(29100ms, State::Completed, State::Completed)}},
        {"a restart that gets nothing through for 15 s has failed",
         {engine(0s, State::Completed, State::Completed), restart(10s, State::Disconnected), look(24900ms, State::Disconnected),
          look(25s, State::Failed)}},
        {"a restart from a live path stays live, and after it the silence counts again",
         {engine(0s, State::Completed, State::Completed), traffic(1s, State::Completed), restart(2s, State::Completed),
          engine(2100ms, State::Checking, State::Connected), traffic(3s, State::Connected),
          engine(3100ms, State::Completed, State::Completed), look(9900ms, State::Completed),
          look(10s, State::Disconnected), look(18s, State::Failed)}},
        {"traffic counted as the restart begins does not end it",
         {engine(0s, State::Completed, State::Completed), traffic(10s, State::Completed), restart(10s, State::Completed),
          traffic(10s, State::Completed), look(17s, State::Disconnected), look(25s, State::Failed)}},
        {"a restart before the first connection changes nothing",
         {engine(0s, State::Checking, State::Checking), restart(1s, State::Checking),
          engine(2s, State::Connected, State::Connected), look(9s, State::Disconnected)}},
        {"closed is final",
         {engine(0s, State::Completed, State::Completed), look(8s, State::Disconnected), {9s, Event::Close, State::Closed},
          traffic(10s, State::Closed), engine(11s, State::Completed, State::Closed), restart(12s, State::Closed)}},
        {"webrtcbin's own Closed is final",
         {engine(0s, State::Checking, State::Checking), engine(1s, State::Closed, State::Closed),
          engine(2s, State::Connected, State::Closed), look(3s, State::Closed)}},
    };
    return all;
}

} // namespace

// Each scenario runs on its own watch, and every step's time is passed in explicitly, so no real
// clock or timer is involved and a 60 s timeline runs instantly.
TEST(IceLivenessWatch, ReportsWhatTheRemoteSideSentNotWhatWebrtcbinBelieves)
{
    const Clock::TimePoint start = FakeClock::defaultStart();
    for (const Scenario &scenario : scenarios()) {
        SCOPED_TRACE(scenario.name);
        // A fresh watch per scenario keeps traffic times, restarts and Closed from leaking into
        // the next timeline.
        IceLivenessWatch watch;
        for (const Step &step : scenario.steps) {
            // Times come only from the step, so a scenario's steps are written in rising order of
            // at, and several may share one time, as the restart and traffic at 10 s do.
            const Clock::TimePoint now = start + step.at;
            switch (step.event) {
            case Event::Engine: watch.engineStateChanged(step.engine, now); break;
            case Event::Traffic: watch.trafficArrived(now); break;
            case Event::Restart: watch.restartStarted(now); break;
            case Event::Close: watch.close(); break;
            case Event::Look: break;
            }
            // Compared by name so that a mismatch prints readable state names; the streamed time
            // in milliseconds then locates the failing step inside the traced scenario.
            EXPECT_EQ(rtcIceConnectionStateName(watch.state(now)), rtcIceConnectionStateName(step.expected))
                << "at " << step.at.count() << " ms";
        }
    }
}
