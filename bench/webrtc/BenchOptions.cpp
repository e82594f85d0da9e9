/*
 * Turns the WebRTC send benchmark's command line into an Options value and gives each sender a
 * printable name. parseOptions registers the whole-number options through addNumberOptions and the
 * text and flag options directly, processes the command line, reads the numbers back by position,
 * splits the comma lists and checks every value; on the first bad one it says why on stderr and
 * returns nothing. --compare changes the defaults of every option not given explicitly: x11
 * capture, all three senders, both codecs, 30 and 60 fps, 15 s, 3 sessions and 2 rounds.
 */
#include "BenchOptions.h"

#include "NumberOptions.h"

#include <QCommandLineParser>

#include <cstdio>

// A value outside the three enumerators falls through the switch and gets an empty name.
QString senderName(Sender sender)
{
    switch (sender) {
    case Sender::Engine:
        return QStringLiteral("ours");
    case Sender::Pipeline:
        return QStringLiteral("GStreamer");
    case Sender::Browser:
        return QStringLiteral("Chromium");
    }
    return {};
}

std::optional<Options> parseOptions(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("WebRTC send benchmark against headless Chromium on loopback."));
    parser.addHelpOption();
    // The help text shows the defaults of a default-constructed Options, so the two cannot drift
    // apart.
    const Options defaults;
    // The order of this list is the order of `values` below: width is values[0] and rounds is
    // values[7]. Inserting or moving an entry shifts every index read after it.
    const QList<QCommandLineOption> options = addNumberOptions(parser, {
        {"width", "Frame width in pixels.", defaults.width},
        {"height", "Frame height in pixels.", defaults.height},
        {"max-kbps", "The sender's maximum bitrate, kbit/s.", defaults.maxKbps},
        {"seconds", "Length of the steady measurement.", defaults.seconds},
        {"warmup", "Seconds after the first frame before the steady measurement starts.", defaults.warmupSeconds},
        {"sessions", "Sessions set up (the last one is measured steady).", defaults.sessions},
        {"scroll", "Rows the text scrolls per frame.", defaults.scrollRows},
        {"rounds", "Times every sender, codec and rate is measured, alternating.", defaults.rounds},
    });
    const QCommandLineOption fps(QStringLiteral("fps"), QStringLiteral("Frames per second, or a list (30,60)."),
                                 QStringLiteral("n"), QStringLiteral("30"));
    const QCommandLineOption capture(QStringLiteral("capture"),
                                     QStringLiteral("Where frames come from: painter (in process) or x11 (the screen)."),
                                     QStringLiteral("source"), QStringLiteral("painter"));
    const QCommandLineOption codec(QStringLiteral("codec"),
                                   QStringLiteral("The codec the viewer takes: H264 or VP8, or a list (H264,VP8)."),
                                   QStringLiteral("name"), QStringLiteral("H264"));
    const QCommandLineOption sender(
        QStringLiteral("sender"),
        QStringLiteral("Who sends: engine (ours), pipeline (a bare GStreamer pipeline) or browser (Chromium sharing "
                       "the screen), or a list; the last two need --capture x11."),
        QStringLiteral("name"), QStringLiteral("engine"));
    const QCommandLineOption color(QStringLiteral("color"),
                                   QStringLiteral("Our capture's colour mode with --capture x11: nv12 or bgra."),
                                   QStringLiteral("format"), QStringLiteral("nv12"));
    // This option has no default, so its value is empty when it is not given; that empty value
    // later means "keep the browser's own level".
    const QCommandLineOption level(QStringLiteral("h264-level"),
                                   QStringLiteral("The H.264 level the viewer answers with (e.g. 5.1 for 1080p60); "
                                                  "by default the browser's own, 3.1."),
                                   QStringLiteral("level"));
    const QCommandLineOption stages(QStringLiteral("stages"),
                                    QStringLiteral("Per-element latency from GStreamer's latency tracer (costs CPU)."));
    const QCommandLineOption compare(
        QStringLiteral("compare"),
        QStringLiteral("The three senders, H.264 and VP8, 30 and 60 fps, real capture, the viewer's answer as the "
                       "browser makes it; 3 sessions and 15 s steady each, 2 rounds, unless given otherwise."));
    parser.addOptions({fps, capture, codec, sender, color, level, stages, compare});
    // process() also handles --help and unknown options before any value is read.
    parser.process(app);
    const bool comparing = parser.isSet(compare);
    const auto numbers = numberValues(parser, options);
    if (!numbers) {
        return std::nullopt;
    }
    const std::vector<int> &values = *numbers;
    Options chosen;
    chosen.width = values[0];
    chosen.height = values[1];
    chosen.maxKbps = values[2];
    // --compare replaces a value only when the option was not given. --compare alone gives 15 s;
    // --compare --seconds 5 gives 5 s.
    chosen.seconds = comparing && !parser.isSet(options[3]) ? 15 : values[3];
    chosen.warmupSeconds = values[4];
    chosen.sessions = comparing && !parser.isSet(options[5]) ? 3 : values[5];
    chosen.scrollRows = values[6];
    chosen.rounds = comparing && !parser.isSet(options[7]) ? 2 : values[7];
    // SkipEmptyParts drops empty items, so "30,,60" gives two rates and a trailing comma adds
    // nothing.
    const auto list = [&](const QCommandLineOption &o, const char *all) {
        return (comparing && !parser.isSet(o) ? QString::fromLatin1(all) : parser.value(o))
            .split(QLatin1Char(','), Qt::SkipEmptyParts);
    };
    // Options may start with its own default lists; clearing them first keeps those defaults from
    // being mixed with the parsed values.
    chosen.rates.clear();
    for (const QString &rate : list(fps, "30,60")) {
        bool ok = false;
        chosen.rates.push_back(rate.toInt(&ok));
        if (!ok || chosen.rates.back() < 1 || chosen.rates.back() > 120) {
            std::fprintf(stderr, "--fps: 1 to 120, or a list of them\n");
            return std::nullopt;
        }
    }
    chosen.codecs.clear();
    for (const QString &name : list(codec, "H264,VP8")) {
        // Names are upper-cased before the check, so "vp8" and "h264" are accepted.
        chosen.codecs << name.toUpper();
        if (chosen.codecs.back() != QLatin1String("H264") && chosen.codecs.back() != QLatin1String("VP8")) {
            std::fprintf(stderr, "--codec takes H264 or VP8, or a list of them\n");
            return std::nullopt;
        }
    }
    chosen.senders.clear();
    for (const QString &name : list(sender, "engine,pipeline,browser")) {
        if (name == QLatin1String("engine")) {
            chosen.senders.push_back(Sender::Engine);
        } else if (name == QLatin1String("pipeline")) {
            chosen.senders.push_back(Sender::Pipeline);
        } else if (name == QLatin1String("browser")) {
            chosen.senders.push_back(Sender::Browser);
        } else {
            std::fprintf(stderr, "--sender takes engine, pipeline or browser, or a list of them\n");
            return std::nullopt;
        }
    }
    // Under --compare the capture becomes x11 unless --capture was given.
    const QString source = comparing && !parser.isSet(capture) ? QStringLiteral("x11") : parser.value(capture);
    chosen.x11 = source == QLatin1String("x11");
    // Only "bgra" selects BGRA; every other value, including a misspelt one, leaves NV12.
    chosen.nv12 = parser.value(color) != QLatin1String("bgra");
    chosen.stages = parser.isSet(stages);
    chosen.h264Level = parser.value(level);
    if (!chosen.x11 && source != QLatin1String("painter")) {
        std::fprintf(stderr, "--capture takes painter or x11\n");
        return std::nullopt;
    }
    bool levelOk = false;
    const double levelNumber = chosen.h264Level.toDouble(&levelOk);
    if (!chosen.h264Level.isEmpty() && (!levelOk || levelNumber < 1 || levelNumber > 6.2)) {
        std::fprintf(stderr, "--h264-level: a level such as 3.1 or 5.1\n");
        return std::nullopt;
    }
    // Painter capture allows only the engine at a single rate. For example, --sender
    // engine,browser without x11 stops here, and so does --compare --capture painter.
    if (!chosen.x11 && (chosen.senders.size() != 1 || chosen.senders.front() != Sender::Engine || chosen.rates.size() != 1)) {
        std::fprintf(stderr, "the GStreamer pipeline, the browser and several rates need --capture x11\n");
        return std::nullopt;
    }
    // Sizes must be even and lie between 160x120 and 7680x4320, so a width of 1921 is rejected.
    // The bitrate must be at least 100 kbit/s, the steady phase at least 2 s, and there must be at
    // least one session and one round.
    if (chosen.width < 160 || chosen.height < 120 || chosen.width > 7680 || chosen.height > 4320 || chosen.width % 2 ||
        chosen.height % 2 || chosen.maxKbps < 100 || chosen.seconds < 2 || chosen.warmupSeconds < 0 ||
        chosen.sessions < 1 || chosen.scrollRows < 0 || chosen.rounds < 1) {
        std::fprintf(stderr, "options out of range: even sizes from 160x120 to 7680x4320, at least 100 kbit/s, 2 s, "
                             "one session and one round\n");
        return std::nullopt;
    }
    return chosen;
}
