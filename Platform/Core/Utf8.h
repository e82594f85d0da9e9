#pragma once

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include <optional>

namespace platform {

// The bytes as text when they are well-formed UTF-8; none otherwise (no replacement characters).
inline std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decode(bytes);
    if (decode.hasError()) {
        return std::nullopt;
    }
    return text;
}

} // namespace platform
