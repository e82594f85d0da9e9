/*
 * Tests the launch-at-login service over a fake login item and fake defaults. isEnabled should
 * follow the item's reported status, the user's wish should be stored in defaults even when the
 * system refuses, failures should be printed and kept as toggleError, and isEnabledChanged should
 * fire only on a real change. Every test builds its own Fixture, whose spy exists from the
 * service's construction, so counts start at zero.
 */
#include "Vono_Host/App/LaunchAgentService.h"

#include "Platform/Defaults/FakeDefaults.h"
#include "Platform/Desktop/FakeLoginItem.h"
#include "Platform/Log/CapturingLog.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

using namespace vono;
using platform::CapturingLog;
using platform::FakeLoginItem;
using Status = platform::LoginItem::Status;

namespace {

struct Fixture {
    FakeLoginItem loginItem;
    platform::FakeDefaults defaults;
    CapturingLog log;
    LaunchAgentService service{loginItem, defaults, log};
    QSignalSpy changes{&service, &LaunchAgentService::isEnabledChanged};

    // Returns nullopt when the key was never written, which keeps "never set" apart from a stored
    // false.
    std::optional<bool> storedWish() const
    {
        const QString key = QString::fromLatin1(LaunchAgentService::LaunchAtLoginKey);
        if (!defaults.contains(key))
            return std::nullopt;
        return defaults.boolean(key);
    }
    // Toggle errors appear on standard output, so this returns only those lines.
    QStringList printed() const { return log.messages(CapturingLog::Kind::StandardOutput); }
};

} // namespace

TEST(LaunchAgentService, RefreshShowsOnlyTheEnabledStatusAsOn)
{
    // Only Enabled reads as on. The service starts off, so only that case changes the value and
    // emits once.
    const std::pair<Status, bool> cases[] = {
        {Status::Enabled, true},
        {Status::NotRegistered, false},
        {Status::RequiresApproval, false},
        {Status::NotFound, false},
    };
    for (const auto &[status, expected] : cases) {
        // A fresh fixture per case keeps signal counts from carrying over between statuses.
        Fixture f;
        f.loginItem.setStatus(status);
        EXPECT_EQ(f.service.refresh(), expected);
        EXPECT_EQ(f.service.isEnabled(), expected);
        EXPECT_EQ(f.changes.count(), expected ? 1 : 0) << "only a real change notifies";
    }
}

TEST(LaunchAgentService, RegisteringSucceeds)
{
    Fixture f;
    f.service.setEnabled(true);
    EXPECT_TRUE(f.service.isEnabled());
    EXPECT_EQ(f.storedWish(), true);
    EXPECT_TRUE(f.printed().isEmpty());
    ASSERT_EQ(f.changes.count(), 1);
    EXPECT_EQ(f.changes.at(0).at(0).toBool(), true);

    f.service.refresh();
    EXPECT_EQ(f.changes.count(), 1) << "refreshing to the held value must not notify";
}

TEST(LaunchAgentService, FailedRegistrationPrintsAndFallsBack)
{
    Fixture f;
    // The error's message text is what gets printed after the prefix and kept as toggleError.
    f.loginItem.failRegister({QStringLiteral("LoginItem"), 1, QStringLiteral("Could not write the entry.")});
    f.service.setEnabled(true);
    EXPECT_EQ(f.printed(), QStringList{QStringLiteral("[LaunchAgentService] toggle error: Could not write the entry.")});
    EXPECT_EQ(f.storedWish(), true) << "the wish is recorded even when the system refused";
    EXPECT_FALSE(f.service.isEnabled());
    EXPECT_EQ(f.changes.count(), 0);

    // The reason stays for the window to show until a toggle works.
    QSignalSpy errors(&f.service, &LaunchAgentService::toggleErrorChanged);
    EXPECT_EQ(f.service.toggleError(), u"Could not write the entry.");
    // Failing again with an identical message leaves toggleError unchanged, so no signal fires.
    f.service.setEnabled(true);
    EXPECT_EQ(errors.count(), 0) << "the same reason again notifies nobody";
    // A working toggle clears the kept reason and notifies once.
    f.service.setEnabled(false);
    EXPECT_TRUE(f.service.toggleError().isEmpty());
    EXPECT_EQ(errors.count(), 1);
}

TEST(LaunchAgentService, RegisteredButAwaitingApprovalShowsOff)
{
    Fixture f;
    // Registration succeeds, but the status read afterwards is RequiresApproval. The service shows
    // off and prints nothing, because no error was raised.
    f.loginItem.setStatusAfterRegister(Status::RequiresApproval);
    f.service.setEnabled(true);
    EXPECT_FALSE(f.service.isEnabled());
    EXPECT_TRUE(f.printed().isEmpty());
}

TEST(LaunchAgentService, UnregisteringEndsOffWhateverThePlatformAnswers)
{
    for (const bool unregisterFails : {false, true}) {
        Fixture f;
        if (unregisterFails)
            f.loginItem.failUnregister({QStringLiteral("LoginItem"), 1, QStringLiteral("not registered")});
        f.service.setEnabled(false);
        EXPECT_FALSE(f.service.isEnabled());
        EXPECT_EQ(f.storedWish(), false);
        EXPECT_EQ(f.printed().size(), unregisterFails ? 1 : 0);
        // Exactly one unregister call is recorded, even though the service already believed it was
        // off.
        EXPECT_EQ(f.loginItem.calls(), std::vector{FakeLoginItem::Call::Unregister});
    }
}

TEST(LaunchAgentService, TurningOffAnEnabledItem)
{
    Fixture f;
    f.loginItem.setStatus(Status::Enabled);
    f.service.refresh();
    f.service.setEnabled(false);
    EXPECT_FALSE(f.service.isEnabled());
    // The first change is on, from refresh(). The second is off, from setEnabled(false).
    ASSERT_EQ(f.changes.count(), 2);
    EXPECT_EQ(f.changes.at(1).at(0).toBool(), false);
}
