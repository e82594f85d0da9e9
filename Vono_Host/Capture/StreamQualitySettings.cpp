#include "Vono_Host/Capture/StreamQualitySettings.h"

#include "Platform/Core/JsonNumber.h"
#include "Platform/Defaults/Defaults.h"

#include <QJsonValue>

#include <algorithm>

namespace vono {

using Settings = StreamQualitySettings;

namespace {

// One table per enumeration: case and raw string, in declaration order.
template <typename E>
struct Named {
    E value;
    const char16_t *raw;
};

constexpr Named<Settings::Preset> presetNames[] = {
    {Settings::Preset::fast, u"fast"},           {Settings::Preset::balanced, u"balanced"},
    {Settings::Preset::sharp, u"sharp"},         {Settings::Preset::lanBest, u"lanBest"},
    {Settings::Preset::nativeFit, u"nativeFit"}, {Settings::Preset::experimental, u"experimental"},
};
constexpr Named<Settings::H264Level> levelNames[] = {
    {Settings::H264Level::level31, u"3.1"},
    {Settings::H264Level::level40, u"4.0"},
    {Settings::H264Level::level42, u"4.2"},
    {Settings::H264Level::level51, u"5.1"},
};
constexpr Named<Settings::CodecPreference> codecNames[] = {
    {Settings::CodecPreference::h264, u"h264"},
    {Settings::CodecPreference::hevc, u"hevc"},
    {Settings::CodecPreference::av1, u"av1"},
    {Settings::CodecPreference::automatic, u"auto"},
};
constexpr Named<Settings::ColorMode> colorModeNames[] = {
    {Settings::ColorMode::standard420, u"standard420"},
    {Settings::ColorMode::accurate, u"accurate"},
    {Settings::ColorMode::highDepth, u"highDepth"},
};

template <typename E, std::size_t N>
QString rawOf(const Named<E> (&table)[N], E value)
{
    for (const auto &entry : table) {
        if (entry.value == value)
            return QString::fromUtf16(entry.raw);
    }
    return {};
}

template <typename E, std::size_t N>
std::optional<E> fromRaw(const Named<E> (&table)[N], const QString &raw)
{
    for (const auto &entry : table) {
        if (raw == QStringView(entry.raw))
            return entry.value;
    }
    return std::nullopt;
}

// The integer in one payload value: a JSON number truncated towards zero (saturated at the
// 64-bit range), true and false as 1 and 0; anything else, NaN included, is no value.
std::optional<qint64> intValue(const QJsonValue &value)
{
    if (value.isBool())
        return value.toBool() ? 1 : 0;
    return platform::json::saturatedInteger<qint64>(value);
}

template <typename E, std::size_t N>
E enumFromPayload(const Named<E> (&table)[N], const QJsonValue &value, E fallback)
{
    if (!value.isString())
        return fallback;
    return fromRaw(table, value.toString()).value_or(fallback);
}

QString key(const char *name) { return QString::fromLatin1(name); }

} // namespace

QString Settings::rawValue(Preset value) { return rawOf(presetNames, value); }
QString Settings::rawValue(H264Level value) { return rawOf(levelNames, value); }
QString Settings::rawValue(CodecPreference value) { return rawOf(codecNames, value); }
QString Settings::rawValue(ColorMode value) { return rawOf(colorModeNames, value); }
std::optional<Settings::Preset> Settings::presetFromRaw(const QString &raw) { return fromRaw(presetNames, raw); }
std::optional<Settings::H264Level> Settings::levelFromRaw(const QString &raw) { return fromRaw(levelNames, raw); }
std::optional<Settings::CodecPreference> Settings::codecFromRaw(const QString &raw) { return fromRaw(codecNames, raw); }
std::optional<Settings::ColorMode> Settings::colorModeFromRaw(const QString &raw) { return fromRaw(colorModeNames, raw); }

Settings Settings::defaults(Preset preset)
{
    using L = H264Level;
    using C = CodecPreference;
    using M = ColorMode;
    switch (preset) {
    case Preset::fast:
        return {preset, 960, 30, 100'000, 3'000'000, L::level31, C::h264, M::standard420};
    case Preset::balanced:
        return {preset, 1440, 30, 250'000, 8'000'000, L::level40, C::h264, M::accurate};
    case Preset::sharp:
        return {preset, 1920, 30, 500'000, 20'000'000, L::level40, C::h264, M::accurate};
    case Preset::lanBest:
        return {preset, 2560, 30, 1'000'000, 35'000'000, L::level51, C::h264, M::accurate};
    case Preset::nativeFit:
        return {preset, 3840, 30, 1'000'000, 45'000'000, L::level51, C::h264, M::accurate};
    case Preset::experimental:
        return {preset, 3840, 60, 2'000'000, 50'000'000, L::level51, C::automatic, M::accurate};
    }
    return {};
}

qint64 Settings::recommendedMaxBitrate(qint64 maxDimension, qint64 fps)
{
    const double step = maxDimension < 1000   ? 3'000'000
                        : maxDimension < 1500 ? 8'000'000
                        : maxDimension < 2200 ? 14'000'000
                        : maxDimension < 3000 ? 24'000'000
                                              : 45'000'000;
    return qint64(fps > 30 ? step * 1.5 : step);
}

Settings Settings::normalized() const
{
    Settings out = *this;
    out.maxDimension = std::clamp<qint64>(maxDimension, 640, 3840);

    const qint64 fpsCap = maxDimension > 2560 ? 30 : 60;
    out.fps = std::min(fpsCap, std::max<qint64>(fps, 15));

    const qint64 recommended = recommendedMaxBitrate(out.maxDimension, out.fps);

    std::optional<H264Level> floor;
    if (maxDimension > 1920)
        floor = H264Level::level51;
    else if (maxDimension > 1280)
        floor = fps > 30 ? H264Level::level51 : H264Level::level40;
    if (floor && h264Level < *floor)
        out.h264Level = *floor;

    out.minBitrateBps = std::clamp<qint64>(minBitrateBps, 100'000, 10'000'000);
    out.maxBitrateBps = std::max({std::min<qint64>(maxBitrateBps, 50'000'000), out.minBitrateBps,
                                  recommended});
    return out;
}

QStringList Settings::unsupportedNotes() const
{
    QStringList notes;
    if (codec == CodecPreference::hevc || codec == CodecPreference::av1)
        notes << QStringLiteral("Codec preference recorded, but this host build still negotiates H.264.");
    if (colorMode == ColorMode::highDepth)
        notes << QStringLiteral("10-bit color is experimental; this host falls back to SDR sRGB/Rec.709 when 10-bit capture is unavailable.");
    if (minBitrateBps > 100'000)
        notes << QStringLiteral("Minimum bitrate is stored for testing but this build only hard-limits maximum bitrate to avoid stalls on weaker links.");
    return notes;
}

void Settings::save(platform::Defaults &defaults) const
{
    const Settings n = normalized();
    defaults.setString(key(Keys::preset), rawValue(n.preset));
    defaults.setInteger(key(Keys::maxDimension), n.maxDimension);
    defaults.setInteger(key(Keys::fps), n.fps);
    defaults.setInteger(key(Keys::minBitrate), n.minBitrateBps);
    defaults.setInteger(key(Keys::maxBitrate), n.maxBitrateBps);
    defaults.setString(key(Keys::h264Level), rawValue(n.h264Level));
    defaults.setString(key(Keys::codec), rawValue(n.codec));
    defaults.setString(key(Keys::colorMode), rawValue(n.colorMode));
}

Settings Settings::load(const platform::Defaults &defaults)
{
    const auto storedPreset = defaults.string(key(Keys::preset));
    const Preset preset =
        storedPreset ? presetFromRaw(*storedPreset).value_or(Preset::balanced) : Preset::balanced;
    Settings s = Settings::defaults(preset);

    auto positive = [&](const char *name, qint64 fallback) {
        const qint64 v = defaults.integer(key(name));
        return v > 0 ? v : fallback;
    };
    s.maxDimension = positive(Keys::maxDimension, s.maxDimension);
    s.fps = positive(Keys::fps, s.fps);
    s.minBitrateBps = positive(Keys::minBitrate, s.minBitrateBps);
    s.maxBitrateBps = positive(Keys::maxBitrate, s.maxBitrateBps);

    auto named = [&](const char *name, auto parse, auto fallback) {
        const auto raw = defaults.string(key(name));
        return raw ? parse(*raw).value_or(fallback) : fallback;
    };
    s.h264Level = named(Keys::h264Level, &levelFromRaw, s.h264Level);
    s.codec = named(Keys::codec, &codecFromRaw, s.codec);
    s.colorMode = named(Keys::colorMode, &colorModeFromRaw, s.colorMode);
    return s.normalized();
}

Settings Settings::fromPayload(const QJsonObject &payload, const Settings &fallback)
{
    const QJsonValue presetValue = payload.value(u"preset");
    const auto preset =
        presetValue.isString() ? presetFromRaw(presetValue.toString()) : std::nullopt;
    Settings s = preset ? Settings::defaults(*preset) : fallback;

    auto number = [&](QStringView name, qint64 start) {
        return intValue(payload.value(name)).value_or(start);
    };
    s.maxDimension = number(u"maxDimension", s.maxDimension);
    s.fps = number(u"fps", s.fps);
    s.minBitrateBps = number(u"minBitrateBps", s.minBitrateBps);
    s.maxBitrateBps = number(u"maxBitrateBps", s.maxBitrateBps);

    s.h264Level = enumFromPayload(levelNames, payload.value(u"h264Level"), s.h264Level);
    s.codec = enumFromPayload(codecNames, payload.value(u"codec"), s.codec);
    s.colorMode = enumFromPayload(colorModeNames, payload.value(u"colorMode"), s.colorMode);
    return s.normalized();
}

} // namespace vono
