/*
 * Turns the comparison cells into Markdown text. Cells are grouped into rows in a std::map keyed
 * by frame rate, codec and sender order, so rows come out sorted by rate, then codec, then ours,
 * GStreamer and the rest. Within a row, each figure goes through rounds, which merges the rounds'
 * values. The output is the main table, Chromium's own figures, the failed cells, and a per-stage
 * table for ours, joined by newlines.
 */
#include "CompareTable.h"

#include <QStringList>

#include <map>
#include <tuple>

namespace {

using Key = std::tuple<int, QString, int>; // fps, codec, sender order

// Any name other than "ours" and "GStreamer" gets 2. Two such names with the same rate and codec
// therefore share one row, labelled with the first cell's sender.
int senderOrder(const QString &sender)
{
    return sender == QLatin1String("ours") ? 0 : sender == QLatin1String("GStreamer") ? 1 : 2;
}

QString number(double value, int decimals)
{
    // Fixed-point with the given decimals: number(12.345, 1) gives "12.3".
    return QString::number(value, 'f', decimals);
}

// The rounds' values of one figure, " / " between them, or once when they are all the same;
// "-" for a round without figures.
template <typename Figure>
QString rounds(const std::vector<const CompareCell *> &cells, Figure figure)
{
    // A row always holds at least one cell, since compareTables only creates rows by pushing a
    // cell, so front() below has a value.
    QStringList values;
    for (const CompareCell *cell : cells) {
        values << (cell->failure.isEmpty() ? figure(*cell) : QStringLiteral("-"));
    }
    // The first value occurs as often as there are values only when all are equal. "12.3", "12.3"
    // gives "12.3", while "12.3", "-", "11.9" gives "12.3 / - / 11.9".
    if (values.count(values.front()) == values.size()) {
        return values.front();
    }
    return values.join(QStringLiteral(" / "));
}

QString optionalMs(const std::optional<double> &value)
{
    // An absent figure shows as "?", distinct from the "-" of a failed round.
    return value ? number(*value, 1) : QStringLiteral("?");
}

} // namespace

QString compareTables(const std::vector<CompareCell> &cells, const QString &machine)
{
    std::map<Key, std::vector<const CompareCell *>> rows;
    for (const CompareCell &cell : cells) {
        // Rows hold pointers into `cells`, which must stay unchanged until this function returns.
        rows[{cell.fps, cell.codec, senderOrder(cell.sender)}].push_back(&cell);
    }
    QStringList out;
    out << machine << QString();
    out << QStringLiteral("| sender | codec | fps | sender CPU (% of a core) | frames received / s (slowest second) | "
                          "painted / s | picture | "
                          "glass-to-glass p50 (p95), ms | host's part p50 (ms) | offer → first frame (ms) | "
                          "Mbit/s | load |");
    out << QStringLiteral("|---|---|---|---|---|---|---|---|---|---|---|---|");
    for (const auto &[key, row] : rows) {
        // Sender, codec and rate label the row from its first cell; the others in the row share
        // the rate and codec by the key.
        const CompareCell &first = *row.front();
        // The twelve markers are filled in two .arg calls. The first fills %1 to %9, and the
        // second fills the lowest markers still left, %10 to %12.
        out << QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 | %10 | %11 | %12 |")
                   .arg(first.sender, first.codec, QString::number(first.fps),
                        rounds(row, [](const CompareCell &c) -> QString { return number(c.cpuShare, 1); }),
                        rounds(row,
                               [](const CompareCell &c) -> QString {
                                   return number(c.receivedFps, 1) + QStringLiteral(" (") +
                                          number(c.slowestSecondFps, 0) + QStringLiteral(")");
                               }),
                        rounds(row, [](const CompareCell &c) -> QString { return number(c.paintedFps, 1); }),
                        rounds(row, [](const CompareCell &c) -> QString { return QStringLiteral("%1x%2").arg(c.width).arg(c.height); }),
                        rounds(row,
                               [](const CompareCell &c) -> QString {
                                   return number(c.glassToGlassMs.median, 0) + QStringLiteral(" (") +
                                          number(c.glassToGlassMs.p95, 0) + QStringLiteral(")");
                               }),
                        rounds(row, [](const CompareCell &c) -> QString { return number(c.hostPartMs.median, 0); }))
                   .arg(rounds(row, [](const CompareCell &c) -> QString { return number(c.offerToFirstFrameMs, 0); }),
                        rounds(row, [](const CompareCell &c) -> QString { return number(c.megabits, 2); }),
                        rounds(row, [](const CompareCell &c) -> QString { return c.load; }));
    }
    QStringList browser;
    for (const auto &[key, row] : rows) {
        const CompareCell &first = *row.front();
        // Only Chromium rows get this section; other senders report nothing of their own encoder
        // here.
        if (first.sender == QLatin1String("Chromium")) {
            // The markers are filled by number, not by position in the text, so the capture rate
            // (the sixth argument) is printed first.
            browser << QStringLiteral("- %1 %2 fps: screen capture delivered %6 frames a second; encoder %3, "
                                      "in → out %4 ms a frame; quality limited by %5")
                           .arg(first.codec, QString::number(first.fps),
                                rounds(row, [](const CompareCell &c) -> QString { return c.encoder; }),
                                rounds(row, [](const CompareCell &c) -> QString { return optionalMs(c.encodeMs); }),
                                rounds(row, [](const CompareCell &c) -> QString { return c.qualityLimitation; }),
                                rounds(row, [](const CompareCell &c) -> QString {
                                    return c.capturedFps ? number(*c.capturedFps, 1) : QStringLiteral("?");
                                }));
        }
    }
    if (!browser.isEmpty()) {
        out << QString() << QStringLiteral("Chromium's own account of its sender (getStats):") << browser;
    }
    QStringList failures;
    // Failures are listed per cell rather than per row, in input order, each with its round
    // number.
    for (const CompareCell &cell : cells) {
        if (!cell.failure.isEmpty()) {
            failures << QStringLiteral("- %1 %2 %3 fps, round %4: %5")
                            .arg(cell.sender, cell.codec, QString::number(cell.fps), QString::number(cell.round),
                                 cell.failure);
        }
    }
    if (!failures.isEmpty()) {
        out << QString() << QStringLiteral("Cells without figures:") << failures;
    }

    QStringList stages;
    for (const auto &[key, row] : rows) {
        const CompareCell &first = *row.front();
        // Only our own sender's rows carry the stage figures.
        if (first.sender != QLatin1String("ours")) {
            continue;
        }
        stages << QStringLiteral("| %1 %2 fps | %3 | %4 | %5 | %6 | %7 | %8 |")
                      .arg(first.codec, QString::number(first.fps),
                           rounds(row, [](const CompareCell &c) -> QString { return optionalMs(c.paintedToGrabMs); }),
                           rounds(row, [](const CompareCell &c) -> QString { return optionalMs(c.grabToEngineMs); }),
                           rounds(row, [](const CompareCell &c) -> QString { return optionalMs(c.engineCallMs); }),
                           rounds(row, [](const CompareCell &c) -> QString { return optionalMs(c.encodeMs); }),
                           rounds(row,
                                  [](const CompareCell &c) -> QString {
                                      // With any stage missing, the remainder cannot be computed
                                      // and shows as "?".
                                      if (!c.paintedToGrabMs || !c.grabToEngineMs || !c.engineCallMs ||
                                          !c.encodeMs) {
                                          return QStringLiteral("?");
                                      }
                                      // The remainder is the host's median less the four stages.
                                      // For example, 40 - 5 - 3 - 1 - 12 gives "19.0".
                                      return number(c.hostPartMs.median - *c.paintedToGrabMs - *c.grabToEngineMs -
                                                        *c.engineCallMs - *c.encodeMs,
                                                    1);
                                  }),
                           rounds(row, [](const CompareCell &c) -> QString { return number(c.hostPartMs.median, 0); }));
    }
    if (!stages.isEmpty()) {
        out << QString()
            << QStringLiteral("Our host's part by stage (ms; medians, the encoder's mean per frame; the last column "
                              "less the others is the payloader, the send and the network to the viewer):")
            << QString()
            << QStringLiteral("| ours | capture: painted → grabbed | conversion and hand-over: grabbed → engine | "
                              "engine's capture() call | encoder in → out | payloader, sent, to the last packet at "
                              "the viewer | host's part |")
            << QStringLiteral("|---|---|---|---|---|---|---|") << stages;
    }
    // The text always ends with a newline.
    return out.join(QLatin1Char('\n')) + QLatin1Char('\n');
}
