// Latency through the product: vono-host-local with the local stack, viewed from headless
// Chromium on the stack's viewer page, as a person uses it, beside the engine alone
// (bench/webrtc/webrtc_bench --capture x11) in alternating rounds on the same desktop:
//   code entry: the Connect click to the first frame the page presents (the host's 600 ms offer
//               wait included), with the moment the host's offer passed the relay;
//   glass-to-glass: the webrtc bench's picture painted onto the X display with the wall clock
//               stamped in (its X11 painter), read back from every frame the page presents by
//               the webrtc bench's reader, injected through DevTools; with the host's CPU;
//   input:      mouse moves and key presses dispatched on the page's video element and stage
//               (the page's own handlers send them) to their arrival in a window of this
//               process on the host's X display.
//
// Run as root inside a private desktop with a keyring:
//   tests/env/desktop-env --display single --keyring --wm -- build/test/bench/product/product_latency_bench
// Options: --rounds 3 --seconds 15 --warmup 3 --moves 300 --keys 200 --rate 50 --engine-sessions 3
#include "LatencyRounds.h"
#include "LoadAverage.h"
#include "NumberOptions.h"
#include "ProductStart.h"
#include "ReceiverWindow.h"
#include "ScreenPainter.h"
#include "Summary.h"
#include "Waiting.h"
#include "X11Painter.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QWindow>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

using test_wait::waitUntil;

namespace {

std::optional<Options> parseOptions(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Latency through the product beside the engine alone."));
    parser.addHelpOption();
    const Options defaults;
    const QList<QCommandLineOption> options
        = addNumberOptions(parser,
                           {
                               {"rounds", "Rounds, each the product then the engine.", defaults.rounds},
                               {"seconds", "Glass-to-glass window per round, both sides.", defaults.seconds},
                               {"warmup", "Seconds after the first frame before the window.", defaults.warmup},
                               {"moves", "Mouse moves per round.", defaults.moves},
                               {"keys", "Key presses per round.", defaults.keys},
                               {"rate", "Input events per second.", defaults.rate},
                               {"engine-sessions", "Sessions the engine sets up per round (0: no engine rounds).",
                                defaults.engineSessions},
                           });
    const QCommandLineOption hostLog(QStringLiteral("host-log"), QStringLiteral("Print the host's log at the end."));
    parser.addOption(hostLog);
    parser.process(app);
    const auto values = numberValues(parser, options);
    if (!values)
        return std::nullopt;
    Options chosen {(*values)[0], (*values)[1], (*values)[2], (*values)[3], (*values)[4], (*values)[5], (*values)[6]};
    chosen.hostLog = parser.isSet(hostLog);
    if (chosen.rounds < 1 || chosen.seconds < 2 || chosen.warmup < 0 || chosen.moves < 0 || chosen.keys < 0
        || chosen.moves > 100'000 || chosen.keys > 100'000 || chosen.rate < 1 || chosen.rate > 500
        || chosen.engineSessions < 0) {
        std::fprintf(stderr, "options out of range: at least one round and 2 s, 1-500 events per second\n");
        return std::nullopt;
    }
    return chosen;
}

QString readText(const char *path)
{
    QFile file(QString::fromLocal8Bit(path));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

std::vector<double> numbers(const QJsonValue &array)
{
    std::vector<double> values;
    for (const QJsonValue &value : array.toArray())
        values.push_back(value.toDouble());
    return values;
}

// The picture of the webrtc bench on the root window, painted by this program in a child
// process (its CPU is not the host's), stopped by its pid.
class Painter {
public:
    ~Painter() { stop(); }
    bool start()
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--paint-x11"), QString::number(Width), QString::number(Height),
                         QString::number(Fps), QString::number(ScrollRows)});
        return m_process.waitForStarted(5000);
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }

private:
    QProcess m_process;
};

struct ProductSide {
    LocalStack &stack;
    HostProcess &host;
    QString device;
    ReceiverWindow &window;
    const Options &options;
};

// Page script: the webrtc bench's stamp reader, then this benchmark's own part.
bool inject(DevToolsPage &page, int stampBlock)
{
    const QString reader = readText(VONO_STAMP_READER_SCRIPT);
    const QString probe = readText(VONO_PRODUCT_LATENCY_SCRIPT);
    if (reader.isEmpty() || probe.isEmpty())
        return false;
    return page.evaluate(reader + u"\ntrue;").has_value() && page.evaluate(probe).has_value()
        && page.evaluate(QStringLiteral("productLatency.watch({bits: %1, block: %2, sentWidth: %3}); true")
                             .arg(ScreenPainter::StampBits)
                             .arg(stampBlock)
                             .arg(Width))
               .has_value();
}

bool holds(DevToolsPage &page, const QString &expression)
{
    return page.evaluate(expression).value_or(QJsonValue(false)).toBool();
}

std::optional<QJsonObject> takeFromPage(DevToolsPage &page)
{
    const auto taken = page.evaluate(QStringLiteral("JSON.stringify(productLatency.take())"));
    if (!taken)
        return std::nullopt;
    return QJsonDocument::fromJson(taken->toString().toUtf8()).object();
}

// Has the page dispatch `count` events of `kind` ("moves" or "keys", see latency-page.js) at the
// options' rate; what it recorded of each once all are out, empty when that did not happen.
QJsonArray dispatchInPage(DevToolsPage &page, const QString &kind, int count, const Options &options)
{
    if (!page.evaluate(
            QStringLiteral("productLatency.%1(%2, %3); true").arg(kind).arg(count).arg(1000.0 / options.rate))
        || !waitUntil([&] { return holds(page, QStringLiteral("productLatency.state.done")); },
                      count * 3000 / options.rate + 10'000))
        return {};
    test_wait::runFor(500); // the last ones on their way
    const auto sent = page.evaluate(QStringLiteral("JSON.stringify(productLatency.state.sent)"));
    return sent ? QJsonDocument::fromJson(sent->toString().toUtf8()).array() : QJsonArray();
}

// Each arrival matched to the first event sent, not matched yet, that it answers: the latencies
// of those matched, and how many of `count` sent found no arrival.
template <typename Arrival, typename Answers>
std::pair<Summary, int> matchInOrder(const QJsonArray &sent, int count, const std::vector<Arrival> &arrivals,
                                     Answers answers)
{
    std::vector<double> latencies;
    qsizetype next = 0;
    for (const Arrival &arrival : arrivals) {
        for (qsizetype i = next; i < sent.size(); ++i) {
            const QJsonObject event = sent[i].toObject();
            if (answers(arrival, event)) {
                latencies.push_back(arrival.arrivedMs - event.value(QStringLiteral("sentAt")).toDouble());
                next = i + 1;
                break;
            }
        }
    }
    const int lost = count - int(latencies.size());
    return {summarize(std::move(latencies)), lost};
}

// Moves go each to a pixel of their own: a motion answers the move whose target it hits (within a
// pixel: the page's fractions are rounded on the host). Key presses go a to z in turn.
void measureInput(DevToolsPage &page, ReceiverWindow &window, const Options &options, Figures &figures)
{
    window.clearEvents();
    if (options.moves > 0) {
        const QJsonArray moves = dispatchInPage(page, QStringLiteral("moves"), options.moves, options);
        std::tie(figures.moves, figures.movesLost) = matchInOrder(
            moves, options.moves, window.pointer(), [](const ReceiverWindow::Pointer &motion, const QJsonObject &move) {
                return motion.type == QEvent::MouseMove
                    && std::abs(motion.global.x() - move.value(QStringLiteral("x")).toDouble() * Width) <= 1.0
                    && std::abs(motion.global.y() - move.value(QStringLiteral("y")).toDouble() * Height) <= 1.0;
            });
    }
    if (options.keys > 0) {
        const QJsonArray keys = dispatchInPage(page, QStringLiteral("keys"), options.keys, options);
        std::tie(figures.keys, figures.keysLost) = matchInOrder(
            keys, options.keys, window.keys(), [](const ReceiverWindow::Key &key, const QJsonObject &press) {
                return key.text == press.value(QStringLiteral("text")).toString();
            });
    }
}

std::optional<Figures> productRound(ProductSide &side)
{
    Figures figures;
    Painter painter;
    if (!painter.start()) {
        std::fprintf(stderr, "product round: the painter did not start\n");
        return std::nullopt;
    }
    test_wait::runFor(500);
    const QString code = LocalStack::pairingCode(side.device);
    Viewer viewer;
    const int stampBlock = ScreenPainter(Width, Height, ScrollRows).stampBlock();
    if (!viewer.open(side.stack.origin()) || !inject(viewer.page(), stampBlock)) {
        std::fprintf(stderr, "product round: the viewer page did not open or took no script\n");
        return std::nullopt;
    }
    // What passes the relay between the click and the picture, in wall-clock ms.
    std::vector<std::pair<qint64, QString>> relayed;
    std::optional<qint64> offerAtMs;
    const auto now = [] { return QDateTime::currentMSecsSinceEpoch(); };
    const QList<QMetaObject::Connection> watching {
        QObject::connect(&side.stack.relay(), &FakeRelay::signalFrameReceived,
                         [&](const QString &, const QString &role, const QString &text) {
                             if (!offerAtMs && role == u"host" && text.contains(u"\"offer\"")) {
                                 offerAtMs = now();
                                 relayed.emplace_back(*offerAtMs, QStringLiteral("offer relayed"));
                             }
                         }),
        QObject::connect(&side.stack.relay(), &FakeRelay::signalOpened,
                         [&](const QString &, const QString &role) {
                             relayed.emplace_back(now(), role + QStringLiteral(" joined signalling"));
                         }),
        QObject::connect(&side.stack.relay(), &FakeRelay::requestReceived,
                         [&](const FakeRelay::Request &request) {
                             if (!offerAtMs)
                                 relayed.emplace_back(now(), QString::fromLatin1(request.method) + u' ' + request.path);
                         }),
    };
    const auto cleanup = [&] {
        for (const QMetaObject::Connection &connection : watching)
            QObject::disconnect(connection);
        const QString session = side.stack.sessionOf(side.device);
        viewer.disconnect();
        waitUntil([&] { return !side.stack.relay().isSignalConnected(session, QStringLiteral("host")); }, 30'000);
    };
    if (!viewer.connect(code)
        || !viewer.page().waitFor(QStringLiteral("productLatency.state.firstFrameAt > 0"), 30'000)) {
        std::fprintf(stderr, "product round: no picture\n%s\n", side.host.output().right(4000).constData());
        cleanup();
        return std::nullopt;
    }
    const auto first = takeFromPage(viewer.page());
    if (!first) {
        cleanup();
        return std::nullopt;
    }
    const double clickedAt = first->value(QStringLiteral("clickedAt")).toDouble();
    figures.firstFrameMs = first->value(QStringLiteral("firstFrameAt")).toDouble() - clickedAt;
    if (offerAtMs) {
        figures.offerSentMs = double(*offerAtMs) - clickedAt;
        const QJsonObject timeline = first->value(QStringLiteral("timeline")).toObject();
        for (const char *step : SetupSteps) {
            const QJsonValue at = step == std::string_view("firstFrame") ? first->value(QStringLiteral("firstFrameAt"))
                                                                         : timeline.value(QLatin1String(step));
            if (at.isDouble())
                figures.sinceOffer[QLatin1String(step)] = at.toDouble() - double(*offerAtMs);
        }
        for (const char *step : ProductSteps) {
            if (const QJsonValue at = timeline.value(QLatin1String(step)); at.isDouble())
                figures.sinceOffer[QLatin1String(step)] = at.toDouble() - double(*offerAtMs);
        }
        figures.candidates = QString::fromUtf8(
            QJsonDocument(timeline.value(QStringLiteral("candidates")).toObject()).toJson(QJsonDocument::Compact));
    }
    for (const auto &[at, what] : relayed) {
        if (what == u"GET /v1/ice" && !figures.hostStartToFirstFrameMs)
            figures.hostStartToFirstFrameMs = first->value(QStringLiteral("firstFrameAt")).toDouble() - double(at);
        figures.setup += QStringLiteral("%1 +%2 ms; ").arg(what).arg(double(at) - clickedAt, 0, 'f', 0);
    }

    test_wait::runFor(side.options.warmup * 1000);
    const auto from = takeFromPage(viewer.page());
    const double cpuFrom = cpuSeconds(side.host.pid());
    QElapsedTimer window;
    window.start();
    test_wait::runFor(side.options.seconds * 1000);
    const auto to = takeFromPage(viewer.page());
    const double seconds = double(window.nsecsElapsed()) / 1e9;
    figures.hostCpu = (cpuSeconds(side.host.pid()) - cpuFrom) / seconds;
    if (!from || !to) {
        cleanup();
        return std::nullopt;
    }
    figures.glassToGlass = summarize(numbers(to->value(QStringLiteral("latencies"))));
    figures.untilReceived = summarize(numbers(to->value(QStringLiteral("received"))));
    const double pageSeconds
        = (to->value(QStringLiteral("at")).toDouble() - from->value(QStringLiteral("at")).toDouble()) / 1000;
    figures.fps = (to->value(QStringLiteral("decoded")).toDouble() - from->value(QStringLiteral("decoded")).toDouble())
        / pageSeconds;
    figures.unread
        = qint64(to->value(QStringLiteral("unread")).toDouble() - from->value(QStringLiteral("unread")).toDouble());
    figures.size = QStringLiteral("%1x%2")
                       .arg(to->value(QStringLiteral("width")).toInt())
                       .arg(to->value(QStringLiteral("height")).toInt());

    // Input, into this process's window over the lower part of the screen (the stamp stays
    // visible above it). The painter keeps the picture changing meanwhile, as in use.
    side.window.show();
    side.window.activateWindow();
    waitUntil(
        [&] { return side.window.windowHandle() && side.window.windowHandle()->isExposed() && side.window.hasFocus(); },
        5000);
    measureInput(viewer.page(), side.window, side.options, figures);
    side.window.hide();
    figures.load = loadAverage();
    cleanup();
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    // The child process that paints the screen (see X11Painter.h).
    if (argc == 6 && std::strcmp(argv[1], "--paint-x11") == 0)
        return runX11Painter(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    // Before anything can start a thread; the machine's namespace kept for the session bench.
    const int machineNetwork = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const NetworkIsolation isolation = enterPrivateNetwork();
    QApplication app(argc, argv);
    const auto options = parseOptions(app);
    if (!options)
        return 2;
    LocalStack stack;
    if (!startLocalProduct("product_latency_bench", isolation, stack, QStringLiteral("latency")))
        return 1;
    if (machineNetwork < 0) {
        std::fprintf(stderr, "product_latency_bench: cannot keep the machine's network namespace for the session bench\n");
        return 1;
    }
    HostProcess host;
    const QString device = host.start() ? waitForPresentDevice(stack) : QString();
    if (device.isEmpty()) {
        std::fprintf(stderr, "product_latency_bench: the host did not go online\n%s\n", host.output().constData());
        return 1;
    }
    // Below the stamp and the top of the picture; the window manager leaves it alone.
    ReceiverWindow window(QRect(0, Height / 2, Width, Height / 2), QColor(0x30, 0x60, 0x90));

    std::printf("Product latency: %dx%d at %d fps painted on the X display; %d rounds (product, then engine), %d s "
                "windows after %d s; input %d moves and %d keys at %d/s; %d CPUs, load %s\n",
                Width, Height, Fps, options->rounds, options->seconds, options->warmup, options->moves, options->keys,
                options->rate, QThread::idealThreadCount(), qPrintable(loadAverage()));
    std::fflush(stdout);
    ProductSide side {stack, host, device, window, *options};
    std::vector<Figures> product;
    std::vector<Figures> engine;
    // A failed round is reported and left out: on a machine this busy one can fail alone.
    int failed = 0;
    for (int round = 1; round <= options->rounds; ++round) {
        const auto p = productRound(side);
        if (!host.running()) {
            std::fprintf(stderr,
                         "product_latency_bench: the host process ended during round %d; its output "
                         "ends:\n%s\n",
                         round, host.output().right(6000).constData());
            return 1;
        }
        if (p && p->hostCpu >= 0) {
            printRound("product", round, *p);
            product.push_back(*p);
        } else {
            ++failed;
        }
        if (options->engineSessions > 0) {
            if (const auto e = engineRound(*options, machineNetwork)) {
                printRound("engine", round, *e);
                engine.push_back(*e);
            } else {
                ++failed;
            }
        }
    }
    if (failed > 0)
        std::printf("\n%d rounds failed and are left out (see above)\n", failed);
    if (product.empty())
        return 1;
    printSummary(product, engine);
    host.stop();
    if (options->hostLog)
        std::printf("\nThe host's log:\n%s\n", host.output().constData());
    return 0;
}
