/*
 * Checks SettingsDefaults against real INI files. standardPath maps an application name to a file
 * under XDG_CONFIG_HOME, and typed values written by one instance are read back by a fresh one.
 * Two instances on one path see each other's writes at once, and a write is on disk as soon as the
 * setter returns. A file that does not parse reads as empty and is replaced by the next write.
 */
#include "Platform/Defaults/SettingsDefaults.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

using platform::SettingsDefaults;

// Real INI files under a private XDG_CONFIG_HOME (the test environment gives each test its own).

TEST(SettingsDefaults, StandardPathIsUnderTheXdgConfigHome)
{
    // The expected path is built from this variable, so an empty value would compare against the
    // wrong folder; the test stops instead of passing by accident.
    const QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    ASSERT_FALSE(configHome.isEmpty()) << "run inside the test environment";
    EXPECT_EQ(SettingsDefaults::standardPath(QStringLiteral("com.example.app")),
              configHome + u"/com.example.app/defaults.ini");
}

TEST(SettingsDefaults, ValuesSurviveANewInstanceAndKeepTheirMeaning)
{
    const QString path = SettingsDefaults::standardPath(QStringLiteral("com.example.app"));
    {
        SettingsDefaults defaults(path);
        defaults.setString(QStringLiteral("vono.host.streamQuality.preset"), QStringLiteral("lanBest"));
        // 35 000 000 000 is far above the 32-bit limit of about 2.1 billion, so reading it back
        // unchanged shows integers are kept as 64-bit.
        defaults.setInteger(QStringLiteral("vono.host.streamQuality.maxBitrate"), 35'000'000'000LL);
        defaults.setBool(QStringLiteral("vono.host.launchAtLogin"), true);
        // False is stored on purpose: a missing key also reads false, so contains() below is what
        // tells the two apart.
        defaults.setBool(QStringLiteral("analyticsOptOut"), false);
        // The name mixes characters that mean something in an INI line (=, quotes, ;, brackets,
        // slash) with non-ASCII letters, so escaping and UTF-8 are both tested.
        defaults.setString(QStringLiteral("vono.host.deviceName"), QStringLiteral("Büro = \"main\"; ü/€ [x]"));
        // Set and then removed in the same instance; the reopened store must not see the key at
        // all.
        defaults.setString(QStringLiteral("vono.host.gone"), QStringLiteral("x"));
        defaults.remove(QStringLiteral("vono.host.gone"));
    }
    // Written at once: the file exists before any later instance or exit could flush it.
    ASSERT_TRUE(QFileInfo::exists(path));
    // The mask keeps only the group and other read bits, so an empty result means nobody but the
    // owner can list the folder.
    EXPECT_EQ(QFileInfo(QFileInfo(path).absolutePath()).permissions() & (QFile::ReadOther | QFile::ReadGroup),
              QFile::Permissions()) << "the preferences folder must be private";

    SettingsDefaults reopened(path);
    EXPECT_EQ(reopened.string(QStringLiteral("vono.host.streamQuality.preset")), u"lanBest");
    EXPECT_EQ(reopened.integer(QStringLiteral("vono.host.streamQuality.maxBitrate")), 35'000'000'000LL);
    EXPECT_TRUE(reopened.boolean(QStringLiteral("vono.host.launchAtLogin")));
    EXPECT_TRUE(reopened.contains(QStringLiteral("analyticsOptOut")));
    EXPECT_FALSE(reopened.boolean(QStringLiteral("analyticsOptOut")));
    EXPECT_EQ(reopened.string(QStringLiteral("vono.host.deviceName")), u"Büro = \"main\"; ü/€ [x]");
    EXPECT_FALSE(reopened.contains(QStringLiteral("vono.host.gone")));
    // A missing key reads as 0 from integer() but as nullopt from string(), so callers can tell an
    // absent string from an empty one.
    EXPECT_EQ(reopened.integer(QStringLiteral("vono.host.missing")), 0);
    EXPECT_EQ(reopened.string(QStringLiteral("vono.host.missing")), std::nullopt);
}

TEST(SettingsDefaults, TwoInstancesOnOneFileSeeEachOthersWrites)
{
    const QString path = SettingsDefaults::standardPath(QStringLiteral("com.example.shared"));
    SettingsDefaults first(path);
    SettingsDefaults second(path);
    first.setString(QStringLiteral("vono.host.relayDeviceID"), QStringLiteral("relay-1"));
    // No reopen happens here: the second instance reads the value the first wrote through the same
    // path.
    EXPECT_EQ(second.string(QStringLiteral("vono.host.relayDeviceID")), u"relay-1");
    second.remove(QStringLiteral("vono.host.relayDeviceID"));
    EXPECT_FALSE(first.contains(QStringLiteral("vono.host.relayDeviceID")));
}

TEST(SettingsDefaults, AWriteReachesTheFileAtOnce)
{
    const QString path = SettingsDefaults::standardPath(QStringLiteral("com.example.proc"));
    SettingsDefaults defaults(path);
    defaults.setInteger(QStringLiteral("vono.host.streamQuality.fps"), 60);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file is read with QFile rather than with a store, so the match proves the bytes are on
    // disk and not only in memory.
    EXPECT_TRUE(file.readAll().contains("vono.host.streamQuality.fps=60"));
}

TEST(SettingsDefaults, AGarbledFileReadsAsEmptyAndIsRepairedByTheNextWrite)
{
    const QString path = SettingsDefaults::standardPath(QStringLiteral("com.example.garbled"));
    // A fresh application name has no folder yet, and QFile does not create parent folders.
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The explicit size makes QByteArray take every byte instead of stopping at the first zero
        // byte.
        file.write(QByteArray("\x00\xff[[[\n=novalue\n\x01\x02garbage", 24));
    }
    SettingsDefaults defaults(path);
    EXPECT_EQ(defaults.string(QStringLiteral("vono.host.streamQuality.preset")), std::nullopt);
    defaults.setString(QStringLiteral("vono.host.streamQuality.preset"), QStringLiteral("fast"));
    // A new instance can read the value only if the write replaced the garbled content with a file
    // that parses.
    SettingsDefaults reopened(path);
    EXPECT_EQ(reopened.string(QStringLiteral("vono.host.streamQuality.preset")), u"fast");
}
