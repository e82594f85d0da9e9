/*
 * Checks installLocationOf, which sorts an executable path into temporary, permanent or build-tree
 * locations.
 */
#include "Platform/Desktop/InstallLocation.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace platform;

namespace {

TEST(InstallLocation, TemporaryFoldersBuildTreesAndTheRest)
{
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    // Points XDG_RUNTIME_DIR at a fresh folder so that a path under it can be expected to count as
    // temporary; it is unset again at the end.
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    // This test itself runs from the build tree CMake made.
    const QString built = QCoreApplication::applicationFilePath();
    // The binary running these cases counts as a build tree unless it sits under a temporary
    // folder, in which case temporary wins, so the expected value depends on where it was built.
    const bool builtUnderTmp = built.startsWith(QDir::tempPath() + u'/') || built.startsWith(u"/tmp/");
    struct Case {
        QString path;
        InstallLocation expected;
    };
    // "/tmpfs-not-tmp" shows that the temporary prefixes must match whole path components, not
    // just leading characters. The system temp path is checked alongside the fixed /tmp, /var/tmp
    // and /dev/shm.
    const Case cases[] = {
        {QStringLiteral("/tmp/vono/vono-host"), InstallLocation::temporary},
        {QStringLiteral("/tmp/.mount_VonoAbC/usr/bin/vono-host"), InstallLocation::temporary},
        {QStringLiteral("/var/tmp/vono-host"), InstallLocation::temporary},
        {QStringLiteral("/dev/shm/vono-host"), InstallLocation::temporary},
        {QDir::tempPath() + u"/unpacked/vono-host", InstallLocation::temporary},
        {runtime.path() + u"/vono-host", InstallLocation::temporary},
        {QStringLiteral("/tmpfs-not-tmp/vono-host"), InstallLocation::permanent},
        {QStringLiteral("/usr/bin/vono-host"), InstallLocation::permanent},
        {QStringLiteral("/opt/vono-host/vono-host"), InstallLocation::permanent},
        {built, builtUnderTmp ? InstallLocation::temporary : InstallLocation::buildTree},
    };
    for (const Case &c : cases)
        EXPECT_EQ(installLocationOf(c.path), c.expected) << qPrintable(c.path);
    qunsetenv("XDG_RUNTIME_DIR");
}

} // namespace
