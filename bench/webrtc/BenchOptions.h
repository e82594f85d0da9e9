#pragma once

#include <QCoreApplication>
#include <QStringList>

#include <optional>
#include <vector>

// What the WebRTC benchmark measures, from its command line (--help lists it).

enum class Sender { Engine, Pipeline, Browser };

// As the tables name it: ours, GStreamer, Chromium.
QString senderName(Sender sender);

struct Options {
    int width = 1920;
    int height = 1080;
    int maxKbps = 8000;
    int seconds = 20;
    int warmupSeconds = 3;
    int sessions = 10;
    int scrollRows = 4;
    int rounds = 1;
    std::vector<int> rates{30};
    std::vector<Sender> senders{Sender::Engine};
    QStringList codecs{QStringLiteral("H264")};
    bool x11 = false;     // real capture of the X server's screen instead of painting in process
    bool nv12 = true;     // our capture's colour mode: NV12 (accurate) or BGRA (standard420)
    bool stages = false;  // GStreamer's latency tracer on, per element
    QString h264Level;    // the level the viewer answers H.264 with; empty: the browser's own

    std::size_t cells() const { return rates.size() * codecs.size() * senders.size() * std::size_t(rounds); }
};

// Nothing, with the reason on stderr, when the options do not make sense.
std::optional<Options> parseOptions(const QCoreApplication &app);
