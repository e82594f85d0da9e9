/*
 * Checks MachineInfoComputerName, which takes the computer's display name from a hostnamectl-style
 * machine-info file and otherwise from a host-name callback. prettyHostname parses file contents
 * alone, so the quoting and key-matching cases need no files. localizedName goes to the file at
 * the path given at construction.
 */
#include "Platform/Desktop/ComputerName.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using platform::MachineInfoComputerName;

TEST(MachineInfoComputerName, ReadsPrettyHostnameTheWayHostnamectlWritesIt)
{
    struct Case {
        const char *what;
        QByteArray file;
        std::optional<QString> expected;
    };
    // The key must match a line's key exactly after trimming, and lines starting with '#' or ';'
    // are skipped. Quotes are stripped and backslash escapes undone. An empty value counts as no
    // name at all.
    const Case cases[] = {
        {"double quotes keep spaces and apostrophes", "PRETTY_HOSTNAME=\"Ana's Laptop\"\n", QStringLiteral("Ana's Laptop")},
        {"single quotes", "PRETTY_HOSTNAME='Studio \"B\"'\n", QStringLiteral("Studio \"B\"")},
        {"unquoted, spaces around trimmed", "  PRETTY_HOSTNAME = plain-box  \n", QStringLiteral("plain-box")},
        {"escapes", "PRETTY_HOSTNAME=\"a \\\"quoted\\\" \\\\ name\"", QStringLiteral("a \"quoted\" \\ name")},
        {"UTF-8", "PRETTY_HOSTNAME=\"Jos\xc3\xa9\xe2\x80\x99s Mac\"", QStringLiteral("José’s Mac")},
        {"among other keys and comments",
         "# written by hostnamectl\n;PRETTY_HOSTNAME=commented\nICON_NAME=computer-laptop\nCHASSIS=laptop\n"
         "PRETTY_HOSTNAME=\"Desk\"\nDEPLOYMENT=production\n",
         QStringLiteral("Desk")},
        {"a similar key is not it", "PRETTY_HOSTNAME_OLD=\"x\"\nMY_PRETTY_HOSTNAME=y\n", std::nullopt},
        {"empty value", "PRETTY_HOSTNAME=\"\"\n", std::nullopt},
        {"no key", "ICON_NAME=computer\n", std::nullopt},
        {"empty file", "", std::nullopt},
        {"a line without '='", "PRETTY_HOSTNAME\n", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MachineInfoComputerName::prettyHostname(c.file), c.expected) << c.what;
}

TEST(MachineInfoComputerName, FallsBackToTheHostNameAndRereadsTheFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("machine-info"));
    QString hostName = QStringLiteral("debian-box");
    // The callback captures hostName by reference, so later edits to it reach the next lookup.
    MachineInfoComputerName name(path, [&hostName] { return hostName; });

    EXPECT_EQ(name.localizedName(), u"debian-box") << "no file";

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("PRETTY_HOSTNAME=\"Kitchen PC\"\n");
    file.close();
    // The file was written after construction and is still picked up, so it is read on each call
    // rather than once.
    EXPECT_EQ(name.localizedName(), u"Kitchen PC");

    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("ICON_NAME=computer\n");
    file.close();
    hostName.clear();
    // The file now lacks the key and the host name is empty, so localizedName returns an empty
    // string rather than a placeholder.
    EXPECT_EQ(name.localizedName(), QString()) << "neither a pretty name nor a host name";
}
