/*
 * Checks the JSON reading helpers: decodeObject turns text into one object or an error message,
 * and Reader pulls typed members out of an object while keeping the first failure it meets. A
 * Reader is given a describer that words each failure from the key, the wanted kind and whether
 * the key was missing. Here describe joins these into sentences such as "x missing, wanted a
 * string". Each read still returns an empty, false or absent value after a failure, so callers can
 * read on and check ok() once at the end.
 */
#include "Platform/Core/JsonReader.h"

#include <gtest/gtest.h>

#include <functional>

using namespace platform::json;

namespace {

// Words one failure for Reader. The missing flag picks the "missing, wanted" phrasing over "is
// not", and nounFor supplies the noun with its article; for example, key "i" with a string
// expected gives "i is not a string".
QString describe(const QString &key, Kind expected, bool missing)
{
    return key + (missing ? QStringLiteral(" missing, wanted ") : QStringLiteral(" is not ")) + nounFor(expected);
}

// Decodes a fixture. A parse failure is recorded against the text, but an empty object is returned
// so the calling test still runs on to its own checks.
QJsonObject object(const char *json)
{
    auto decoded = decodeObject(json);
    EXPECT_TRUE(decoded) << json;
    return decoded ? *decoded : QJsonObject();
}

} // namespace

TEST(JsonReader, DecodeObjectRefusesWhatIsNotOneObject)
{
    EXPECT_EQ(decodeObject(R"({"a":1})")->value(QStringLiteral("a")), QJsonValue(1));
    // A top-level array is valid JSON but is refused with a fixed message. A truncated object
    // yields whatever parse message comes back, which is checked only for being non-empty.
    EXPECT_EQ(decodeObject("[1]").error(), u"not a JSON object");
    EXPECT_FALSE(decodeObject("{").error().isEmpty());
}

// Each read's outcome and the words the caller chose for it; optional members may be absent or
// null, anything else of the wrong kind fails.
TEST(JsonReader, EachReadAndItsFailure)
{
    // One record holds a member of each kind, plus 2^53 + 1, which a double cannot hold exactly,
    // and an explicit null, so every case reads from the same data.
    const QJsonObject record = object(
        R"({"s":"text","b":true,"i":42,"big":9007199254740993,"frac":1.5,"o":{"k":1},"a":[1],"nul":null})");
    struct Case {
        const char *what;
        std::function<bool(Reader &)> read; // whether the value read is the expected one
        // Holds nullopt when the read must leave the Reader ok, or else the exact failure text the
        // Reader must keep.
        std::optional<QString> error;
    };
    const Case cases[] = {
        {"string", [](Reader &r) { return r.string(QStringLiteral("s")) == u"text"; }, std::nullopt},
        {"missing string", [](Reader &r) { return r.string(QStringLiteral("x")).isEmpty(); },
         QStringLiteral("x missing, wanted a string")},
        {"string of another kind", [](Reader &r) { return r.string(QStringLiteral("i")).isEmpty(); },
         QStringLiteral("i is not a string")},
        {"optional string, null", [](Reader &r) { return !r.optionalString(QStringLiteral("nul")); }, std::nullopt},
        {"optional string of another kind", [](Reader &r) { return r.optionalString(QStringLiteral("b")) == QString(); },
         QStringLiteral("b is not a string")},
        {"Boolean", [](Reader &r) { return r.boolean(QStringLiteral("b")); }, std::nullopt},
        {"Boolean of another kind", [](Reader &r) { return !r.boolean(QStringLiteral("s")); },
         QStringLiteral("s is not a Boolean")},
        {"integer", [](Reader &r) { return r.optionalInteger(QStringLiteral("i")) == 42; }, std::nullopt},
        {"absent integer", [](Reader &r) { return !r.optionalInteger(QStringLiteral("x")); }, std::nullopt},
        {"fraction", [](Reader &r) { return !r.optionalInteger(QStringLiteral("frac")); },
         QStringLiteral("frac is not an integer")},
        {"beyond 2^53", [](Reader &r) { return !r.optionalInteger(QStringLiteral("big")); },
         QStringLiteral("big is not an integer")},
        {"object", [](Reader &r) { return r.object(QStringLiteral("o")).contains(u"k"); }, std::nullopt},
        {"null object", [](Reader &r) { return r.object(QStringLiteral("nul")).isEmpty(); },
         QStringLiteral("nul is not an object")},
        {"array", [](Reader &r) { return r.array(QStringLiteral("a")).size() == 1; }, std::nullopt},
        {"missing array", [](Reader &r) { return r.array(QStringLiteral("x")).isEmpty(); },
         QStringLiteral("x missing, wanted an array")},
    };
    for (const Case &c : cases) {
        // Each case gets a fresh Reader, because a Reader keeps its first failure and one case's
        // error would otherwise mask the next.
        Reader reader(record, &describe);
        EXPECT_TRUE(c.read(reader)) << c.what;
        const auto error = reader.ok() ? std::nullopt : std::optional<QString>(reader.error());
        EXPECT_EQ(error, c.error) << c.what;
    }
}

TEST(JsonReader, TheFirstFailureIsKept)
{
    Reader reader(object(R"({"a":1,"b":2})"), &describe);
    // The string read of 1 fails first. The Boolean read of 2 and the explicit fail("later") both
    // fail too, yet error() still reports the first message.
    reader.string(QStringLiteral("a"));
    reader.boolean(QStringLiteral("b"));
    reader.fail(QStringLiteral("later"));
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error(), u"a is not a string");
}
