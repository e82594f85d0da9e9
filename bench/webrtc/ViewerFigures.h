#pragma once

#include "Summary.h"

#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

// What the viewer saw over a window of the steady part, from its once-a-second stats reports:
// the first report at or after `fromMs` to the last one at or before `toMs` (viewer wall clock,
// the same clock as the host's on one machine).
struct ViewerFigures {
    double seconds = 0;
    double framesPerSecond = 0; // decoded
    double receivedFps = 0;     // complete frames received (framesReceived)
    double lowestSecondFps = 0; // the slowest report-to-report interval, as a rate
    double bitsPerSecond = 0;   // RTP payload and headers
    double payloadBitsPerSecond = 0;
    qint64 framesDropped = 0;
    qint64 packetsLost = 0;
    qint64 freezes = 0;
    double decodeMsPerFrame = 0;
    double jitterBufferMs = 0;
    int width = 0;
    int height = 0;
    QString decoder;
    Summary glassToGlassMs;
    Summary untilReceivedMs; // stamp to the frame's last packet at the viewer: the host and network part
    qint64 unreadStamps = 0; // frames whose stamp did not survive compression
};

std::optional<ViewerFigures> viewerFigures(const std::vector<QJsonObject> &reports, qint64 fromMs, qint64 toMs);
