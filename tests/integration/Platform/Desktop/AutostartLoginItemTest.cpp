/*
 * Checks XdgAutostartLoginItem on real .desktop files. The tests cover where the file goes, how
 * status() moves between NotRegistered, Enabled and NotFound as the file and its program change,
 * and that the written entry passes desktop-file-validate. Entries switched off by the desktop
 * read as not registered, and registering again repairs them. A blocked folder or a refusal text
 * comes back as an error with a description and writes nothing. entryFor builds the same Entry
 * each time with only the executable varying, and readFile and writeFile let tests inspect and
 * damage the file directly.
 */
#include "Platform/Desktop/XdgAutostartLoginItem.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

using platform::XdgAutostartLoginItem;
using Status = platform::LoginItem::Status;

// Real autostart files in the test's private XDG_CONFIG_HOME.
namespace {

XdgAutostartLoginItem::Entry entryFor(const QString &executable)
{
    // The id com.example.vonohost turns up in the file name and in the Icon= line checked below.
    return {QStringLiteral("com.example.vonohost"), QStringLiteral("Vono Host"),
            QStringLiteral("Start Vono Host at login"), executable, {}, QStringLiteral("com.example.vonohost")};
}

QString readFile(const QString &path)
{
    QFile f(path);
    // A missing or unreadable file yields an empty string, so the later contains() checks fail
    // instead of the test crashing.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

void writeFile(const QString &path, const QString &text)
{
    QFile f(path);
    // Truncate keeps the tail of a longer old file from surviving after the new text. A failed
    // ASSERT here only returns from this helper, not from the calling test.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.toUtf8());
}

} // namespace

TEST(AutostartLoginItem, RegisterWritesAValidEntryThatStartsThisExecutable)
{
    const QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    ASSERT_FALSE(configHome.isEmpty()) << "run inside the test environment";
    XdgAutostartLoginItem item(entryFor(QCoreApplication::applicationFilePath()));
    EXPECT_EQ(item.filePath(), configHome + u"/autostart/com.example.vonohost.desktop");
    // Each test has its own config home, so nothing is registered before this point.
    EXPECT_EQ(item.status(), Status::NotRegistered);

    ASSERT_TRUE(item.registerItem());
    EXPECT_EQ(item.status(), Status::Enabled);
    // The session skips the entry once the program is gone, and shows it with the program's icon.
    const QString written = readFile(item.filePath());
    // The newline on both sides makes this a whole-line match: TryExec must be exactly the path,
    // with nothing quoted or appended.
    EXPECT_TRUE(written.contains(u"\nTryExec=" + QCoreApplication::applicationFilePath() + u'\n')) << written.toStdString();
    EXPECT_TRUE(written.contains(u"\nIcon=com.example.vonohost\n")) << written.toStdString();

    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    ASSERT_FALSE(validator.isEmpty()) << "desktop-file-utils is a test dependency";
    QProcess validate;
    validate.start(validator, {item.filePath()});
    ASSERT_TRUE(validate.waitForFinished(30'000));
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString()
                                      << validate.readAllStandardError().toStdString();

    // A second register over an existing file must succeed and leave the status Enabled.
    ASSERT_TRUE(item.registerItem()) << "registering twice rewrites the entry";
    EXPECT_EQ(item.status(), Status::Enabled);

    ASSERT_TRUE(item.unregisterItem());
    EXPECT_EQ(item.status(), Status::NotRegistered);
    EXPECT_FALSE(QFile::exists(item.filePath()));
    EXPECT_TRUE(item.unregisterItem()) << "unregistering what is not registered succeeds";
}

TEST(AutostartLoginItem, PathWithBlanksAndSpecialCharactersSurvivesTheFile)
{
    QTemporaryDir dir;
    // Blanks, $, double quotes and % are characters that quoting in a desktop entry must escape
    // for the path to survive.
    const QString folder = dir.path() + u"/Vono Host $1 \"beta\" 100%";
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString executable = folder + u"/vono-host";
    // A copy is used so that deleting it later leaves the running test binary alone.
    ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), executable));

    XdgAutostartLoginItem item(entryFor(executable));
    ASSERT_TRUE(item.registerItem());
    EXPECT_EQ(item.status(), Status::Enabled);

    QFile::remove(executable);
    // NotFound is distinct from NotRegistered: the file is still there, but the program it names
    // is gone.
    EXPECT_EQ(item.status(), Status::NotFound) << "an entry whose program is gone starts nothing";
}

TEST(AutostartLoginItem, EntriesSwitchedOffByTheDesktopCountAsNotRegistered)
{
    XdgAutostartLoginItem item(entryFor(QCoreApplication::applicationFilePath()));
    ASSERT_TRUE(item.registerItem());
    const QString original = readFile(item.filePath());

    // Hidden=true is appended after the generated lines, as the desktop would when the user
    // switches the entry off.
    writeFile(item.filePath(), original + u"Hidden=true\n");
    EXPECT_EQ(item.status(), Status::NotRegistered);

    // This relies on the generated file containing X-GNOME-Autostart-enabled=true. If that line
    // were absent, replace() would change nothing and the status would stay Enabled.
    writeFile(item.filePath(), QString(original).replace(QStringLiteral("X-GNOME-Autostart-enabled=true"),
                                                         QStringLiteral("X-GNOME-Autostart-enabled=false")));
    EXPECT_EQ(item.status(), Status::NotRegistered);

    writeFile(item.filePath(), QStringLiteral("garbage without a group\n\x01\x02"));
    // A file with no group still exists, so it reads as NotFound (an entry that starts nothing)
    // rather than NotRegistered.
    EXPECT_EQ(item.status(), Status::NotFound) << "an entry that starts nothing";

    ASSERT_TRUE(item.registerItem());
    EXPECT_EQ(item.status(), Status::Enabled) << "registering repairs a damaged entry";
}

TEST(AutostartLoginItem, FailuresComeBackWithADescription)
{
    QTemporaryDir dir;
    // A file where the autostart folder should be: neither register nor status can use it.
    const QString blocked = dir.path() + u"/autostart";
    writeFile(blocked, QStringLiteral("not a folder"));
    // The second constructor argument overrides the autostart folder; here it names a plain file,
    // so the folder cannot be created.
    XdgAutostartLoginItem item(entryFor(QCoreApplication::applicationFilePath()), blocked);
    const auto result = item.registerItem();
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().description.isEmpty());
    EXPECT_EQ(item.status(), Status::NotRegistered);
}

TEST(AutostartLoginItem, ACopyThatMustNotStartAtLoginIsRefusedWithItsReason)
{
    QTemporaryDir dir;
    XdgAutostartLoginItem::Entry entry = entryFor(QCoreApplication::applicationFilePath());
    // With a refusal text set, registerItem fails with that exact text and writes no file.
    entry.refusal = QStringLiteral("Launch at login is only for an installed copy; this one runs from /src/build/app, "
                                   "a build folder.");
    XdgAutostartLoginItem item(entry, dir.path());
    const auto result = item.registerItem();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, entry.refusal);
    EXPECT_FALSE(QFile::exists(item.filePath())) << "nothing that points into the build folder is written";
    EXPECT_EQ(item.status(), Status::NotRegistered);
    // Unregistering succeeds even though nothing was ever written.
    EXPECT_TRUE(item.unregisterItem());
}
