#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace platform {

// One STUN or TURN server for a peer connection: its URLs and, for TURN, the credentials.
struct RTCIceServer {
    QStringList urls;
    std::optional<QString> username;
    std::optional<QString> credential;

    bool operator==(const RTCIceServer &) const = default;
};

} // namespace platform
