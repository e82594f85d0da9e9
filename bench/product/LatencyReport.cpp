/*
 * Prints the latency bench's figures. printRound writes one side's round as a main line plus
 * optional detail lines, and printSummary sets the product's and the engine's rounds side by side
 * as the median of each figure over the rounds. A missing value prints as "-": an empty optional
 * through ms(), and NaN through the summary's cells. Both print to stdout with printf.
 */
#include "LatencyRounds.h"

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

// Rounds to whole milliseconds, so 1234.6 prints "1235"; "-" when the optional is empty.
QString ms(const std::optional<double> &value)
{
    return value ? QString::number(*value, 'f', 0) : QStringLiteral("-");
}

// The median over rounds of one figure, leaving out rounds that lack it; NaN when none has it.
double overRounds(const std::vector<Figures> &rounds, const std::function<double(const Figures &)> &figure)
{
    std::vector<double> values;
    for (const Figures &f : rounds) {
        // NaN marks a figure that a round lacks, so that round adds nothing to the median; the
        // figure is called twice for each round it keeps.
        if (!std::isnan(figure(f)))
            values.push_back(figure(f));
    }
    // The empty check keeps summarize from seeing no values; with three rounds where one is NaN,
    // the median is taken over the other two.
    return values.empty() ? NAN : summarize(std::move(values)).median;
}

} // namespace

void printRound(const char *side, int round, const Figures &f)
{
    std::printf("%-7s %d | first frame %5s ms (offer at %4s) | g2g p50 %3.0f p95 %3.0f max %4.0f (%zu frames, %lld "
                "unread), received p50 %3.0f | %4.1f fps decoded at %s | CPU %5.1f %% | load %s\n",
                side, round, qPrintable(ms(f.firstFrameMs)), qPrintable(ms(f.offerSentMs)), f.glassToGlass.median,
                f.glassToGlass.p95, f.glassToGlass.max, f.glassToGlass.count, f.unread, f.untilReceived.median, f.fps,
                qPrintable(f.size), f.hostCpu * 100, qPrintable(f.load));
    // Each setup entry ends in "+N ms; ", so the first-frame time follows straight on as the last
    // entry.
    if (!f.setup.isEmpty())
        std::printf("          after the click: %s%s ms to the first frame\n", qPrintable(f.setup),
                    qPrintable(ms(f.firstFrameMs)));
    if (!f.sinceOffer.empty()) {
        std::printf("          after the offer:");
        // Every set-up step is printed, with "-" when it is missing, so each round lists the same
        // steps in the same order; the product-only steps after it appear only when reported.
        for (const char *step : SetupSteps) {
            const auto at = f.sinceOffer.find(QLatin1String(step));
            // The temporary behind qPrintable lives until the end of the full expression, so the
            // pointer it gives is still valid while printf runs.
            std::printf(" %s %s;", step,
                        at == f.sinceOffer.end() ? "-" : qPrintable(QString::number(at->second, 'f', 0)));
        }
        for (const char *step : ProductSteps) {
            if (const auto at = f.sinceOffer.find(QLatin1String(step)); at != f.sinceOffer.end())
                std::printf(" (%s %.0f)", step, at->second);
        }
        std::printf(" ms%s%s\n", f.candidates.isEmpty() ? "" : "; page's candidates ", qPrintable(f.candidates));
    }
    // For each kind this gives the count of matched events and how many sent ones found no
    // arrival; p50 and p95 have two decimals, max has one.
    const auto timing = [](const char *what, const Summary &s, int lost) {
        return QStringLiteral("%1 p50 %2 p95 %3 max %4 ms (%5, %6 unmatched)")
            .arg(QLatin1String(what))
            .arg(s.median, 0, 'f', 2)
            .arg(s.p95, 0, 'f', 2)
            .arg(s.max, 0, 'f', 1)
            .arg(s.count)
            .arg(lost);
    };
    QString input;
    // A kind is shown when anything was matched or lost, so a round run without that input prints
    // nothing for it.
    if (f.moves.count || f.movesLost)
        input += timing("mouse move", f.moves, f.movesLost) + QStringLiteral("; ");
    if (f.keys.count || f.keysLost)
        input += timing("key press", f.keys, f.keysLost);
    if (!input.isEmpty())
        std::printf("          input: %s\n", qPrintable(input));
    if (f.hostStartToFirstFrameMs)
        std::printf("          host's session start -> first frame %.0f ms\n", *f.hostStartToFirstFrameMs);
    // Flushing makes each round's lines appear as soon as it ends, before the next round starts.
    std::fflush(stdout);
}

void printSummary(const std::vector<Figures> &product, const std::vector<Figures> &engine)
{
    std::printf("\nMedian over rounds (product %zu, engine %zu; engine = webrtc_bench --capture x11, and "
                "session_bench for session start and mouse moves):\n",
                product.size(), engine.size());
    std::printf("  %-46s %9s %9s\n", "", "product", "engine");
    // NaN is what overRounds gives when no round had the figure, and it is also used for a side
    // that does not measure it.
    const auto cell
        = [](double value) { return std::isnan(value) ? QStringLiteral("-") : QString::number(value, 'f', 1); };
    using Figure = std::function<double(const Figures &)>;
    // Passing nullptr as the engine figure marks a figure that only the product has; its engine
    // cell prints "-".
    const auto row = [&](const char *name, const Figure &productFigure, const Figure &engineFigure) {
        std::printf("  %-46s %9s %9s\n", name, qPrintable(cell(overRounds(product, productFigure))),
                    qPrintable(cell(engineFigure ? overRounds(engine, engineFigure) : NAN)));
    };
    row(
        "Connect click -> first frame, ms", [](const Figures &f) { return f.firstFrameMs.value_or(NAN); }, nullptr);
    row(
        "  click -> host's offer at the relay, ms", [](const Figures &f) { return f.offerSentMs.value_or(NAN); },
        nullptr);
    row(
        "host's session start -> first frame, ms",
        [](const Figures &f) { return f.hostStartToFirstFrameMs.value_or(NAN); },
        [](const Figures &f) { return f.hostStartToFirstFrameMs.value_or(NAN); });
    for (const char *step : SetupSteps) {
        const QString name = QLatin1String(step);
        // The same lookup serves both sides, since both sides report SetupSteps under the same
        // names.
        const Figure since = [name](const Figures &f) {
            const auto at = f.sinceOffer.find(name);
            return at == f.sinceOffer.end() ? NAN : at->second;
        };
        row(qPrintable(QStringLiteral("offer -> %1, ms").arg(name)), since, since);
    }
    row(
        "glass-to-glass median, ms", [](const Figures &f) { return f.glassToGlass.median; },
        [](const Figures &f) { return f.glassToGlass.median; });
    row(
        "glass-to-glass p95, ms", [](const Figures &f) { return f.glassToGlass.p95; },
        [](const Figures &f) { return f.glassToGlass.p95; });
    row(
        "  until the last packet arrived, median, ms", [](const Figures &f) { return f.untilReceived.median; },
        [](const Figures &f) { return f.untilReceived.median; });
    row(
        "frames decoded per second", [](const Figures &f) { return f.fps; }, [](const Figures &f) { return f.fps; });
    row(
        "host CPU, % of one core", [](const Figures &f) { return f.hostCpu * 100; },
        [](const Figures &f) { return f.hostCpu * 100; });
    // A round with no matched moves gives NaN, so it is left out rather than adding the summary of
    // nothing to the median.
    row(
        "mouse move -> X window, median, ms", [](const Figures &f) { return f.moves.count ? f.moves.median : NAN; },
        [](const Figures &f) { return f.moves.count ? f.moves.median : NAN; });
    row(
        "mouse move -> X window, p95, ms", [](const Figures &f) { return f.moves.count ? f.moves.p95 : NAN; },
        [](const Figures &f) { return f.moves.count ? f.moves.p95 : NAN; });
    row(
        "key press -> X window, median, ms", [](const Figures &f) { return f.keys.count ? f.keys.median : NAN; },
        nullptr);
    row(
        "key press -> X window, p95, ms", [](const Figures &f) { return f.keys.count ? f.keys.p95 : NAN; }, nullptr);
    // Only the last round's picture size is shown for each side, or "-" when that side has no
    // rounds.
    std::printf("  picture received: product %s, engine %s\n", product.empty() ? "-" : qPrintable(product.back().size),
                engine.empty() ? "-" : qPrintable(engine.back().size));
}
