/*
 * Tests for StreamQualitySettings: the preset table and raw-string conversions, normalisation into
 * the allowed envelope, loading from and saving to a defaults store, building a record from a JSON
 * payload, and the notes for settings the host records but does not act on. Expected records are
 * written out in full, and describe() puts every field of a record on one line for gtest failure
 * output.
 */
#include "Vono_Host/Capture/StreamQualitySettings.h"

#include "Platform/Defaults/FakeDefaults.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using namespace vono;
using S = StreamQualitySettings;
using P = S::Preset;
using L = S::H264Level;
using C = S::CodecPreference;
using M = S::ColorMode;

namespace {

// Invalid JSON gives an empty object, which reads as a payload with no keys.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Starts from the balanced row, so codec and colour are fixed and only the fields that
// normalisation may change are set.
S record(qint64 dim, qint64 fps, qint64 minBps, qint64 maxBps, L level = L::level31)
{
    S s = S::defaults(P::balanced);
    s.maxDimension = dim;
    s.fps = fps;
    s.minBitrateBps = minBps;
    s.maxBitrateBps = maxBps;
    s.h264Level = level;
    return s;
}

// One line: preset, size x fps, bitrate range, level, codec and colour mode, using the raw strings
// for the enumerations.
std::string describe(const S &s)
{
    return QString(S::rawValue(s.preset) + u' ' + QString::number(s.maxDimension) + u'x' + QString::number(s.fps)
            + u' ' + QString::number(s.minBitrateBps) + u'-' + QString::number(s.maxBitrateBps) + u' '
            + S::rawValue(s.h264Level) + u' ' + S::rawValue(s.codec) + u' ' + S::rawValue(s.colorMode))
        .toStdString();
}

} // namespace

namespace vono {
// Defined in the record's namespace so gtest finds it by argument-dependent lookup and prints
// records through describe() in failures.
void PrintTo(const StreamQualitySettings &s, std::ostream *os) { *os << describe(s); }
} // namespace vono

// Rows follow allPresets order, each default record must equal its row, and every raw string must
// round-trip. Default construction equals balanced, level strings use the dotted form, and the
// automatic codec's raw string is "auto".
TEST(StreamQualitySettings, PresetTableAndRawStrings)
{
    struct Row { P preset; const char *raw; qint64 dim, fps, minBps, maxBps; L level; C codec; M mode; };
    const Row rows[] = {
        {P::fast, "fast", 960, 30, 100'000, 3'000'000, L::level31, C::h264, M::standard420},
        {P::balanced, "balanced", 1440, 30, 250'000, 8'000'000, L::level40, C::h264, M::accurate},
        {P::sharp, "sharp", 1920, 30, 500'000, 20'000'000, L::level40, C::h264, M::accurate},
        {P::lanBest, "lanBest", 2560, 30, 1'000'000, 35'000'000, L::level51, C::h264, M::accurate},
        {P::nativeFit, "nativeFit", 3840, 30, 1'000'000, 45'000'000, L::level51, C::h264, M::accurate},
        {P::experimental, "experimental", 3840, 60, 2'000'000, 50'000'000, L::level51, C::automatic, M::accurate},
    };
    ASSERT_EQ(std::size(rows), S::allPresets.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row &r = rows[i];
        EXPECT_EQ(S::allPresets[i], r.preset);
        EXPECT_EQ(S::defaults(r.preset), (S{r.preset, r.dim, r.fps, r.minBps, r.maxBps, r.level, r.codec, r.mode}))
            << r.raw;
        EXPECT_EQ(S::rawValue(r.preset), QLatin1String(r.raw));
        EXPECT_EQ(S::presetFromRaw(QLatin1String(r.raw)), r.preset);
    }
    EXPECT_EQ(S{}, S::defaults(P::balanced));
    EXPECT_EQ(S::presetFromRaw(QStringLiteral("Fast")), std::nullopt) << "raw strings are case-sensitive";
    EXPECT_EQ(S::levelFromRaw(QStringLiteral("5.1")), L::level51);
    EXPECT_EQ(S::levelFromRaw(QStringLiteral("51")), std::nullopt);
    EXPECT_EQ(S::codecFromRaw(QStringLiteral("auto")), C::automatic);
    EXPECT_EQ(S::rawValue(C::automatic), u"auto");
    EXPECT_EQ(S::colorModeFromRaw(QStringLiteral("highDepth")), M::highDepth);
}

// The cases fix these rules. Size is clamped to 640..3840, and fps to 15..60, or 15..30 above
// 2560. The minimum bitrate is clamped to 100,000..10,000,000. The maximum is raised to a size
// step: 3M below 1000, 8M from 1000, 14M by 1600 up to 2200, 24M from 2200, 45M from 3000. That
// step is raised 1.5x above 30 fps, the maximum never falls below the minimum, and it is capped at
// 50M. The level rises to 4.0 above 1280, or to 5.1 above 1920 or above 1280 at over 30 fps.
TEST(StreamQualitySettings, NormalisationBoundariesAreStrict)
{
    struct Case { const char *what; S in; qint64 dim, fps, minBps, maxBps; L level; };
    const Case cases[] = {
        {"inside the envelope, below every floor", record(960, 30, 100'000, 3'000'000), 960, 30, 100'000, 3'000'000, L::level31},
        {"clamped up", record(100, 1, 5, 1), 640, 15, 100'000, 3'000'000, L::level31},
        {"clamped down", record(9000, 240, 99'000'000, 99'000'000), 3840, 30, 10'000'000, 50'000'000, L::level51},
        {"2560 keeps the 60 cap", record(2560, 60, 100'000, 1), 2560, 60, 100'000, 36'000'000, L::level51},
        {"2561 drops to 30", record(2561, 60, 100'000, 1), 2561, 30, 100'000, 24'000'000, L::level51},
        {"1920 at 60 is below the 5.1 size floor", record(1920, 60, 100'000, 1), 1920, 60, 100'000, 21'000'000, L::level51},
        {"1920 at 30 takes the 4.0 floor", record(1920, 30, 100'000, 1), 1920, 30, 100'000, 14'000'000, L::level40},
        {"1921 takes 5.1 whatever the rate", record(1921, 30, 100'000, 1), 1921, 30, 100'000, 14'000'000, L::level51},
        {"1280 has no floor", record(1280, 60, 100'000, 1), 1280, 60, 100'000, 12'000'000, L::level31},
        {"1281 at 30 fps: 4.0", record(1281, 30, 100'000, 1), 1281, 30, 100'000, 8'000'000, L::level40},
        {"1281 at 31 fps: 5.1", record(1281, 31, 100'000, 1), 1281, 31, 100'000, 12'000'000, L::level51},
        {"a level above the floor is kept", record(1440, 30, 100'000, 1, L::level42), 1440, 30, 100'000, 8'000'000, L::level42},
        {"recommended step below 1000", record(999, 30, 100'000, 1), 999, 30, 100'000, 3'000'000, L::level31},
        {"recommended step at 1000", record(1000, 30, 100'000, 1), 1000, 30, 100'000, 8'000'000, L::level31},
        {"recommended step at 2200", record(2200, 30, 100'000, 1), 2200, 30, 100'000, 24'000'000, L::level51},
        {"recommended step at 3000", record(3000, 30, 100'000, 1), 3000, 30, 100'000, 45'000'000, L::level51},
        {"1.5x above 30 fps below 1000", record(800, 31, 100'000, 1), 800, 31, 100'000, 4'500'000, L::level31},
        {"min bitrate raises the max", record(800, 30, 9'000'000, 1), 800, 30, 9'000'000, 9'000'000, L::level31},
        {"max bitrate above recommended is kept", record(800, 30, 100'000, 40'000'000), 800, 30, 100'000, 40'000'000, L::level31},
        {"negative values", record(-5, -5, -5, -5), 640, 15, 100'000, 3'000'000, L::level31},
    };
    for (const Case &c : cases) {
        const S out = c.in.normalized();
        S expected = c.in;
        expected.maxDimension = c.dim;
        expected.fps = c.fps;
        expected.minBitrateBps = c.minBps;
        expected.maxBitrateBps = c.maxBps;
        expected.h264Level = c.level;
        EXPECT_EQ(out, expected) << c.what << ": got " << describe(out);
        // Normalising is idempotent: a normalised record comes back unchanged.
        EXPECT_EQ(out.normalized(), out) << c.what << ": normalising twice changed the record";
    }
}

// 3840 is above 2560, so the row's 60 fps drops to 30 while the 50M maximum stays.
TEST(StreamQualitySettings, ExperimentalPresetNormalisesTo30Fps)
{
    const S out = S::defaults(P::experimental).normalized();
    EXPECT_EQ(out.fps, 30);
    EXPECT_EQ(out.maxBitrateBps, 50'000'000);
    EXPECT_EQ(out.h264Level, L::level51);
    EXPECT_EQ(out.codec, C::automatic);
}

// Stored values overlay the stored preset's row, or balanced when the preset is missing or
// unknown, and the result is normalised. A zero fps or a negative size is ignored rather than
// clamped, so the row's value stands. lanBest at 60 fps keeps 60 because 2560 is the boundary, and
// its 35M maximum rises to 24M x 1.5 = 36M.
TEST(StreamQualitySettings, LoadingFromThePreferences)
{
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, QVariant>> stored;
        S expected;
    };
    S lanBestAt60 = S::defaults(P::lanBest);
    lanBestAt60.fps = 60;
    lanBestAt60.maxBitrateBps = 36'000'000;
    S balancedWithValues = S::defaults(P::balanced);
    balancedWithValues.maxDimension = 1000;
    balancedWithValues.h264Level = L::level42;
    balancedWithValues.codec = C::hevc;
    const Case cases[] = {
        {"empty store", {}, S::defaults(P::balanced)},
        {"preset with fps 0", {{S::Keys::preset, QStringLiteral("lanBest")}, {S::Keys::fps, 0}}, S::defaults(P::lanBest)},
        {"preset with a negative size", {{S::Keys::preset, QStringLiteral("sharp")}, {S::Keys::maxDimension, -1}}, S::defaults(P::sharp)},
        {"wrong case", {{S::Keys::preset, QStringLiteral("Fast")}}, S::defaults(P::balanced)},
        {"stored values override the preset row",
         {{S::Keys::preset, QStringLiteral("lanBest")}, {S::Keys::fps, 60}},
         lanBestAt60},
        {"unknown enumeration strings fall back to the row",
         {{S::Keys::h264Level, QStringLiteral("6.2")}, {S::Keys::codec, QStringLiteral("H264")}, {S::Keys::colorMode, 7}},
         S::defaults(P::balanced)},
        {"values without a preset start from balanced",
         {{S::Keys::maxDimension, 1000}, {S::Keys::h264Level, QStringLiteral("4.2")}, {S::Keys::codec, QStringLiteral("hevc")}},
         balancedWithValues},
        {"stored values are normalised", {{S::Keys::preset, QStringLiteral("fast")}, {S::Keys::maxDimension, 99999}},
         [] { S s = S::defaults(P::fast); s.maxDimension = 3840; s.maxBitrateBps = 45'000'000; s.h264Level = L::level51; return s; }()},
    };
    for (const Case &c : cases) {
        platform::FakeDefaults defaults;
        // Each value goes in with the QVariant type the case gives it, such as a string or an int
        // for an enumeration key.
        for (const auto &[k, v] : c.stored)
            defaults.set(QString::fromLatin1(k), v);
        const S loaded = S::load(defaults);
        EXPECT_EQ(loaded, c.expected) << c.what << ": got " << describe(loaded);
    }
}

// Each of the eight keys is written once, in a fixed order, and the values written are normalised.
// fps 60 becomes 30 at 3840, and a minimum of 1 becomes 100,000. Loading the store back gives the
// same normalised record.
TEST(StreamQualitySettings, SavingWritesTheNormalisedRecordInOrder)
{
    platform::FakeDefaults defaults;
    S s = S::defaults(P::experimental);
    s.minBitrateBps = 1;
    s.save(defaults);

    const QStringList order{QString::fromLatin1(S::Keys::preset), QString::fromLatin1(S::Keys::maxDimension),
                            QString::fromLatin1(S::Keys::fps), QString::fromLatin1(S::Keys::minBitrate),
                            QString::fromLatin1(S::Keys::maxBitrate), QString::fromLatin1(S::Keys::h264Level),
                            QString::fromLatin1(S::Keys::codec), QString::fromLatin1(S::Keys::colorMode)};
    EXPECT_EQ(defaults.writes(), order);
    EXPECT_EQ(defaults.string(QString::fromLatin1(S::Keys::preset)), u"experimental");
    EXPECT_EQ(defaults.integer(QString::fromLatin1(S::Keys::fps)), 30) << "not the raw 60";
    EXPECT_EQ(defaults.integer(QString::fromLatin1(S::Keys::minBitrate)), 100'000);
    EXPECT_EQ(defaults.integer(QString::fromLatin1(S::Keys::maxBitrate)), 50'000'000);
    EXPECT_EQ(defaults.string(QString::fromLatin1(S::Keys::codec)), u"auto");
    EXPECT_EQ(S::load(defaults), s.normalized());
}

// A known preset replaces the fallback with its row before the payload values apply; without one,
// the payload overlays the fallback. Numbers and booleans set numeric fields: fractions truncate
// toward zero, and huge doubles saturate before clamping. Enumerations take only exact raw
// strings, and any other value is ignored. With 1600 at 60 fps, the maximum becomes 14M x 1.5 =
// 21M and the level 5.1.
TEST(StreamQualitySettings, FromPayload)
{
    S inForce = S::defaults(P::sharp);
    inForce.fps = 45;
    inForce.codec = C::av1;

    S balanced1600At60 = S::defaults(P::balanced);
    balanced1600At60.maxDimension = 1600;
    balanced1600At60.fps = 60;
    balanced1600At60.maxBitrateBps = 21'000'000;
    balanced1600At60.h264Level = L::level51;

    // fps true counts as 1 and clamps to 15. maxDimension false counts as 0 and clamps to 640,
    // whereas load ignores a stored zero.
    const S fromBools{P::sharp, 640, 15, 500'000, 20'000'000, L::level40, C::av1, M::accurate};

    // 24.9 and 1000.7 truncate to 24 and 1000, both inside the envelope. Sharp's 20M maximum is
    // already above the 8M recommended at 1000.
    const S truncated{P::sharp, 1000, 24, 500'000, 20'000'000, L::level40, C::av1, M::accurate};

    S fastWithLevel = S::defaults(P::fast);
    fastWithLevel.h264Level = L::level42;

    S colorAndCodecOnly = inForce.normalized();
    colorAndCodecOnly.codec = C::hevc;
    colorAndCodecOnly.colorMode = M::highDepth;

    struct Case { const char *what; const char *payload; S fallback; S expected; };
    const Case cases[] = {
        {"a preset alone gives its row, not the values in force", R"({"preset":"fast"})", inForce, S::defaults(P::fast)},
        {"a preset with a value", R"({"preset":"fast","h264Level":"4.2"})", inForce, fastWithLevel},
        {"values without a preset keep the record in force",
         R"({"maxDimension":1600,"fps":60})", S::defaults(P::balanced), balanced1600At60},
        {"below the envelope", R"({"maxDimension":100,"fps":1,"minBitrateBps":5,"maxBitrateBps":1})",
         S::defaults(P::balanced), [] { S s = S::defaults(P::balanced); s.maxDimension = 640; s.fps = 15; s.minBitrateBps = 100'000; s.maxBitrateBps = 3'000'000; return s; }()},
        {"unknown preset and a numeric string", R"({"preset":"ultra","fps":"30"})", inForce, inForce.normalized()},
        {"preset of another type", R"({"preset":3})", inForce, inForce.normalized()},
        {"booleans count as 1 and 0", R"({"fps":true,"maxDimension":false})", inForce, fromBools},
        {"fractions are truncated towards zero", R"({"fps":24.9,"maxDimension":1000.7})", inForce, truncated},
        {"null, arrays and objects are no value",
         R"({"fps":null,"maxDimension":[1],"minBitrateBps":{},"h264Level":null})", inForce, inForce.normalized()},
        {"enumerations by raw string only",
         R"({"codec":"hevc","colorMode":"highDepth","h264Level":"Level 5.1"})", inForce, colorAndCodecOnly},
        {"huge numbers saturate and are clamped", R"({"maxDimension":1e300,"fps":-1e300})", S::defaults(P::balanced),
         [] { S s = S::defaults(P::balanced); s.maxDimension = 3840; s.fps = 15; s.maxBitrateBps = 45'000'000; s.h264Level = L::level51; return s; }()},
        {"unknown keys are ignored", R"({"bitrate":1,"preset":"balanced"})", inForce, S::defaults(P::balanced)},
    };
    for (const Case &c : cases) {
        const S out = S::fromPayload(json(c.payload), c.fallback);
        EXPECT_EQ(out, c.expected) << c.what << ": got " << describe(out);
    }
}

// The codec note appears for any codec other than h264 and automatic, the colour note for
// highDepth, and the bitrate note when the minimum is above the 100,000 floor. When several apply,
// they come in that order.
TEST(StreamQualitySettings, UnsupportedNotes)
{
    const QString codecNote = QStringLiteral("Codec preference recorded, but this host build still negotiates H.264.");
    const QString colorNote = QStringLiteral("10-bit color is experimental; this host falls back to SDR sRGB/Rec.709 when 10-bit capture is unavailable.");
    const QString bitrateNote = QStringLiteral("Minimum bitrate is stored for testing but this build only hard-limits maximum bitrate to avoid stalls on weaker links.");

    struct Case { C codec; M mode; qint64 minBps; QStringList expected; };
    const Case cases[] = {
        {C::h264, M::accurate, 100'000, {}},
        {C::automatic, M::standard420, 100'000, {}},
        {C::h264, M::accurate, 100'001, {bitrateNote}},
        {C::av1, M::accurate, 100'000, {codecNote}},
        {C::hevc, M::highDepth, 100'000, {codecNote, colorNote}},
        {C::hevc, M::highDepth, 2'000'000, {codecNote, colorNote, bitrateNote}},
    };
    for (const Case &c : cases) {
        S s = S::defaults(P::fast);
        s.codec = c.codec;
        s.colorMode = c.mode;
        s.minBitrateBps = c.minBps;
        EXPECT_EQ(s.unsupportedNotes(), c.expected) << S::rawValue(c.codec).toStdString();
    }
}
