// A viewer's stream-settings payload, read as the coordinator reads it (the "settings" object,
// or the message itself). Whatever it holds, the result is inside the host's envelope (reading
// it again changes nothing) and survives being stored and loaded.
#include "FuzzSupport.h"

#include "Platform/Defaults/FakeDefaults.h"
#include "Vono_Host/Capture/StreamQualitySettings.h"

#include <QJsonDocument>
#include <QJsonObject>

using vono::StreamQualitySettings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QJsonDocument document = QJsonDocument::fromJson(fuzz::bytes(data, size));
    if (!document.isObject())
        return 0;
    const QJsonObject message = document.object();
    const QJsonValue nested = message.value(QStringLiteral("settings"));
    const QJsonObject payload = nested.isObject() ? nested.toObject() : message;

    for (const auto preset : StreamQualitySettings::allPresets) {
        const StreamQualitySettings settings =
            StreamQualitySettings::fromPayload(payload, StreamQualitySettings::defaults(preset));
        FUZZ_CHECK(settings == settings.normalized());
        FUZZ_CHECK(settings.minBitrateBps <= settings.maxBitrateBps);

        platform::FakeDefaults defaults;
        settings.save(defaults);
        FUZZ_CHECK(StreamQualitySettings::load(defaults) == settings);
    }
    return 0;
}
