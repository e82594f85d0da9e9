// Test entry point: GoogleTest inside a Qt application, so coroutines, timers and sockets have
// an event loop to run on. VONO_TEST_GUI selects QApplication for tests that need widgets, a
// clipboard or a screen (they run under a private Xvfb or the offscreen platform).
#include <gtest/gtest.h>

#ifdef VONO_TEST_GUI
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    TestApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
