#include "Platform/Display/PermissionProbe.h"
#include "Platform/Display/X11PermissionProbe.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

TEST(PermissionProbe, OnlyRealCaptureSourcesCountAsMicrophones)
{
    struct Case {
        const char *output;
        bool found;
    };
    const Case cases[] = {
        {"", false},
        {"0\tauto_null.monitor\tmodule-null-sink.c\ts16le 2ch 44100Hz\tIDLE\n", false},
        {"0\tauto_null.monitor\tmodule-null-sink.c\ts16le 2ch 44100Hz\tIDLE\n"
         "1\talsa_input.pci-0000_00_1f.3.analog-stereo\tmodule-alsa-card.c\ts16le 2ch 44100Hz\t"
         "SUSPENDED\n",
         true},
        {"Connection failure: Connection refused\n", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(X11PermissionProbe::listsCaptureSource(c.output), c.found) << c.output;
}

} // namespace
