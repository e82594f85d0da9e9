/*
 * Stands in for an Updater in tests: it counts start and checkForUpdates calls and does nothing
 * else, while the test sets canCheckForUpdates and ends cycles by having the fake emit the same
 * signals the real updater emits.
 */
#pragma once

#include "Platform/Update/Updater.h"

namespace platform {

// An updater whose cycles end when the test says: checkForUpdates() only records the request.
class FakeUpdater final : public Updater {
    Q_OBJECT

public:
    using Updater::Updater;

    void start() override { ++m_starts; }
    bool canCheckForUpdates() const override { return m_canCheck; }
    void checkForUpdates() override { ++m_checks; }

    // Emits only on a real change, as the real updater's setBusy does.
    void setCanCheckForUpdates(bool canCheck)
    {
        if (canCheck == m_canCheck)
            return;
        m_canCheck = canCheck;
        Q_EMIT canCheckForUpdatesChanged(canCheck);
    }
    // With no argument the cycle is reported as having ended without error.
    void finishCycle(std::optional<Error> error = std::nullopt)
    {
        Q_EMIT updateCycleFinished(std::move(error));
    }

    int starts() const { return m_starts; }
    int checks() const { return m_checks; }

private:
    bool m_canCheck = false;
    int m_starts = 0;
    int m_checks = 0;
};

} // namespace platform
