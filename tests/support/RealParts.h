#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Tests written for a real part (the browser, webrtcbin, a private network namespace) must not
// pass without it where it counts: with CI=true a missing part fails the test, so a green CI run
// means those tests ran. A developer without the part gets a skip that names it.
namespace vono_test {

inline bool realPartsRequired()
{
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

} // namespace vono_test

#define VONO_MISSING_REAL_PART_FAILS_IN_CI(what)                                               \
    if (::vono_test::realPartsRequired())                                                      \
    GTEST_FAIL() << "missing: " << (what) << " (CI=true runs every test on its real parts)"

// Ends the current test (or fixture SetUp) unless `present`: a failure under CI=true, a skip
// otherwise. `what` names the missing part, e.g. "chromium".
#define VONO_REQUIRE_REAL_PART(present, what)                                                  \
    do {                                                                                       \
        if (!(present)) {                                                                      \
            VONO_MISSING_REAL_PART_FAILS_IN_CI(what);                                          \
            GTEST_SKIP() << "skipped, missing: " << (what) << " (with CI=true this fails)";   \
        }                                                                                      \
    } while (false)

// For a part a test can do without on a developer's machine, where it runs in a weaker setting
// and says so on stderr; under CI=true its absence fails the test like a missing real part.
#define VONO_PREFER_REAL_PART(present, what)                                                   \
    do {                                                                                       \
        if (!(present)) {                                                                      \
            VONO_MISSING_REAL_PART_FAILS_IN_CI(what);                                          \
            std::fprintf(stderr, "note: running without %s\n", (what));                        \
        }                                                                                      \
    } while (false)
