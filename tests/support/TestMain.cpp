// Test entry point: GoogleTest inside a Qt application, so coroutines, timers and sockets have
// an event loop to run on. VONO_TEST_GUI selects QApplication for tests that need widgets, a
// clipboard or a screen (they run under a private Xvfb or the offscreen platform).
#include "Platform/Crypto/Crypto.h"

#include <gtest/gtest.h>

#include <QEvent>

#ifdef VONO_TEST_GUI
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

namespace {

// Once a test's fixture is gone, the event loop turns again, as the application's does after a
// session or a request ends: what the teardown posted (waiters resumed with an error, deferred
// deletes) runs while the test's process is still checked, instead of being dropped at exit and
// showing up as leaked coroutine frames, or hiding a use after free.
class RunWhatTeardownPosted : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        // A resumed waiter may post once more (a coroutine ending resumes its own awaiter).
        for (int round = 0; round < 4; ++round) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    // The engine's tests end their processes right after closing connections (see the function).
    platform::crypto::keepStateUntilExit();
    ::testing::InitGoogleTest(&argc, argv);
    TestApplication app(argc, argv);
    // The repeater deletes its listeners.
    ::testing::UnitTest::GetInstance()->listeners().Append(new RunWhatTeardownPosted);
    return RUN_ALL_TESTS();
}
