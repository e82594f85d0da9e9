/*
 * Tests the permission service over a fake probe, URL opener, clock and activation source.
 * refresh() copies the probe's three flags into the service. Monitoring re-reads them on each
 * one-second tick and on app activation, and follows the probe's audio announcements. Opening
 * settings tries the given links in order, then a fallback link.
 */
#include "Vono_Host/App/PermissionService.h"

#include "Platform/Clock/FakeClock.h"
#include "Platform/Desktop/AppActivation.h"
#include "Platform/Display/FakePermissionProbe.h"
#include "Platform/Desktop/FakeUrlOpener.h"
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
    FakeUrlOpener opener;
    FakeClock clock;
    FakeAppActivation activation;
    PermissionService service{probe, opener, clock, activation};
    QSignalSpy screenChanges{&service, &PermissionService::hasScreenRecordingChanged};
};

// Converts the opened URLs to strings, so they compare directly with the link constants.
QStringList opened(const FakeUrlOpener &opener)
{
    QStringList urls;
    for (const QUrl &url : opener.opened())
        urls << url.toString();
    return urls;
}

} // namespace

TEST(PermissionService, FlagsStartFalseAndFollowRefresh)
{
    Fixture f;
    // The probe reports every permission granted, but the service has not looked yet.
    f.probe.input = f.probe.screen = f.probe.audio = true;
    EXPECT_FALSE(f.service.hasAccessibility() || f.service.hasScreenRecording() || f.service.hasAudio());
    EXPECT_EQ(f.probe.inputChecks, 0) << "creating the service checks nothing";

    EXPECT_EQ(f.service.refresh(), (PermissionService::Snapshot{true, true, true}));
    EXPECT_TRUE(f.service.hasAccessibility() && f.service.hasScreenRecording() && f.service.hasAudio());
    f.service.refresh();
    // The single notification came from the first refresh, which flipped screen recording to true.
    EXPECT_EQ(f.screenChanges.count(), 1) << "a refresh reading the same values notifies nobody";
}

TEST(PermissionService, PollsEverySecondAndOnActivationOnce)
{
    Fixture f;
    f.service.startMonitoring();
    f.service.startMonitoring(); // replaces, never doubles
    // The second start replaced the first timer, so three seconds give 3 checks rather than 6.
    f.clock.advance(3s);
    EXPECT_EQ(f.probe.screenChecks, 3);

    f.probe.screen = true; // granted elsewhere: seen within a second
    f.clock.advance(1s);
    EXPECT_TRUE(f.service.hasScreenRecording());

    // Four ticks so far plus one check for the activation gives 5.
    f.activation.activate();
    EXPECT_EQ(f.probe.screenChecks, 5);

    f.service.stopMonitoring();
    f.clock.advance(10s);
    f.activation.activate();
    // After stopping, neither the timer nor an activation triggers a check.
    EXPECT_EQ(f.probe.screenChecks, 5);
}

TEST(PermissionService, TheMicrophoneFollowsTheSoundServersEventsBetweenPolls)
{
    Fixture f;
    QSignalSpy audioChanges(&f.service, &PermissionService::hasAudioChanged);
    f.service.startMonitoring();

    f.probe.audio = true; // a microphone plugged in: seen at once, not a poll later
    // The announcement makes the service re-read audio immediately, without waiting for a tick.
    f.probe.announceChange();
    EXPECT_TRUE(f.service.hasAudio());
    ASSERT_EQ(audioChanges.count(), 1);

    f.service.stopMonitoring();
    f.probe.audio = false;
    f.probe.announceChange();
    EXPECT_TRUE(f.service.hasAudio()) << "no longer following once monitoring stopped";

    // A service that goes leaves no handler behind.
    auto shortLived = std::make_unique<PermissionService>(f.probe, f.opener, f.clock, f.activation);
    shortLived->startMonitoring();
    shortLived.reset();
    // The announcement must reach no handler belonging to the destroyed service.
    f.probe.announceChange();
}

TEST(PermissionService, OpeningSettingsFallsBackWhenNoLinkIsTaken)
{
    Fixture refused;
    // By default the opener accepts nothing, so every screen-recording link is tried, then the
    // fallback.
    vono_test::await(refused.service.openSystemSettings(PermissionService::ScreenRecordingLinks));
    EXPECT_EQ(opened(refused.opener), PermissionService::ScreenRecordingLinks + QStringList{PermissionService::FallbackLink});

    Fixture accepted;
    // Only the settings scheme is accepted. The invalid string is never handed to the opener, and
    // the first microphone link succeeds, which ends the search with no fallback.
    accepted.opener.acceptedSchemes = {QStringLiteral("x-apple.systempreferences")};
    vono_test::await(accepted.service.openSystemSettings({QStringLiteral("not a url at all"), PermissionService::MicrophoneLinks[0]}));
    EXPECT_EQ(opened(accepted.opener), QStringList{PermissionService::MicrophoneLinks[0]}) << "an unusable link is skipped";
}

TEST(PermissionService, RequestsRefreshThenShowTheirPane)
{
    Fixture f;
    f.probe.input = true;
    vono_test::await(f.service.requestAccessibility());
    EXPECT_TRUE(f.service.hasAccessibility());
    // The request refreshed the flag before opening settings, and the first URL opened is the
    // first accessibility link.
    EXPECT_EQ(opened(f.opener).first(), PermissionService::AccessibilityLinks.first());

    f.probe.audio = true;
    vono_test::await(f.service.requestAudio());
    EXPECT_TRUE(f.service.hasAudio());
}

TEST(PermissionService, TranslocationRule)
{
    // /private/var/folders only counts as a prefix, as the /opt case shows, while an
    // AppTranslocation segment inside the path counts.
    const std::pair<const char *, bool> cases[] = {
        {"/private/var/folders/ab/T/vono-host", true},
        {"/Users/a/AppTranslocation/X/vono-host", true},
        {"/usr/bin/vono-host", false},
        {"/opt/private/var/folders/vono-host", false},
    };
    for (const auto &[path, expected] : cases)
        EXPECT_EQ(isTranslocatedPath(QString::fromLatin1(path)), expected) << path;
}
