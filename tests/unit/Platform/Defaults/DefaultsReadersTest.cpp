/*
 * Checks how FakeDefaults turns stored values into the typed answers of string, integer and
 * boolean, and that remove forgets a key. The table pairs typed values with their string
 * spellings, so both must read alike. Each row stores at most one value under one key in a fresh
 * store, so rows cannot affect one another.
 */
#include "Platform/Defaults/FakeDefaults.h"

#include <gtest/gtest.h>

using platform::FakeDefaults;

// What each typed reader makes of each kind of stored value. The INI-backed store hands back
// strings for everything, the fake keeps types: both must read the same way.
TEST(DefaultsReaders, ConversionTable)
{
    struct Case {
        const char *what;
        std::optional<QVariant> stored;
        std::optional<QString> string;
        qint64 integer;
        bool boolean;
    };
    // Integer reads drop the fraction, so "2.9" and 2.5 both read as 2, while "true" reads as
    // integer 0 yet boolean true. boolean is true for any non-zero number and for "true", and
    // false for other text such as "abc". A list is stored and contained, but has no string form,
    // reads as integer 0 and is boolean false.
    const Case cases[] = {
        {"missing", std::nullopt, std::nullopt, 0, false},
        {"string", QStringLiteral("abc"), QStringLiteral("abc"), 0, false},
        {"empty string", QString(), QString(), 0, false},
        {"integer", qint64(30), QStringLiteral("30"), 30, true},
        {"zero", 0, QStringLiteral("0"), 0, false},
        {"numeric string", QStringLiteral("42"), QStringLiteral("42"), 42, true},
        {"negative numeric string", QStringLiteral("-7"), QStringLiteral("-7"), -7, true},
        {"fraction string", QStringLiteral("2.9"), QStringLiteral("2.9"), 2, true},
        {"boolean true", true, QStringLiteral("1"), 1, true},
        {"boolean false", false, QStringLiteral("0"), 0, false},
        {"INI true", QStringLiteral("true"), QStringLiteral("true"), 0, true},
        {"INI false", QStringLiteral("false"), QStringLiteral("false"), 0, false},
        {"double", 2.5, QStringLiteral("2.5"), 2, true},
        {"list", QVariant(QStringList{QStringLiteral("a")}), std::nullopt, 0, false},
    };
    for (const Case &c : cases) {
        FakeDefaults defaults;
        const QString key = QStringLiteral("k");
        // Missing rows store nothing, so contains must be false and string must be nullopt, which
        // differs from the empty-string row.
        if (c.stored)
            defaults.set(key, *c.stored);
        EXPECT_EQ(defaults.contains(key), c.stored.has_value()) << c.what;
        EXPECT_EQ(defaults.string(key), c.string) << c.what;
        EXPECT_EQ(defaults.integer(key), c.integer) << c.what;
        EXPECT_EQ(defaults.boolean(key), c.boolean) << c.what;
    }
}

TEST(DefaultsReaders, RemoveForgetsTheKey)
{
    FakeDefaults defaults;
    defaults.setString(QStringLiteral("vono.host.relayDeviceID"), QStringLiteral("dev-1"));
    defaults.remove(QStringLiteral("vono.host.relayDeviceID"));
    EXPECT_FALSE(defaults.contains(QStringLiteral("vono.host.relayDeviceID")));
    EXPECT_EQ(defaults.string(QStringLiteral("vono.host.relayDeviceID")), std::nullopt);
    defaults.remove(QStringLiteral("never.set")); // removing a missing key is harmless
}
