/*
 * Turns the viewer's cumulative stats reports into rates and averages over a time window. Reports
 * whose "at" lies inside the window are kept in their given order. Most figures are the difference
 * between the first and last kept report, divided by the elapsed seconds or by a frame count.
 * Latency samples, which each report carries for its own interval, are gathered from all kept
 * reports but the first and summarized.
 */
#include "ViewerFigures.h"

#include <QJsonArray>

namespace {

double number(const QJsonObject &report, const char *name)
{
    // A missing or non-numeric field reads as 0.
    return report.value(QLatin1String(name)).toDouble();
}

double delta(const QJsonObject &from, const QJsonObject &to, const char *name)
{
    return number(to, name) - number(from, name);
}

} // namespace

std::optional<ViewerFigures> viewerFigures(const std::vector<QJsonObject> &reports, qint64 fromMs, qint64 toMs)
{
    // Pointers into `reports`, which stays alive for the whole call; the order is the reports'
    // own.
    std::vector<const QJsonObject *> inside;
    for (const QJsonObject &report : reports) {
        const double at = number(report, "at");
        if (at >= double(fromMs) && at <= double(toMs)) {
            inside.push_back(&report);
        }
    }
    // Two reports are the fewest that give a difference.
    if (inside.size() < 2) {
        return std::nullopt;
    }
    const QJsonObject &first = *inside.front();
    const QJsonObject &last = *inside.back();
    ViewerFigures figures;
    figures.seconds = delta(first, last, "at") / 1000;
    // Guards the divisions below: equal or backward "at" values give no figures at all.
    if (figures.seconds <= 0) {
        return std::nullopt;
    }
    figures.framesPerSecond = delta(first, last, "framesDecoded") / figures.seconds;
    figures.receivedFps = delta(first, last, "framesReceived") / figures.seconds;
    // Starts at the window's mean so the loop can only lower it; reports 1 s apart with 30 then 24
    // frames decoded give min(27, 30, 24) = 24.
    figures.lowestSecondFps = figures.framesPerSecond;
    for (std::size_t i = 1; i < inside.size(); ++i) {
        const double seconds = delta(*inside[i - 1], *inside[i], "at") / 1000;
        // Pairs with equal timestamps are skipped rather than divided by zero.
        if (seconds > 0) {
            figures.lowestSecondFps =
                std::min(figures.lowestSecondFps, delta(*inside[i - 1], *inside[i], "framesDecoded") / seconds);
        }
    }
    const double payload = delta(first, last, "bytesReceived");
    figures.payloadBitsPerSecond = payload * 8 / figures.seconds;
    figures.bitsPerSecond = (payload + delta(first, last, "headerBytesReceived")) * 8 / figures.seconds;
    // The counters are cumulative, so the difference is what happened inside the window; the cast
    // truncates toward zero.
    figures.framesDropped = qint64(delta(first, last, "framesDropped"));
    figures.packetsLost = qint64(delta(first, last, "packetsLost"));
    figures.freezes = qint64(delta(first, last, "freezeCount"));
    const double decoded = delta(first, last, "framesDecoded");
    // Left at 0 when no frame was decoded in the window.
    if (decoded > 0) {
        figures.decodeMsPerFrame = delta(first, last, "totalDecodeTime") * 1000 / decoded;
    }
    const double emitted = delta(first, last, "jitterBufferEmittedCount");
    // Left at 0 when the jitter buffer emitted nothing in the window.
    if (emitted > 0) {
        figures.jitterBufferMs = delta(first, last, "jitterBufferDelay") * 1000 / emitted;
    }
    // Resolution and decoder come from the last report as they stand, not as differences.
    figures.width = last.value(QStringLiteral("frameWidth")).toInt();
    figures.height = last.value(QStringLiteral("frameHeight")).toInt();
    figures.decoder = last.value(QStringLiteral("decoder")).toString();
    figures.unreadStamps = qint64(delta(first, last, "badStamps"));

    // Each report carries the latencies of the frames shown since the one before it: those of
    // every report after the first are the window's.
    const auto collect = [&](const QString &name) {
        std::vector<double> latencies;
        for (std::size_t i = 1; i < inside.size(); ++i) {
            for (const QJsonValue &latency : inside[i]->value(name).toArray()) {
                latencies.push_back(latency.toDouble());
            }
        }
        // An empty list gives a Summary with count 0 and all figures 0.
        return summarize(std::move(latencies));
    };
    figures.glassToGlassMs = collect(QStringLiteral("latencies"));
    figures.untilReceivedMs = collect(QStringLiteral("received"));
    return figures;
}
