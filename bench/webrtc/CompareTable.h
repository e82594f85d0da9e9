#pragma once

#include "Summary.h"

#include <QString>

#include <optional>
#include <vector>

// The figures of one sender, codec and frame rate in one round of the comparison, and the
// Markdown tables made of all of them (one row per sender, codec and rate; the rounds' values
// side by side), ready to paste.
struct CompareCell {
    QString sender; // "ours", "GStreamer", "Chromium"
    QString codec;
    int fps = 0;
    int round = 0;
    QString failure; // set when the cell gave no figures
    double cpuShare = 0; // % of one core, the sender's processes, measured over the steady window
    double receivedFps = 0;
    double decodedFps = 0;
    double slowestSecondFps = 0; // the viewer's slowest report-to-report interval
    double paintedFps = 0;       // the screen painter's own rate over the window (every sender's screen)
    int width = 0;
    int height = 0;
    double megabits = 0;
    Summary glassToGlassMs;
    Summary hostPartMs; // stamp to the frame's last packet at the viewer
    double offerToFirstFrameMs = 0; // median over the cell's sessions
    QString load;                   // 1-minute load average before and after the window
    // Where ours's part goes (medians, the encoder's mean); the browser reports its encoder too.
    std::optional<double> paintedToGrabMs;
    std::optional<double> grabToEngineMs;
    std::optional<double> engineCallMs;
    std::optional<double> encodeMs;
    QString encoder;
    QString qualityLimitation; // the browser's qualityLimitationReason at the window's end
    std::optional<double> capturedFps; // frames the browser's screen capture delivered a second
};

// `machine`: a line saying when and on what (date, cores).
QString compareTables(const std::vector<CompareCell> &cells, const QString &machine);
