#include "LatencyRounds.h"

#include "LoadAverage.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

// A child bench's output without the browser's own log lines ("[pid:tid:...] ..."), for a report.
QByteArray withoutBrowserLog(const QByteArray &output)
{
    QByteArray kept;
    for (const QByteArray &line : output.split('\n')) {
        if (!line.startsWith('['))
            kept += line + '\n';
    }
    return kept.right(4000);
}

// One run of the engine bench with the same picture, capture and frame rate; its figures read
// from what it prints.
std::optional<Figures> webrtcBenchRound(const Options &options)
{
    QProcess engine;
    engine.setProcessChannelMode(QProcess::MergedChannels);
    engine.start(QStringLiteral(VONO_WEBRTC_BENCH_BINARY),
                 {QStringLiteral("--capture"), QStringLiteral("x11"), QStringLiteral("--width"), QString::number(Width),
                  QStringLiteral("--height"), QString::number(Height), QStringLiteral("--fps"), QString::number(Fps),
                  QStringLiteral("--scroll"), QString::number(ScrollRows), QStringLiteral("--sessions"),
                  QString::number(options.engineSessions), QStringLiteral("--warmup"), QString::number(options.warmup),
                  QStringLiteral("--seconds"), QString::number(options.seconds)});
    const int limitMs = (options.engineSessions * 25 + options.warmup + options.seconds + 60) * 1000;
    if (!engine.waitForStarted(10'000) || !engine.waitForFinished(limitMs) || engine.exitCode() != 0) {
        std::fprintf(stderr, "engine round failed (exit %d):\n%s\n", engine.exitCode(),
                     withoutBrowserLog(engine.readAll()).constData());
        if (engine.state() != QProcess::NotRunning) {
            engine.kill();
            engine.waitForFinished(5000);
        }
        return std::nullopt;
    }
    const QString out = QString::fromUtf8(engine.readAll());
    const auto match = [&](const char *pattern) { return QRegularExpression(QString::fromLatin1(pattern)).match(out); };
    Figures figures;
    for (const char *step : SetupSteps) {
        const auto m = match(qPrintable(QStringLiteral(R"(\n  %1\s+(\d+) /)").arg(QLatin1String(step))));
        if (m.hasMatch())
            figures.sinceOffer[QLatin1String(step)] = m.captured(1).toDouble();
    }
    if (figures.sinceOffer.count(QStringLiteral("firstFrame")))
        figures.firstFrameMs = figures.sinceOffer[QStringLiteral("firstFrame")];
    if (const auto m
        = match(R"(glass-to-glass:\s+median (\d+) ms, p95 (\d+) ms, max (\d+) ms over (\d+) frames, (\d+) stamps)");
        m.hasMatch()) {
        figures.glassToGlass = {std::size_t(m.captured(4).toULongLong()), m.captured(1).toDouble(),
                                m.captured(2).toDouble(), m.captured(3).toDouble()};
        figures.unread = m.captured(5).toLongLong();
    }
    if (const auto m = match(R"(last packet reached the viewer: median (\d+) ms, p95 (\d+) ms \((\d+) frames)");
        m.hasMatch())
        figures.untilReceived
            = {std::size_t(m.captured(3).toULongLong()), m.captured(1).toDouble(), m.captured(2).toDouble(), 0};
    if (const auto m = match(R"(viewer decoded:\s+([\d.]+) fps)"); m.hasMatch())
        figures.fps = m.captured(1).toDouble();
    if (const auto m = match(R"(host CPU, this process:\s+([\d.]+) %)"); m.hasMatch())
        figures.hostCpu = m.captured(1).toDouble() / 100;
    if (const auto m = match(R"(\n    at (\d+x\d+),)"); m.hasMatch())
        figures.size = m.captured(1);
    figures.load = loadAverage();
    if (figures.glassToGlass.count == 0) {
        std::fprintf(stderr, "engine round: no glass-to-glass figures in its output:\n%s\n",
                     withoutBrowserLog(out.toUtf8()).constData());
        return std::nullopt;
    }
    return figures;
}

// The session bench (the host's coordinator in process, the same viewer page on a relay of its
// own) on a two-monitor desktop of its own: session start and mouse moves sent on the control
// channel to a window on the host's display. Its desktop is started in the machine's network
// namespace (`machineNetwork`, an fd of it), never in this program's private one: there, every
// X display number looks free to Xvfb (their abstract sockets are per namespace), and it would
// take over, then delete, the socket file of another running X server with the same number.
// The session bench then moves into a namespace of its own.
bool sessionBenchRound(const Options &options, int machineNetwork, Figures &figures)
{
    QProcess bench;
    bench.setProcessChannelMode(QProcess::MergedChannels);
    bench.setChildProcessModifier([machineNetwork] {
        if (::setns(machineNetwork, CLONE_NEWNET) != 0)
            ::_exit(126);
    });
    bench.start(QStringLiteral(VONO_DESKTOP_ENV),
                {QStringLiteral("--display"), QStringLiteral("dual"), QStringLiteral("--wm"), QStringLiteral("--"),
                 QStringLiteral(VONO_SESSION_BENCH_BINARY), QStringLiteral("--sessions"),
                 QString::number(options.engineSessions), QStringLiteral("--moves"),
                 QString::number(std::max(1, options.moves)), QStringLiteral("--rate"), QString::number(options.rate)});
    const int limitMs = (options.engineSessions * 30 + options.moves * 3 / options.rate + 90) * 1000;
    if (!bench.waitForStarted(10'000) || !bench.waitForFinished(limitMs) || bench.exitCode() != 0) {
        std::fprintf(stderr, "session bench failed (exit %d):\n%s\n", bench.exitCode(),
                     withoutBrowserLog(bench.readAll()).constData());
        if (bench.state() != QProcess::NotRunning) {
            bench.terminate(); // desktop-env stops what it started
            if (!bench.waitForFinished(15'000))
                bench.kill();
        }
        return false;
    }
    const QString out = QString::fromUtf8(bench.readAll());
    static const QRegularExpression start(
        QStringLiteral(R"(start -> first frame at viewer\s+n=\d+\s+median\s+([\d.]+) ms)"));
    static const QRegularExpression moves(QStringLiteral(
        R"(input latency \((\d+) moves at \d+/s, (\d+) without[^\n]*\n)"
        R"(\s+viewer send -> receiver window\s+n=(\d+)\s+median\s+([\d.]+) ms\s+p95\s+([\d.]+) ms)"
        R"(\s+p99\s+[\d.]+ ms\s+max\s+([\d.]+) ms)"));
    if (const auto m = start.match(out); m.hasMatch())
        figures.hostStartToFirstFrameMs = m.captured(1).toDouble();
    const auto m = moves.match(out);
    if (!m.hasMatch()) {
        std::fprintf(stderr, "session bench: no input figures in its output:\n%s\n",
                     withoutBrowserLog(out.toUtf8()).constData());
        return false;
    }
    figures.movesLost = m.captured(2).toInt();
    figures.moves = {std::size_t(m.captured(3).toULongLong()), m.captured(4).toDouble(), m.captured(5).toDouble(),
                     m.captured(6).toDouble()};
    return true;
}

} // namespace

std::optional<Figures> engineRound(const Options &options, int machineNetwork)
{
    auto figures = webrtcBenchRound(options);
    if (figures && options.moves > 0 && !sessionBenchRound(options, machineNetwork, *figures))
        return std::nullopt;
    return figures;
}
