/*
 * Runs one host session end to end and lets a test drive and watch it from the viewer's side. The
 * constructor wires the platform services, capture, input and GStreamer engine to the fake relay,
 * and `prepare` must succeed before `startViewer`, `startSession` and the waits that follow, since
 * it builds the coordinator they all use. Viewer reports arrive through the relay's signal into
 * `m_reports`, which `reports`, `hostSystemMessages`, `sample` and `diagnostics` read. Commands go
 * back as "viewer_command" frames over the same signalling socket. Every wait polls a condition
 * through `waitUntil` with a deadline.
 */
#include "SessionRig.h"

#include "Waiting.h"

#include "Vono_Host/App/Constants.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QUrlQuery>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace platform;
using vono::SessionCoordinator;

namespace {

// What the relay accepts; the same for every call, as a signed-in account's token would be.
QCoro::Task<QString> fixedToken()
{
    // The coordinator gets `&fixedToken` as its token source, so every request carries the one
    // token the constructor told the relay to accept.
    co_return SessionRig::Token;
}

// Left monitor, right monitor, and the patch on each: far apart in every channel, so that
// encoding and scaling cannot turn one into another.
const QColor LeftColour(200, 40, 40);
const QColor RightColour(40, 60, 210);
const QColor PatchColour(40, 190, 70);

// Runs `task` to its end on the event loop, or gives up at the deadline.
bool finish(QCoro::Task<> task, int timeoutMs)
{
    // Shared with the coroutine, so the flag stays valid even when `finish` times out and returns
    // while `task` is still running.
    auto done = std::make_shared<bool>(false);
    // The lambda captures nothing and takes its inputs as parameters, so they live in the
    // coroutine frame and not in a closure that ends with this statement.
    auto runner = [](QCoro::Task<> inner, std::shared_ptr<bool> flag) -> QCoro::Task<> {
        co_await std::move(inner);
        *flag = true;
    };
    // Called without awaiting it: only the flag shows when the inner task has finished.
    runner(std::move(task), done);
    // False at the deadline; the task may then still be running.
    return SessionRig::waitUntil([&] { return *done; }, timeoutMs);
}

} // namespace

// The initialiser list reads `m_desktop`, `m_clock`, `m_log` and `m_engineLogger`, so it depends
// on those members being declared before the ones that use them.
SessionRig::SessionRig(RemoteViewer::Browser browser)
    : m_defaults(SettingsDefaults::standardPath(vono::Constants::appIdentifier())),
      m_desktop(createDisplayServices()),
      m_capture(*m_desktop.layout, *m_desktop.capture, m_defaults, m_clock, m_log, vono::Constants::appIdentifier()),
      m_input(*m_desktop.input, *m_desktop.layout, *m_desktop.focusedWindow),
      // Loopback only (the test's namespace holds nothing else); never the real microphone.
      m_library(GstRTCOptions{true, &m_engineLogger, "audiotestsrc", nullptr}), m_browser(browser),
      m_viewer(RemoteViewer::make(browser))
{
    // An ICE server on loopback where nothing listens: the coordinator would otherwise fall
    // back to a public STUN server.
    m_relay.setIceServers(QJsonArray{QJsonObject{{QStringLiteral("urls"), QStringLiteral("stun:127.0.0.1:3478")}}});
    m_relay.acceptToken(Token);
    // All viewer reports enter here. The lambda holds `this`, which stays valid because the rig
    // cannot be copied and the relay is one of its members.
    QObject::connect(&m_relay, &FakeRelay::signalFrameReceived,
                     [this](const QString &sessionId, const QString &fromRole, const QString &text) {
                         viewerFrame(sessionId, fromRole, text);
                     });
}

// The browser stops first. A session is torn down only when `prepare` got as far as building the
// coordinator, because `endSession` dereferences it; that teardown can take up to WaitMs.
SessionRig::~SessionRig()
{
    m_viewer->stop();
    if (m_coordinator) {
        endSession();
        m_coordinator.reset();
    }
    m_relay.stop();
}

// Each early return leaves `m_coordinator` null. The checks run in this order: browser, GStreamer,
// exactly two monitors, windows exposed, relay listening.
QString SessionRig::prepare(bool ticking)
{
    if (const QString missing = RemoteViewer::unavailable(m_browser); !missing.isEmpty())
        return missing;
    if (!m_library.initializeSSL() || !m_library.makeFactory())
        return QStringLiteral("GStreamer elements missing: ") + GstRTCLibrary::missingElements().join(u' ');
    const auto listed = m_desktop.layout->displays();
    if (!listed || listed->size() != 2)
        return QStringLiteral("needs a desktop with two monitors");
    m_displays = *listed;
    // Sorted by left edge, so `front()` is the left monitor, which `colourOf` and `patchOf` rely
    // on. Receivers are pushed in the same order, so `receiver()` can index them by display
    // position.
    std::sort(m_displays.begin(), m_displays.end(),
              [](const DisplayInfo &a, const DisplayInfo &b) { return a.bounds.x() < b.bounds.x(); });
    for (const DisplayInfo &display : m_displays) {
        const QRect geometry = display.bounds.toRect();
        const QRectF patch = patchOf(display.id);
        // Converts the fractional patch to window pixels: on a 1920×1080 monitor, (0.25, 0.25,
        // 0.25, 0.25) becomes (480, 270, 480, 270).
        const QRect local(int(patch.x() * geometry.width()), int(patch.y() * geometry.height()),
                          int(patch.width() * geometry.width()), int(patch.height() * geometry.height()));
        auto window = std::make_unique<ReceiverWindow>(geometry, colourOf(display.id), local, PatchColour);
        window->setTicking(ticking);
        window->show();
        m_receivers.push_back(std::move(window));
    }
    // Waits until every window has a native handle and is exposed, so the desktop shows the known
    // colours before any capture begins.
    const bool exposed = waitUntil([&] {
        return std::all_of(m_receivers.begin(), m_receivers.end(), [](const auto &window) {
            return window->windowHandle() && window->windowHandle()->isExposed();
        });
    });
    if (!exposed)
        return QStringLiteral("the receiver windows were not shown");
    if (!m_relay.start())
        return QStringLiteral("the relay could not listen on 127.0.0.1");
    // Built last, once the relay listens, because it needs `m_relay.origin()` and borrows most of
    // the rig's members by reference.
    m_coordinator = std::make_unique<SessionCoordinator>(
        SessionCoordinator::Dependencies{m_capture, m_input, m_library, m_net, m_defaults, m_keychain, m_clock,
                                         m_random, m_log, m_clipboard, *m_desktop.permissions},
        m_relay.origin(), &fixedToken,
        SessionCoordinator::Identity{vono::Constants::appIdentifier(), vono::Constants::publicStunUrl()});
    return {};
}

void SessionRig::setTickInterval(int intervalMs)
{
    for (const auto &window : m_receivers)
        window->setTicking(true, intervalMs);
}

QString SessionRig::startViewer()
{
    QUrl page = QUrl::fromLocalFile(QStringLiteral(VONO_SESSION_VIEWER_PAGE));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("port"), QString::number(m_relay.port()));
    query.addQueryItem(QStringLiteral("session"), SessionId);
    query.addQueryItem(QStringLiteral("token"), Token);
    // Its reports and commands over the signalling socket: what the test sees and does.
    query.addQueryItem(QStringLiteral("probe"), QStringLiteral("1"));
    page.setQuery(query);
    if (!m_viewer->start(page))
        return RemoteViewer::name(m_browser) + QStringLiteral(" did not start");
    const auto joined = [&] { return m_relay.isSignalConnected(SessionId, QStringLiteral("client")); };
    // Stops waiting early if the browser exits; `joined()` is then checked again, and the message
    // says which of the two ended the wait.
    if (!waitUntil([&] { return joined() || !m_viewer->running(); }, test_wait::StartUpMs) || !joined()) {
        return QStringLiteral("the viewer did not join the session's signalling (%1)")
            .arg(m_viewer->running() ? QStringLiteral("the browser runs") : QStringLiteral("the browser exited"));
    }
    return {};
}

void SessionRig::startSession()
{
    // Runs on by itself; the caller waits for what it brings about.
    m_coordinator->start(SessionId);
}

QString SessionRig::waitForRunningSession()
{
    // All three must hold together: the coordinator is connected, the viewer reported an open
    // channel, and at least one decoded frame.
    const bool running = waitUntil([&] {
        return m_coordinator->state() == SessionCoordinator::State::connected() && !reports(QStringLiteral("channel_open")).empty() &&
               !reports(QStringLiteral("frame")).empty();
    });
    if (running)
        return {};
    const auto errors = reports(QStringLiteral("error"));
    // On failure, reports the state kind as a number, its message, and the first error the viewer
    // reported, if any.
    return QStringLiteral("the session did not come up (state %1 %2)%3")
        .arg(int(m_coordinator->state().kind))
        .arg(m_coordinator->state().message,
             errors.empty() ? QString() : QStringLiteral("; viewer: ") + json(errors.front()));
}

void SessionRig::endSession()
{
    // Waits up to WaitMs for the teardown to reach the ended state; a timeout is not reported.
    finish(m_coordinator->teardown(SessionCoordinator::State::ended()), WaitMs);
}

const DisplayInfo &SessionRig::display(quint32 id) const
{
    const auto found = std::find_if(m_displays.begin(), m_displays.end(),
                                    [id](const DisplayInfo &d) { return d.id == id; });
    // Checked only in debug builds; `id` must belong to one of `m_displays`.
    Q_ASSERT(found != m_displays.end());
    return *found;
}

ReceiverWindow &SessionRig::receiver(quint32 displayId)
{
    // `display` returns a reference into `m_displays`, so the pointer difference is that display's
    // index. `at()` checks the index against the receivers.
    const auto index = std::size_t(&display(displayId) - m_displays.data());
    return *m_receivers.at(index);
}

QColor SessionRig::colourOf(quint32 displayId) const
{
    // Compared by address, so any display other than the leftmost gets RightColour.
    return &display(displayId) == &m_displays.front() ? LeftColour : RightColour;
}

QColor SessionRig::patchColour()
{
    return PatchColour;
}

QRectF SessionRig::patchOf(quint32 displayId) const
{
    // In different places on the two monitors, so that a picture shows which one it is and
    // where its content sits.
    return &display(displayId) == &m_displays.front() ? QRectF(0.25, 0.25, 0.25, 0.25)
                                                      : QRectF(0.5, 0.5, 0.25, 0.25);
}

QPoint SessionRig::pointOn(quint32 displayId, QPointF fraction) const
{
    const QRectF bounds = display(displayId).bounds;
    // Turns a fraction into root-window coordinates: a right monitor at x 1920 and 1920 wide maps
    // fraction 0.5 to x 2880.
    return QPoint(int(std::floor(bounds.x() + fraction.x() * bounds.width())),
                  int(std::floor(bounds.y() + fraction.y() * bounds.height())));
}

std::vector<QJsonObject> SessionRig::reports(const QString &event) const
{
    std::vector<QJsonObject> found;
    // Keeps arrival order.
    std::copy_if(m_reports.begin(), m_reports.end(), std::back_inserter(found),
                 [&](const QJsonObject &r) { return r.value(QStringLiteral("event")).toString() == event; });
    return found;
}

std::vector<QJsonObject> SessionRig::hostSystemMessages(const QString &event) const
{
    std::vector<QJsonObject> found;
    // A "channel" report carries what the viewer received on the control channel, under "message".
    for (const QJsonObject &report : reports(QStringLiteral("channel"))) {
        const QJsonObject message = report.value(QStringLiteral("message")).toObject();
        if (message.value(QStringLiteral("type")).toString() == QLatin1String("system") &&
            message.value(QStringLiteral("event")).toString() == event)
            found.push_back(message);
    }
    return found;
}

bool SessionRig::command(const QJsonObject &command)
{
    QJsonObject framed = command;
    // `insert` replaces any "type" the caller set.
    framed.insert(QStringLiteral("type"), QStringLiteral("viewer_command"));
    return m_relay.sendSignal(SessionId, QStringLiteral("client"), json(framed));
}

bool SessionRig::sendControl(const QJsonObject &message)
{
    return command({{QStringLiteral("send"), message}});
}

bool SessionRig::sendSignalFromViewer(const QJsonObject &message)
{
    return command({{QStringLiteral("signal"), message}});
}

std::optional<SessionRig::Sample> SessionRig::sample(const QList<QRectF> &regions)
{
    // A fresh id per request, so the answer can be matched even when older sample reports are
    // still stored.
    const int id = m_nextSampleId++;
    QJsonArray list;
    for (const QRectF &r : regions) {
        list.append(QJsonObject{{QStringLiteral("x"), r.x()}, {QStringLiteral("y"), r.y()},
                                {QStringLiteral("w"), r.width()}, {QStringLiteral("h"), r.height()}});
    }
    if (!command({{QStringLiteral("sample"), QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("regions"), list}}}}))
        return std::nullopt;
    std::optional<QJsonObject> answer;
    // The result is ignored; `answer` being set is what tells success. The newest reports are
    // searched first.
    waitUntil([&] {
        for (auto it = m_reports.rbegin(); it != m_reports.rend(); ++it) {
            if (it->value(QStringLiteral("event")).toString() == QLatin1String("sample") &&
                it->value(QStringLiteral("id")).toInt() == id) {
                answer = *it;
                return true;
            }
        }
        return false;
    });
    if (!answer)
        return std::nullopt;
    // Colours come back in the order of `regions`, each as an [r, g, b] array.
    Sample sample{answer->value(QStringLiteral("width")).toInt(), answer->value(QStringLiteral("height")).toInt(), {}};
    for (const QJsonValue &colour : answer->value(QStringLiteral("colours")).toArray()) {
        const QJsonArray rgb = colour.toArray();
        sample.colours.emplace_back(rgb.at(0).toInt(), rgb.at(1).toInt(), rgb.at(2).toInt());
    }
    return sample;
}

bool SessionRig::pointerArrives(quint32 displayId, QPointF fraction)
{
    ReceiverWindow &window = receiver(displayId);
    const QPoint target = pointOn(displayId, fraction);
    // The timer lives on the stack, so the nudging stops when this method returns.
    QTimer nudge;
    bool alternate = false;
    // A move to where the pointer already is makes no event, so it goes back and forth by a pixel.
    const auto move = [&] {
        // Every other move shifts the pointer one pixel right: 1/1920 of a 1920-wide monitor.
        const double dx = alternate ? 1.0 / display(displayId).bounds.width() : 0.0;
        alternate = !alternate;
        sendControl({{QStringLiteral("type"), QStringLiteral("mouse-move")},
                     {QStringLiteral("x"), fraction.x() + dx},
                     {QStringLiteral("y"), fraction.y()}});
    };
    QObject::connect(&nudge, &QTimer::timeout, move);
    move();
    nudge.start(100);
    return waitUntil([&] { return window.sawPointer(QEvent::MouseMove, target, 1); });
}

QString SessionRig::diagnostics() const
{
    QStringList lines;
    QString previous;
    int repeats = 0;
    // Capture logs a line per frame: runs of the same kind are folded into one.
    for (const CapturingLog::Record &record : m_log.records()) {
        // Two records are the same kind when their category matches and the first 24 characters of
        // their messages match.
        const QString kind = record.category + record.message.left(24);
        if (kind == previous) {
            ++repeats;
            continue;
        }
        if (repeats)
            lines << QStringLiteral("  (%1 more like the line above)").arg(repeats);
        repeats = 0;
        previous = kind;
        lines << record.category + QStringLiteral(": ") + record.message;
    }
    QStringList reported;
    // Samples are asked for over and over while waiting for a picture: the last few tell.
    const auto samples = std::count_if(m_reports.begin(), m_reports.end(), [](const QJsonObject &r) {
        return r.value(QStringLiteral("event")).toString() == QLatin1String("sample");
    });
    qsizetype sampleIndex = 0;
    for (const QJsonObject &report : m_reports) {
        // Keeps the last four sample reports: with 10 samples, indices 7 through 10 pass
        // `sampleIndex < 7`. Every other report is kept, cut to 300 characters.
        if (report.value(QStringLiteral("event")).toString() == QLatin1String("sample") && ++sampleIndex < samples - 3)
            continue;
        reported << json(report).left(300);
    }
    return QStringLiteral("--- host log\n") + lines.join(u'\n') + QStringLiteral("\n--- viewer reports\n") +
           reported.join(u'\n') + QStringLiteral("\n--- browser output\n") + m_viewer->output().right(8'000);
}

QString SessionRig::hostLog() const
{
    QStringList lines;
    for (const CapturingLog::Record &record : m_log.records())
        lines << record.subsystem + u' ' + record.category + u' ' + record.message;
    return lines.join(u'\n');
}

bool SessionRig::waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    return test_wait::waitUntil(done, timeoutMs);
}

QString SessionRig::json(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void SessionRig::viewerFrame(const QString &sessionId, const QString &fromRole, const QString &text)
{
    // Only frames the viewer ("client") sent in this session are kept.
    if (sessionId != SessionId || fromRole != QLatin1String("client"))
        return;
    // Text that is not a JSON object yields an empty object, which has no "type" and is dropped.
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    if (message.value(QStringLiteral("type")).toString() == QLatin1String("viewer_report"))
        m_reports.push_back(message);
}
