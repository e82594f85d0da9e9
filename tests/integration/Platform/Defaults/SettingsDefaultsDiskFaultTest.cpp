// SettingsDefaults when its folder cannot take a write: the disk is full, or the file system is
// read-only. Played on a small tmpfs that the test mounts in a mount namespace of its own (root),
// so nothing outside the test sees it. A failed write is said in the log, crashes nothing, and
// leaves the preferences file exactly as it was: written through a temporary file and a rename,
// never truncated in place. Once the disk has room again, the next write carries what could not
// be written before.
#include "Platform/Defaults/SettingsDefaults.h"
#include "support/RealParts.h"
#include "support/ScratchDisk.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

using platform::SettingsDefaults;

namespace {

QStringList warnings;

void collectWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg)
        warnings << message;
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class SettingsDefaultsDiskFault : public ::testing::Test {
protected:
    void SetUp() override
    {
        VONO_REQUIRE_REAL_PART(privateMountsEntered(), "root for a mount namespace of the test's own");
        ASSERT_TRUE(disk.isMounted());
        path = disk.path() + u"/com.example.disk/defaults.ini";
        {
            SettingsDefaults defaults(path);
            defaults.setString(QStringLiteral("vono.host.deviceName"), QStringLiteral("Büro"));
            defaults.setBool(QStringLiteral("vono.host.advertise"), true);
            defaults.setInteger(QStringLiteral("vono.host.streamQuality.fps"), 60);
        }
        before = contents(path);
        ASSERT_TRUE(before.contains("vono.host.streamQuality.fps=60"));
        warnings.clear();
        previousHandler = qInstallMessageHandler(collectWarnings);
    }

    void TearDown() override { qInstallMessageHandler(previousHandler); }

    // What the folder holds besides the preferences: left-over temporary or lock files.
    QStringList strayFiles() const
    {
        QStringList stray = QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden);
        stray.removeAll(QStringLiteral("defaults.ini"));
        stray.removeAll(QStringLiteral("defaults.ini.lock"));
        return stray;
    }

    // A write that cannot reach the disk: said in the log, the file byte for byte as it was, and
    // the value still read back by the store that took it (the host goes on with what the user
    // chose). Stores in one process share their file's state, so the disk is read directly.
    void expectRefusedWrite(SettingsDefaults &defaults)
    {
        const QString large(64 * 1024, u'x'); // more than the disk has left
        defaults.setString(QStringLiteral("vono.host.notes"), large);
        defaults.setInteger(QStringLiteral("vono.host.streamQuality.fps"), 30);
        EXPECT_EQ(warnings.filter(QStringLiteral("preferences could not be written")).size(), 2) << warnings.join(u'\n').toStdString();
        EXPECT_EQ(contents(path), before);
        EXPECT_TRUE(strayFiles().isEmpty()) << strayFiles().join(u' ').toStdString();
        EXPECT_EQ(defaults.integer(QStringLiteral("vono.host.streamQuality.fps")), 30);
    }

    // Room again: the next write carries the ones refused before, and says nothing.
    void expectTheNextWriteCatchesUp(SettingsDefaults &defaults)
    {
        warnings.clear();
        defaults.setBool(QStringLiteral("vono.host.advertise"), false);
        EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString();
        const QByteArray written = contents(path);
        EXPECT_TRUE(written.contains("vono.host.streamQuality.fps=30")) << written.left(400).toStdString();
        EXPECT_TRUE(written.contains("vono.host.advertise=false"));
        EXPECT_TRUE(written.contains(QByteArray("vono.host.notes=" + QByteArray(64 * 1024, 'x') + '\n')));
        EXPECT_TRUE(written.contains("vono.host.deviceName="));
    }

    ScratchDisk disk; // 128 KiB
    QString path;
    QByteArray before;
    QtMessageHandler previousHandler = nullptr;
};

} // namespace

TEST_F(SettingsDefaultsDiskFault, AFullDiskRefusesTheWriteAndKeepsTheFileWhole)
{
    SettingsDefaults defaults(path);
    ASSERT_TRUE(disk.fill());
    expectRefusedWrite(defaults);
    ASSERT_TRUE(disk.free());
    expectTheNextWriteCatchesUp(defaults);
}

TEST_F(SettingsDefaultsDiskFault, AReadOnlyFolderRefusesTheWriteAndKeepsTheFileWhole)
{
    SettingsDefaults defaults(path);
    ASSERT_TRUE(disk.setReadOnly(true));
    expectRefusedWrite(defaults);
    ASSERT_TRUE(disk.setReadOnly(false));
    expectTheNextWriteCatchesUp(defaults);
}
