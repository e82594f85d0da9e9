/*
 * Checks isTranslocatedPath against paths under a temporary-folders tree or with an
 * AppTranslocation component, and against paths that contain such text only later, or nothing at
 * all.
 */
#include "Platform/Display/PermissionProbe.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

TEST(PermissionProbe, TranslocatedPaths)
{
    struct Case {
        const char *path;
        bool translocated;
    };
    // The /opt case is false, so the folders prefix counts only at the start of a path.
    const Case cases[] = {
        {"/private/var/folders/xy/T/AppTranslocation/ABC/d/Vono Host.app", true},
        {"/private/var/folders/xy/T/vono-host", true},
        {"/Volumes/x/AppTranslocation/y/vono-host", true},
        {"/usr/bin/vono-host", false},
        {"/opt/vono/private/var/folders/vono-host", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isTranslocatedPath(QString::fromUtf8(c.path)), c.translocated) << c.path;
}

} // namespace
