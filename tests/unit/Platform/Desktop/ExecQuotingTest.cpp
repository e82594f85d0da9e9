/*
 * Checks that quoteExecArgument and execProgram undo each other on executable paths, and that
 * execProgram keeps only the first argument of a longer line.
 */
#include "Platform/Desktop/XdgAutostartLoginItem.h"

#include <gtest/gtest.h>

using platform::XdgAutostartLoginItem;

// The Exec line of an autostart entry must start exactly the executable, wherever it lives.
TEST(AutostartExec, QuotingRoundTripsEveryPath)
{
    struct Case { const char *path; const char *quoted; };
    // Plain paths stay bare except that '%' is doubled. A space, apostrophe or parenthesis brings
    // double quotes, and inside those quotes each '$', '`', '"' and '\' gets a backslash.
    const Case cases[] = {
        {"/usr/bin/vono-host", "/usr/bin/vono-host"},
        {"/opt/Vono Host/bin/vono-host", "\"/opt/Vono Host/bin/vono-host\""},
        {"/home/a/100%/vono-host", "/home/a/100%%/vono-host"},
        {"/tmp/$HOME/`x`/\"q\"/b\\s", "\"/tmp/\\$HOME/\\`x\\`/\\\"q\\\"/b\\\\s\""},
        {"/tmp/it's/(1)", "\"/tmp/it's/(1)\""},
    };
    for (const Case &c : cases) {
        const QString path = QString::fromUtf8(c.path);
        EXPECT_EQ(XdgAutostartLoginItem::quoteExecArgument(path), QString::fromUtf8(c.quoted)) << c.path;
        EXPECT_EQ(XdgAutostartLoginItem::execProgram(XdgAutostartLoginItem::quoteExecArgument(path)), path) << c.path;
    }
    EXPECT_EQ(XdgAutostartLoginItem::execProgram(QStringLiteral("/usr/bin/app --flag %u")), u"/usr/bin/app");
}
