#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

namespace platform {
class Defaults;
}

namespace vono {

// How the host streams: picture size, frame rate, bitrate window, H.264 level, codec wish and
// capture colour handling. A plain value, always normalised before it is used or stored.
struct StreamQualitySettings {
    enum class Preset { fast, balanced, sharp, lanBest, nativeFit, experimental };
    enum class H264Level { level31, level40, level42, level51 }; // ordered lowest to highest
    // `automatic` is the "auto" wish (a C++ keyword cannot name it).
    enum class CodecPreference { h264, hevc, av1, automatic };
    enum class ColorMode { standard420, accurate, highDepth };

    static constexpr std::array<Preset, 6> allPresets{Preset::fast,      Preset::balanced,
                                                      Preset::sharp,     Preset::lanBest,
                                                      Preset::nativeFit, Preset::experimental};

    Preset preset = Preset::balanced;
    qint64 maxDimension = 1440;
    qint64 fps = 30;
    qint64 minBitrateBps = 250'000;
    qint64 maxBitrateBps = 8'000'000;
    H264Level h264Level = H264Level::level40;
    CodecPreference codec = CodecPreference::h264;
    ColorMode colorMode = ColorMode::accurate;

    bool operator==(const StreamQualitySettings &) const = default;

    // The preset's row of the preset table.
    static StreamQualitySettings defaults(Preset preset);

    // A copy inside the envelope the host supports; every test reads this record's values.
    StreamQualitySettings normalized() const;

    // Notes on values that are recorded but not honoured, for the viewer.
    QStringList unsupportedNotes() const;

    // Writes the normalised record to the preferences, all eight keys.
    void save(platform::Defaults &defaults) const;
    // The stored record, normalised; missing or unusable values come from the stored preset.
    static StreamQualitySettings load(const platform::Defaults &defaults);

    // A normalised record from a viewer's settings object and the record in force.
    static StreamQualitySettings fromPayload(const QJsonObject &payload,
                                             const StreamQualitySettings &fallback);

    // Raw strings of the enumerations, as stored and sent on the wire; exact match only.
    static QString rawValue(Preset value);
    static QString rawValue(H264Level value);
    static QString rawValue(CodecPreference value);
    static QString rawValue(ColorMode value);
    static std::optional<Preset> presetFromRaw(const QString &raw);
    static std::optional<H264Level> levelFromRaw(const QString &raw);
    static std::optional<CodecPreference> codecFromRaw(const QString &raw);
    static std::optional<ColorMode> colorModeFromRaw(const QString &raw);

    struct Keys {
        static constexpr const char *preset = "vono.host.streamQuality.preset";
        static constexpr const char *maxDimension = "vono.host.streamQuality.maxDimension";
        static constexpr const char *fps = "vono.host.streamQuality.fps";
        static constexpr const char *minBitrate = "vono.host.streamQuality.minBitrate";
        static constexpr const char *maxBitrate = "vono.host.streamQuality.maxBitrate";
        static constexpr const char *h264Level = "vono.host.streamQuality.h264Level";
        static constexpr const char *codec = "vono.host.streamQuality.codec";
        static constexpr const char *colorMode = "vono.host.streamQuality.colorMode";
    };

private:
    static qint64 recommendedMaxBitrate(qint64 maxDimension, qint64 fps);
};

} // namespace vono
