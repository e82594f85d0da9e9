#include "Vono_Host/App/PermissionService.h"

#include "Platform/Clock/FakeClock.h"
#include "Platform/Desktop/AppActivation.h"
#include "Platform/Display/FakePermissionProbe.h"
#include "Platform/Desktop/FakeProgramLauncher.h"
#include "Platform/Desktop/SettingsPanels.h"
#include "support/Await.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <memory>

using namespace vono;
using namespace platform;
using namespace std::chrono_literals;

namespace {

struct Fixture {
    FakePermissionProbe probe;
    FakeProgramLauncher launcher;
    SettingsPanels panels{launcher, {}};
    FakeClock clock;
    FakeAppActivation activation;
    PermissionService service{probe, panels, clock, activation};
    QSignalSpy screenChanges{&service, &PermissionService::hasScreenRecordingChanged};
};

} // namespace

TEST(PermissionService, FlagsStartFalseAndFollowRefresh)
{
    Fixture f;
    f.probe.input = f.probe.screen = f.probe.audio = true;
    EXPECT_FALSE(f.service.hasAccessibility() || f.service.hasScreenRecording() || f.service.hasAudio());
    EXPECT_EQ(f.probe.inputChecks, 0) << "creating the service checks nothing";

    EXPECT_EQ(f.service.refresh(), (PermissionService::Snapshot{true, true, true}));
    EXPECT_TRUE(f.service.hasAccessibility() && f.service.hasScreenRecording() && f.service.hasAudio());
    f.service.refresh();
    EXPECT_EQ(f.screenChanges.count(), 1) << "a refresh reading the same values notifies nobody";
}

TEST(PermissionService, PollsEverySecondAndOnActivationOnce)
{
    Fixture f;
    f.service.startMonitoring();
    f.service.startMonitoring(); // replaces, never doubles
    f.clock.advance(3s);
    EXPECT_EQ(f.probe.screenChecks, 3);

    f.probe.screen = true; // granted elsewhere: seen within a second
    f.clock.advance(1s);
    EXPECT_TRUE(f.service.hasScreenRecording());

    f.activation.activate();
    EXPECT_EQ(f.probe.screenChecks, 5);

    f.service.stopMonitoring();
    f.clock.advance(10s);
    f.activation.activate();
    EXPECT_EQ(f.probe.screenChecks, 5);
}

TEST(PermissionService, TheMicrophoneFollowsTheSoundServersEventsBetweenPolls)
{
    Fixture f;
    QSignalSpy audioChanges(&f.service, &PermissionService::hasAudioChanged);
    f.service.startMonitoring();

    f.probe.audio = true; // a microphone plugged in: seen at once, not a poll later
    f.probe.announceChange();
    EXPECT_TRUE(f.service.hasAudio());
    ASSERT_EQ(audioChanges.count(), 1);

    f.service.stopMonitoring();
    f.probe.audio = false;
    f.probe.announceChange();
    EXPECT_TRUE(f.service.hasAudio()) << "no longer following once monitoring stopped";

    // A service that goes leaves no handler behind.
    auto shortLived = std::make_unique<PermissionService>(f.probe, f.panels, f.clock, f.activation);
    shortLived->startMonitoring();
    shortLived.reset();
    f.probe.announceChange();
}

TEST(PermissionService, OnlyTheMicrophoneHasADesktopPanel)
{
    Fixture f;
    f.launcher.installed = {QStringLiteral("gnome-control-center"), QStringLiteral("pavucontrol")};
    f.panels.setCurrentDesktops({QStringLiteral("GNOME")});
    EXPECT_FALSE(f.service.openSystemSettings(PermissionService::Pane::screenRecording));
    EXPECT_FALSE(f.service.openSystemSettings(PermissionService::Pane::accessibility));
    EXPECT_TRUE(f.launcher.launches().empty()) << "X11 has no panel for capture or input";
    EXPECT_TRUE(f.service.openSystemSettings(PermissionService::Pane::microphone));
    EXPECT_EQ(f.launcher.launches(),
              (std::vector<FakeProgramLauncher::Launch>{{QStringLiteral("gnome-control-center"), {QStringLiteral("sound")}}}));

    Fixture bare;
    EXPECT_FALSE(bare.service.openSystemSettings(PermissionService::Pane::microphone)) << "nothing installed";
}

TEST(PermissionService, RequestsRefreshThenOpenTheirSettings)
{
    Fixture f;
    f.probe.input = true;
    EXPECT_FALSE(f.service.requestAccessibility()) << "nothing to open for input";
    EXPECT_TRUE(f.service.hasAccessibility()) << "but the request refreshed";

    f.probe.audio = true;
    vono_test::await(f.service.requestAudio());
    EXPECT_TRUE(f.service.hasAudio());
}
