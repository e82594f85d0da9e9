#include "DisplayTestSupport.h"

#include "Platform/Display/X11PermissionProbe.h"
#include "Platform/Desktop/XdgUrlOpener.h"

#include <tests/support/Await.h>

#include <gtest/gtest.h>

using namespace platform;

namespace {

TEST(X11PermissionProbe, InputAndCaptureWorkOnTheTestDisplay)
{
    X11PermissionProbe probe;
    EXPECT_TRUE(probe.canPostInput());
    EXPECT_TRUE(probe.canCaptureScreen());
    EXPECT_TRUE(probe.isTranslocated()) << "this test runs from the build tree, which the next build replaces";
}

TEST(X11PermissionProbe, NoAudioSourceWithoutASoundServer)
{
    // The environment runs no PulseAudio: pactl fails, which counts as no source. A program
    // that does not exist counts the same.
    X11PermissionProbe probe;
    EXPECT_FALSE(vono_test::await(probe.checkAudioSource()));
    EXPECT_FALSE(probe.hasAudioSource());
    // The look that started in the background ends with the same answer.
    ASSERT_TRUE(display_test::waitUntil([&] { return !probe.isCheckingAudio(); }));
    EXPECT_FALSE(probe.hasAudioSource());
    ASSERT_TRUE(display_test::waitUntil([&] { return !probe.isCheckingAudio(); }));
    X11PermissionProbe missing(QStringLiteral("/nonexistent/pactl"));
    EXPECT_FALSE(vono_test::await(missing.checkAudioSource()));
}

TEST(XdgUrlOpener, ReportsWhetherTheHandlerTookTheLink)
{
    struct Case {
        const char *program;
        const char *url;
        bool opened;
    };
    const Case cases[] = {
        {"true", "https://example.invalid/", true},
        {"false", "https://example.invalid/", false},
        {"/nonexistent/xdg-open", "https://example.invalid/", false},
        {"true", "", false}, // not a link
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        XdgUrlOpener opener{QString::fromLatin1(c.program)};
        EXPECT_EQ(vono_test::await(opener.open(QUrl(QString::fromLatin1(c.url)))), c.opened);
    }
}

} // namespace
