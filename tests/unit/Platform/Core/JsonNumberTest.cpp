/*
 * Checks two conversions from a JSON value to an integer type. exactInteger yields a value only
 * when the number is whole and fits the type or the caller's bounds. saturatedInteger truncates
 * towards zero and clamps to those ends. Each Case gives the expected result for qint32, quint16,
 * qint64 and quint64, and check compares all four. Both refuse non-numbers and NaN; only the exact
 * form also refuses fractions and infinities.
 */
#include "Platform/Core/JsonNumber.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <limits>

using platform::json::exactInteger;
using platform::json::saturatedInteger;

namespace {

// Stands for a refused conversion in the tables below.
constexpr auto none = std::nullopt;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr qint32 i32Min = std::numeric_limits<qint32>::min();
constexpr qint32 i32Max = std::numeric_limits<qint32>::max();
constexpr qint64 i64Min = std::numeric_limits<qint64>::min();
constexpr qint64 i64Max = std::numeric_limits<qint64>::max();
constexpr quint64 u64Max = std::numeric_limits<quint64>::max();
// Powers of two are exact as doubles, so these hold 2^63 and 2^64 without rounding.
constexpr double twoTo63 = 9223372036854775808.0;
constexpr double twoTo64 = 18446744073709551616.0;

// A value as a peer's message carries it: parsed from JSON text, so Qt decides whether it holds
// an integer or a double.
QJsonValue parsed(const char *literal)
{
    // fromJson needs an array or object at the top level, so the literal is wrapped in one and
    // read back from index 0; the check names any literal that failed to parse.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + literal + ']');
    EXPECT_TRUE(doc.isArray()) << literal;
    return doc.array().at(0);
}

struct Case {
    const char *what;
    QJsonValue value;
    std::optional<qint32> asInt32;
    std::optional<quint16> asUint16;
    std::optional<qint64> asInt64;
    std::optional<quint64> asUint64;
};

// Compares each type's result with the case, naming the case and type on a mismatch.
void check(const Case &c, std::optional<qint32> int32, std::optional<quint16> uint16,
           std::optional<qint64> int64, std::optional<quint64> uint64)
{
    EXPECT_EQ(int32, c.asInt32) << c.what << " as qint32";
    EXPECT_EQ(uint16, c.asUint16) << c.what << " as quint16";
    EXPECT_EQ(int64, c.asInt64) << c.what << " as qint64";
    EXPECT_EQ(uint64, c.asUint64) << c.what << " as quint64";
}

} // namespace

TEST(JsonNumber, ExactIntegerTakesOnlyWholeNumbersTheTypeHolds)
{
    // Negative zero yields 0 even for unsigned types. -1 is refused by both unsigned types, and
    // 65536 fits every type but quint16. 2^63 built as a double is one past qint64's maximum and
    // fits only quint64. A numeric string, boolean, null, Undefined or array never counts as a
    // number.
    const Case cases[] = {
        {"zero", parsed("0"), 0, 0, 0, 0},
        {"negative zero", parsed("-0.0"), 0, 0, 0, 0},
        {"whole number written as a fraction", parsed("3.0"), 3, 3, 3, 3},
        {"fraction", parsed("1.5"), none, none, none, none},
        {"tiny fraction", parsed("0.0000001"), none, none, none, none},
        {"negative", parsed("-1"), -1, none, -1, none},
        {"uint16 max", parsed("65535"), 65535, 65535, 65535, 65535},
        {"just past uint16 max", parsed("65536"), 65536, none, 65536, 65536},
        {"int32 max", parsed("2147483647"), i32Max, none, i32Max, i32Max},
        {"just past int32 max", parsed("2147483648"), none, none, 2147483648LL, 2147483648ULL},
        {"int32 min", parsed("-2147483648"), i32Min, none, -2147483648LL, none},
        {"just past int32 min", parsed("-2147483649"), none, none, -2147483649LL, none},
        {"2^53", parsed("9007199254740992"), none, none, 9007199254740992LL, 9007199254740992ULL},
        // A double would round this to 2^53; the literal's own value is kept.
        {"2^53 + 1", parsed("9007199254740993"), none, none, 9007199254740993LL, 9007199254740993ULL},
        // Its double is 2^63, past the int64 range; the literal itself is in it.
        {"int64 max", parsed("9223372036854775807"), none, none, i64Max, quint64(i64Max)},
        {"int64 min", parsed("-9223372036854775808"), none, none, i64Min, none},
        {"2^63", QJsonValue(twoTo63), none, none, none, quint64(1) << 63},
        {"2^63 as text", parsed("9223372036854775808"), none, none, none, quint64(1) << 63},
        {"largest double below 2^64", QJsonValue(18446744073709549568.0), none, none, none,
         18446744073709549568ULL},
        {"2^64", QJsonValue(twoTo64), none, none, none, none},
        // Qt holds it as a double, which is 2^64: past the range, never wrapped to 0.
        {"uint64 max as text", parsed("18446744073709551615"), none, none, none, none},
        {"1e300", parsed("1e300"), none, none, none, none},
        {"-1e300", parsed("-1e300"), none, none, none, none},
        {"NaN", QJsonValue(kNaN), none, none, none, none},
        {"infinity", QJsonValue(kInf), none, none, none, none},
        {"negative infinity", QJsonValue(-kInf), none, none, none, none},
        {"numeric string", parsed("\"3\""), none, none, none, none},
        {"true", parsed("true"), none, none, none, none},
        {"null", parsed("null"), none, none, none, none},
        {"absent", QJsonValue(QJsonValue::Undefined), none, none, none, none},
        {"array", parsed("[1]"), none, none, none, none},
    };
    // Each value runs through all four target types.
    for (const Case &c : cases)
        check(c, exactInteger<qint32>(c.value), exactInteger<quint16>(c.value), exactInteger<qint64>(c.value),
              exactInteger<quint64>(c.value));
}

TEST(JsonNumber, SaturatedIntegerTruncatesTowardsZeroAndStopsAtTheTypesEnds)
{
    // 1.9 gives 1, and -1.9 gives -1, or 0 for the unsigned types. 65536.5 gives 65535 as quint16
    // and 65536 elsewhere. 1e300 and infinity clamp to each type's maximum, -1e300 and negative
    // infinity to its minimum. NaN, unlike infinity, is refused rather than clamped.
    const Case cases[] = {
        {"fraction", parsed("1.9"), 1, 1, 1, 1},
        {"negative fraction", parsed("-1.9"), -1, 0, -1, 0},
        {"small negative fraction", parsed("-0.5"), 0, 0, 0, 0},
        {"just past uint16 max", parsed("65536.5"), 65536, 65535, 65536, 65536},
        {"int32 max with a fraction", parsed("2147483647.9"), i32Max, 65535, i32Max, i32Max},
        {"just past int32 max", parsed("2147483648"), i32Max, 65535, 2147483648LL, 2147483648ULL},
        {"just past int32 min", parsed("-2147483649"), i32Min, 0, -2147483649LL, 0},
        {"2^53 + 1", parsed("9007199254740993"), i32Max, 65535, 9007199254740993LL, 9007199254740993ULL},
        {"int64 max", parsed("9223372036854775807"), i32Max, 65535, i64Max, quint64(i64Max)},
        {"int64 min", parsed("-9223372036854775808"), i32Min, 0, i64Min, 0},
        {"2^63", QJsonValue(twoTo63), i32Max, 65535, i64Max, quint64(1) << 63},
        {"just below -2^63", QJsonValue(-twoTo63 - 4096.0), i32Min, 0, i64Min, 0},
        {"largest double below 2^64", QJsonValue(18446744073709549568.0), i32Max, 65535, i64Max,
         18446744073709549568ULL},
        {"2^64", QJsonValue(twoTo64), i32Max, 65535, i64Max, u64Max},
        {"1e300", parsed("1e300"), i32Max, 65535, i64Max, u64Max},
        {"-1e300", parsed("-1e300"), i32Min, 0, i64Min, 0},
        {"infinity", QJsonValue(kInf), i32Max, 65535, i64Max, u64Max},
        {"negative infinity", QJsonValue(-kInf), i32Min, 0, i64Min, 0},
        {"NaN", QJsonValue(kNaN), none, none, none, none},
        {"numeric string", parsed("\"3\""), none, none, none, none},
        {"true", parsed("true"), none, none, none, none},
        {"null", parsed("null"), none, none, none, none},
    };
    for (const Case &c : cases)
        check(c, saturatedInteger<qint32>(c.value), saturatedInteger<quint16>(c.value),
              saturatedInteger<qint64>(c.value), saturatedInteger<quint64>(c.value));
}

// Bounds narrower than the type, judged by the exact value even where a double would round.
TEST(JsonNumber, CallerBoundsInsideTheType)
{
    // 2^53 and 2^32 serve as caller bounds inside qint64's own range.
    constexpr qint64 twoTo53 = 9007199254740992LL;
    constexpr qint64 twoTo32 = 4294967296LL;
    struct Bounded {
        const char *literal;
        std::optional<qint64> exact;     // within [-2^53, 2^53]
        std::optional<qint64> saturated; // within [-1, 2^32]
    };
    // -5 lies inside the exact bounds but below the saturated lower bound of -1, so it clamps
    // there. 2^53 + 1 is refused although a double would round it to the bound 2^53 itself.
    // 4294967296.5 clamps to 2^32.
    const Bounded cases[] = {
        {"7.9", none, 7},
        {"-0.9", none, 0},
        {"-5", -5, -1},
        {"4294967295", 4294967295LL, 4294967295LL},
        {"4294967296.5", none, twoTo32},
        {"9007199254740992", twoTo53, twoTo32},
        {"9007199254740993", none, twoTo32},
        {"-9007199254740992", -twoTo53, -1},
        {"-9007199254740993", none, -1},
        {"1e300", none, twoTo32},
    };
    for (const Bounded &c : cases) {
        const QJsonValue value = parsed(c.literal);
        // Both bounds are inclusive: 2^53 and -2^53 themselves are accepted.
        EXPECT_EQ(exactInteger<qint64>(value, -twoTo53, twoTo53), c.exact) << c.literal;
        EXPECT_EQ(saturatedInteger<qint64>(value, -1, twoTo32), c.saturated) << c.literal;
    }
}
