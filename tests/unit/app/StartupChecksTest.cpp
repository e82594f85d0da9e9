/*
 * Tests the startup checks that run before the app needs a display. answerInformationRequests
 * prints help or the version without touching a display, and checkDisplay decides whether to stop
 * with status 1 and a message on standard error. Each test walks a table of cases with an
 * environment whose reachability probe counts its calls, so a case can assert whether the display
 * was asked for.
 */
#include "StartupChecks.h"

#include <gtest/gtest.h>

using namespace vono::startup;

namespace {

// The environment has a fixed version "0.1.0 (1)", the given platform and display, and a probe
// that returns `reachable` on every call; `asked` is captured by pointer, so with a null pointer
// the calls go uncounted.
StartupEnvironment environment(QString platform, QString display, bool reachable, int *asked = nullptr)
{
    return {QStringLiteral("0.1.0 (1)"), std::move(platform), std::move(display), [reachable, asked] {
                if (asked)
                    ++*asked;
                return reachable;
            }};
}

} // namespace

TEST(StartupChecks, HelpAndVersionAreAnsweredWithoutADisplayWhateverElseIsGiven)
{
    // A case without printedStart expects no answer, meaning startup goes on; otherwise standard
    // output must begin with that text.
    struct Case { QStringList arguments; std::optional<QString> printedStart; };
    const Case cases[] = {
        {{QStringLiteral("--help")}, QStringLiteral("Usage: vono-host [URL...]\n")},
        {{QStringLiteral("-h")}, QStringLiteral("Usage: vono-host [URL...]\n")},
        {{QStringLiteral("vevezidu://x"), QStringLiteral("--version")}, QStringLiteral("Vono Host 0.1.0 (1)\n")},
        // After "--" everything is a URL, even one spelled like an option.
        {{QStringLiteral("--"), QStringLiteral("--help")}, std::nullopt},
        {{QStringLiteral("vevezidu://auth/callback?code=1")}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case &c : cases) {
        int asked = 0;
        // The display given here is unreachable and counted, so any probe would show: asked must
        // stay 0 in every case, and help and version never depend on the display.
        const auto answered = answerInformationRequests(c.arguments, environment({}, {}, false, &asked));
        const std::string what = c.arguments.join(u' ').toStdString();
        EXPECT_EQ(asked, 0) << what << ": the display is never asked for";
        // ASSERT ends the test on a mismatch, because the lines below dereference answered and
        // printedStart and need both to agree.
        ASSERT_EQ(answered.has_value(), c.printedStart.has_value()) << what;
        if (!answered)
            continue;
        EXPECT_EQ(answered->status, 0) << what;
        EXPECT_TRUE(answered->standardOutput.startsWith(*c.printedStart)) << answered->standardOutput.toStdString();
        EXPECT_TRUE(answered->standardError.isEmpty()) << what;
    }
}

TEST(StartupChecks, WithoutAnXDisplayTheProgramSaysSoAndExitsWithOne)
{
    const QString notSet = QStringLiteral(
        "vono-host: no X display to run on (DISPLAY is not set). Start Vono Host from your desktop session.\n");
    const QString unreachable =
        QStringLiteral("vono-host: cannot open the X display :7. Start Vono Host from your desktop session.\n");
    // `asked` is the expected number of probe calls: 0 when DISPLAY is unset or another platform
    // was chosen, 1 when a display is named and must be tried.
    struct Case { const char *what; QString platform; QString display; bool reachable; QStringList arguments;
                  std::optional<QString> error; int asked; };
    const Case cases[] = {
        {"no DISPLAY", {}, {}, false, {}, notSet, 0},
        {"no DISPLAY, xcb asked for", QStringLiteral("xcb"), {}, false, {}, notSet, 0},
        {"a display that refuses", {}, QStringLiteral(":7"), false, {}, unreachable, 1},
        {"a display that accepts", {}, QStringLiteral(":7"), true, {}, std::nullopt, 1},
        // Another platform chosen on purpose is Qt's to open (tests run offscreen).
        {"offscreen", QStringLiteral("offscreen"), {}, false, {}, std::nullopt, 0},
        {"-platform option", {}, {}, false, {QStringLiteral("-platform"), QStringLiteral("offscreen")}, std::nullopt, 0},
    };
    for (const Case &c : cases) {
        int asked = 0;
        // For the refusing case, the platform is empty, the display is ":7" and the probe returns
        // false: one probe call, status 1, and the error that names ":7".
        const auto stopped = checkDisplay(c.arguments, environment(c.platform, c.display, c.reachable, &asked));
        EXPECT_EQ(asked, c.asked) << c.what;
        ASSERT_EQ(stopped.has_value(), c.error.has_value()) << c.what;
        if (!stopped)
            continue;
        EXPECT_EQ(stopped->status, 1) << c.what;
        // The error must match exactly, trailing newline included, while standard output stays
        // empty.
        EXPECT_EQ(stopped->standardError, *c.error) << c.what;
        EXPECT_TRUE(stopped->standardOutput.isEmpty()) << c.what;
    }
}
