// Fuzzes what a viewer can send to the host's WebRTC engine (its answer and its ICE candidates)
// through the real webrtcbin, one fresh peer connection per case, shaped as a session makes it:
// screen video, microphone audio and the input data channel. A case that kills the process
// (an assertion in webrtcbin, a crash) or hangs it is kept as a finding.
//
// Build (not part of the default build):
//   cmake -S . -B build/fuzz -G Ninja -DVONO_BUILD_FUZZ=ON -DVONO_BUILD_TESTS=OFF
//   cmake --build build/fuzz --target answer_path_fuzz
// Long run, as root so that the driver gets a network namespace of its own with only `lo` (it
// refuses to run without one: the fuzzed candidates make libnice send connectivity checks):
//   build/fuzz/fuzz/answer_path/answer_path_fuzz --minutes 60 --out /tmp/answer-fuzz
// Options:
//   --raw          hand every answer and candidate straight to webrtcbin, past the engine's
//                  checks: maps which of webrtcbin's assertions a message can reach at all, and
//                  each finding records whether the engine's check refuses it
//   --seed N       first seed (each worker process takes the next)
//   --replay FILE  run one recorded case (finding-*.json) in this process and exit
// Every worker writes the case it is running to <out>/current-<pid>.json before each step; the
// supervisor keeps it, with the tail of the worker's stderr, as finding-<n>.json/.log when the
// worker dies or stops making progress.
#include "PrivateNetwork.h"
#include "SdpMutator.h"
#include "Waiting.h"

#include "Platform/WebRTC/GstHandles.h"
#include "Platform/WebRTC/GstRTCMapping.h"
#include "Platform/WebRTC/GstRTCPeerConnectionFactory.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace platform;
using namespace answer_fuzz;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    bool raw = false;
    double minutes = 1;
    std::uint64_t seed = 1;
    std::string out = "answer-fuzz";
    std::string replay;
};

// One message from the viewer: an answer or a candidate.
struct Step {
    bool isAnswer = true;
    QString text;
    int mLineIndex = 0;
    std::optional<QString> mid;
    QStringList mutations;
    QString guard; // the engine's verdict, recorded in raw mode
};

struct Case {
    std::uint64_t seed = 0;
    QString offer;
    std::vector<Step> steps;

    QJsonObject json(bool raw) const
    {
        QJsonArray list;
        for (const Step &step : steps) {
            QJsonObject object{{QStringLiteral("kind"), step.isAnswer ? QStringLiteral("answer") : QStringLiteral("candidate")},
                               {QStringLiteral("text"), step.text},
                               {QStringLiteral("mutations"), QJsonArray::fromStringList(step.mutations)}};
            if (!step.isAnswer) {
                object.insert(QStringLiteral("mLineIndex"), step.mLineIndex);
                object.insert(QStringLiteral("mid"), step.mid ? QJsonValue(*step.mid) : QJsonValue());
            }
            if (!step.guard.isEmpty()) {
                object.insert(QStringLiteral("guard"), step.guard);
            }
            list.append(object);
        }
        return {{QStringLiteral("mode"), raw ? QStringLiteral("raw") : QStringLiteral("guarded")},
                {QStringLiteral("seed"), QString::number(seed)},
                {QStringLiteral("offer"), offer},
                {QStringLiteral("steps"), list}};
    }

    static Case fromJson(const QJsonObject &object)
    {
        Case result;
        result.seed = object.value(QStringLiteral("seed")).toString().toULongLong();
        for (const QJsonValue &value : object.value(QStringLiteral("steps")).toArray()) {
            const QJsonObject step = value.toObject();
            Step parsed;
            parsed.isAnswer = step.value(QStringLiteral("kind")).toString() == QLatin1String("answer");
            parsed.text = step.value(QStringLiteral("text")).toString();
            parsed.mLineIndex = step.value(QStringLiteral("mLineIndex")).toInt();
            if (step.value(QStringLiteral("mid")).isString()) {
                parsed.mid = step.value(QStringLiteral("mid")).toString();
            }
            result.steps.push_back(parsed);
        }
        return result;
    }
};

int pick(Random &random, int below)
{
    return int(std::uniform_int_distribution<int>(0, below - 1)(random));
}

// A small black BGRA picture: enough for the video chain to carry caps to webrtcbin, so that the
// answer connects a real input stream as it does in a session.
void pushFrame(RTCVideoSource &source)
{
    static const std::vector<std::uint8_t> pixels(64 * 64 * 4, 0);
    RTCVideoFrame frame;
    frame.width = 64;
    frame.height = 64;
    frame.planes = {pixels.data(), nullptr};
    frame.strides = {64 * 4, 0};
    source.capture(frame);
}

GstElement *webrtcbinOf(GstElement *pipeline)
{
    GstElement *found = nullptr;
    GstIterator *children = gst_bin_iterate_all_by_element_factory_name(GST_BIN(pipeline), "webrtcbin");
    GValue item = G_VALUE_INIT;
    if (children && gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
        found = GST_ELEMENT(g_value_get_object(&item)); // borrowed: the pipeline holds it
    }
    g_value_unset(&item);
    if (children) {
        gst_iterator_free(children);
    }
    return found;
}

class Worker {
public:
    Worker(const Options &options, int progressFd) : m_options(options), m_progressFd(progressFd) {}

    bool start()
    {
        if (!m_library.initializeSSL()) {
            std::fprintf(stderr, "missing: %s\n", qPrintable(GstRTCLibrary::missingElements().join(u' ')));
            return false;
        }
        m_factory = m_library.makeFactory();
        return bool(m_factory);
    }

    // Runs one case; a fresh one from `seed`, or `replay` as recorded. False when the engine hung.
    bool run(std::uint64_t seed, const Case *replay)
    {
        Random random(seed);
        Case current;
        current.seed = seed;

        auto peer = m_factory->peerConnection(RTCConfiguration{}, RTCMediaConstraints{});
        auto videoSource = m_factory->videoSource(true);
        auto video = peer->addTransceiver(m_factory->videoTrack(videoSource, QStringLiteral("vono-screen")),
                                          {RTCRtpTransceiverDirection::SendOnly, {QStringLiteral("vono-stream")}});
        auto audio = peer->addTransceiver(m_factory->audioTrack(m_factory->audioSource(RTCMediaConstraints{}), QStringLiteral("vono-audio")),
                                          {RTCRtpTransceiverDirection::SendOnly, {QStringLiteral("vono-stream")}});
        auto channel = peer->dataChannel(QStringLiteral("vono-input"), RTCDataChannelConfiguration{});
        if (!video || !audio || !channel) {
            std::fprintf(stderr, "could not build the peer connection\n");
            std::exit(4);
        }
        pushFrame(*videoSource);
        const auto offer = test_wait::awaitFor(peer->offer(RTCMediaConstraints{}));
        if (!offer || !offer->hasValue()) {
            return false;
        }
        current.offer = offer->value().sdp;
        const auto applied = test_wait::awaitFor(peer->setLocalDescription(offer->value()));
        if (!applied || !applied->hasValue()) {
            return false;
        }
        GstElement *webrtcbin = webrtcbinOf(static_cast<GstRTCPeerConnection *>(peer.get())->pipeline());

        const std::vector<Step> steps = replay ? replay->steps : plan(current.offer, random);
        bool answered = false;
        for (Step step : steps) {
            if (!replay && !step.isAnswer && !answered) {
                continue; // the candidates of a case whose answers all failed would all be refused
            }
            if (m_options.raw) {
                step.guard = verdict(current.offer, step, answered);
            }
            current.steps.push_back(step);
            record(current);
            bool ok = false;
            if (!apply(*peer, webrtcbin, step, ok)) {
                return false;
            }
            answered = answered || (step.isAnswer && ok);
            if (step.isAnswer && ok) {
                pushFrame(*videoSource);
            }
            (void)::write(m_progressFd, "x", 1);
        }
        // get-stats queues behind everything sent to webrtcbin: once it replies, every step has
        // been handled.
        const auto stats = test_wait::awaitFor(peer->statistics(nullptr));
        if (!stats) {
            return false;
        }
        peer->close();
        video.reset();
        audio.reset();
        channel.reset();
        peer.reset();
        QCoreApplication::processEvents();
        return true;
    }

private:
    std::vector<Step> plan(const QString &offer, Random &random) const
    {
        std::vector<Step> steps;
        const QString valid = answerFor(offer);
        Step answer;
        if (pick(random, 100) < 85) {
            answer.text = mutateAnswer(valid, random, 1 + pick(random, 4), &answer.mutations);
        } else {
            answer.text = valid;
        }
        steps.push_back(answer);
        // When the fuzzed answer is refused, a good one follows so that the candidates reach
        // ICE; sometimes a second fuzzed answer comes after an accepted one.
        if (pick(random, 100) < 80) {
            steps.push_back(Step{true, valid, 0, std::nullopt, {QStringLiteral("valid")}, {}});
        }
        const QStringList mids{QStringLiteral("video0"), QStringLiteral("audio1"), QStringLiteral("application2")};
        const int candidates = pick(random, 7);
        for (int i = 0; i < candidates; ++i) {
            Step candidate;
            candidate.isAnswer = false;
            candidate.text = validCandidate(random);
            const int edits = pick(random, 100) < 25 ? 0 : 1 + pick(random, 2);
            for (int e = 0; e < edits; ++e) {
                candidate.text = mutateCandidate(candidate.text, random, &candidate.mutations);
            }
            const int index = pick(random, 10);
            candidate.mLineIndex = index < 7 ? index % 3 : (index == 7 ? -1 : (index == 8 ? 3 : 100000));
            const int midChoice = pick(random, 6);
            if (midChoice < 3) {
                candidate.mid = mids[midChoice];
            } else if (midChoice == 3) {
                candidate.mid = QStringLiteral("nonsense");
            }
            steps.push_back(candidate);
        }
        if (pick(random, 100) < 10) {
            Step again;
            again.text = mutateAnswer(valid, random, pick(random, 3), &again.mutations);
            again.mutations.prepend(QStringLiteral("second-answer"));
            steps.push_back(again);
        }
        return steps;
    }

    // What the engine's own checks say about a step (raw mode hands it on regardless).
    static QString verdict(const QString &offer, const Step &step, bool answered)
    {
        if (step.isAnswer) {
            const auto valid = gst_rtc::validateAnswer(offer, step.text);
            return valid ? QStringLiteral("accepts") : QStringLiteral("refuses: ") + valid.error().description;
        }
        if (!answered || gst_rtc::candidateLine(step.text).isEmpty()) {
            return QStringLiteral("refuses");
        }
        return QStringLiteral("accepts if the m-line exists");
    }

    bool apply(RTCPeerConnection &peer, GstElement *webrtcbin, const Step &step, bool &ok)
    {
        if (!m_options.raw) {
            if (step.isAnswer) {
                const auto result = test_wait::awaitFor(peer.setRemoteDescription({RTCSdpType::Answer, step.text}));
                ok = result && result->hasValue();
                return result.has_value();
            }
            const auto result = test_wait::awaitFor(peer.addIceCandidate({step.text, step.mid, step.mLineIndex}));
            ok = result && result->hasValue();
            return result.has_value();
        }
        if (!step.isAnswer) {
            g_signal_emit_by_name(webrtcbin, "add-ice-candidate", guint(step.mLineIndex), step.text.toUtf8().constData());
            ok = true;
            return true;
        }
        GstSDPMessage *message = nullptr;
        if (gst_sdp_message_new_from_text(step.text.toUtf8().constData(), &message) != GST_SDP_OK) {
            ok = false;
            return true;
        }
        gst_rtc::DescriptionPtr description(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message));
        gst_rtc::PromisePtr promise(gst_promise_new());
        g_signal_emit_by_name(webrtcbin, "set-remote-description", description.get(), promise.get());
        // webrtcbin answers on its own thread; a reply that never comes is a hang.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (gst_promise_wait(promise.get()) == GST_PROMISE_RESULT_PENDING && Clock::now() < deadline) {
        }
        const GstStructure *reply = gst_promise_get_reply(promise.get());
        ok = reply && !gst_structure_has_field(reply, "error");
        return true;
    }

    void record(const Case &current) const
    {
        QSaveFile file(QString::fromStdString(m_options.out) + QStringLiteral("/current-%1.json").arg(::getpid()));
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QJsonDocument(current.json(m_options.raw)).toJson());
            file.commit();
        }
    }

    const Options &m_options;
    int m_progressFd;
    GstRTCLibrary m_library{GstRTCOptions{true, nullptr, "audiotestsrc", nullptr}};
    std::shared_ptr<RTCPeerConnectionFactory> m_factory;
};

// A finding's log ends with where the worker died: webrtcbin's assertions name themselves, a
// crash does not.
void printStackAndDie(int signal)
{
    void *frames[64];
    const int depth = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// The child: runs cases until the deadline. Exit 0 when done, 3 when the engine hung.
[[noreturn]] void runWorker(const Options &options, std::uint64_t seed, Clock::time_point deadline, int progressFd)
{
    const std::string log = options.out + "/worker-" + std::to_string(::getpid()) + ".log";
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (logFd >= 0) {
        ::dup2(logFd, STDERR_FILENO);
        ::close(logFd);
    }
    for (const int deadly : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE}) {
        ::signal(deadly, printStackAndDie);
    }
    int argc = 1;
    char name[] = "answer_path_fuzz";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    Worker worker(options, progressFd);
    if (!worker.start()) {
        std::_Exit(4);
    }
    for (std::uint64_t n = 0; Clock::now() < deadline; ++n) {
        // The log holds only the case that is running: what a finding needs.
        (void)::ftruncate(STDERR_FILENO, 0);
        if (!worker.run(seed * 1'000'003 + n, nullptr)) {
            std::_Exit(3);
        }
    }
    std::_Exit(0);
}

std::string readTail(const std::string &path, std::size_t bytes)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const qint64 size = file.size();
    file.seek(std::max<qint64>(0, size - qint64(bytes)));
    return file.readAll().toStdString();
}

// What killed a worker, in a line: GLib's assertion message when there is one, and in raw mode
// whether the engine's own check refuses the step that was running.
std::string kindOf(const std::string &why, const std::string &tail, const std::string &casePath)
{
    std::string kind = why;
    if (const auto at = tail.rfind("ERROR:"); at != std::string::npos) {
        kind = tail.substr(at, tail.find('\n', at) - at);
    }
    QFile file(QString::fromStdString(casePath));
    if (file.open(QIODevice::ReadOnly)) {
        const QJsonArray steps = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("steps")).toArray();
        const QJsonObject last = steps.isEmpty() ? QJsonObject() : steps.last().toObject();
        kind += " at " + last.value(QStringLiteral("kind")).toString().toStdString();
        if (last.contains(QStringLiteral("guard"))) {
            kind += ", engine check " + last.value(QStringLiteral("guard")).toString().section(u':', 0, 0).toStdString();
        }
    }
    return kind;
}

int supervise(const Options &options)
{
    ::mkdir(options.out.c_str(), 0700);
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::milliseconds(qint64(options.minutes * 60'000));
    std::uint64_t executions = 0;
    int workers = 0;
    int findings = 0;
    std::map<std::string, std::pair<int, std::string>> kinds; // count and first example of each kind
    auto lastReport = started;
    for (std::uint64_t seed = options.seed; Clock::now() < deadline; ++seed) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            return 1;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            // A worker does not outlive its supervisor (stopped by hand, say).
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(pipeFds[0]);
            runWorker(options, seed, deadline, pipeFds[1]);
        }
        ::close(pipeFds[1]);
        ++workers;
        auto lastProgress = Clock::now();
        bool hung = false;
        for (;;) {
            pollfd fd{pipeFds[0], POLLIN, 0};
            ::poll(&fd, 1, 1000);
            char buffer[4096];
            const ssize_t got = (fd.revents & (POLLIN | POLLHUP)) ? ::read(pipeFds[0], buffer, sizeof buffer) : -1;
            if (got > 0) {
                executions += std::uint64_t(got);
                lastProgress = Clock::now();
            } else if (got == 0) {
                break; // the worker is gone
            }
            if (Clock::now() - lastProgress > std::chrono::seconds(120)) {
                hung = true;
                ::kill(child, SIGKILL);
            }
            if (Clock::now() - lastReport > std::chrono::seconds(60)) {
                lastReport = Clock::now();
                std::printf("%.1f min: %llu executions, %d workers, %d findings\n",
                            std::chrono::duration<double>(lastReport - started).count() / 60,
                            static_cast<unsigned long long>(executions), workers, findings);
                std::fflush(stdout);
            }
        }
        ::close(pipeFds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string current = options.out + "/current-" + std::to_string(child) + ".json";
        const std::string log = options.out + "/worker-" + std::to_string(child) + ".log";
        const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!clean) {
            ++findings;
            const std::string base = options.out + "/finding-" + std::to_string(findings);
            std::rename(current.c_str(), (base + ".json").c_str());
            const std::string tail = readTail(log, 8000);
            const std::string why = hung ? "hung (no progress for 120 s)"
                                    : WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                                          : "exit code " + std::to_string(WEXITSTATUS(status));
            QFile out(QString::fromStdString(base + ".log"));
            if (out.open(QIODevice::WriteOnly)) {
                out.write(QByteArray::fromStdString(why + "\n" + tail));
            }
            const std::string kind = kindOf(why, tail, base + ".json");
            auto &seen = kinds[kind];
            if (seen.first++ == 0) {
                seen.second = base + ".json";
            }
            std::printf("finding %d: %s (%s)\n", findings, (base + ".json").c_str(), kind.c_str());
            std::fflush(stdout);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 4) {
                return 1; // the engine cannot be built here: no point going on
            }
        }
        std::remove(current.c_str());
        std::remove(log.c_str());
    }
    const double minutes = std::chrono::duration<double>(Clock::now() - started).count() / 60;
    std::printf("done: %.1f min, %llu executions, %d workers, %d findings (%s mode)\n", minutes,
                static_cast<unsigned long long>(executions), workers, findings, options.raw ? "raw" : "guarded");
    for (const auto &[kind, seen] : kinds) {
        std::printf("  %4d x %s, first %s\n", seen.first, kind.c_str(), seen.second.c_str());
    }
    return findings == 0 ? 0 : 1;
}

int replay(const Options &options)
{
    QFile file(QString::fromStdString(options.replay));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", options.replay.c_str());
        return 2;
    }
    const Case recorded = Case::fromJson(QJsonDocument::fromJson(file.readAll()).object());
    int argc = 1;
    char name[] = "answer_path_fuzz";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    Options local = options;
    local.out = "/tmp";
    Worker worker(local, ::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!worker.start()) {
        return 4;
    }
    const bool finished = worker.run(recorded.seed, &recorded);
    std::printf("%s\n", finished ? "replayed without an abort" : "the engine hung");
    return finished ? 0 : 3;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (arg == "--raw") {
            options.raw = true;
        } else if (arg == "--minutes") {
            options.minutes = std::atof(value().c_str());
        } else if (arg == "--seed") {
            options.seed = std::strtoull(value().c_str(), nullptr, 10);
        } else if (arg == "--out") {
            options.out = value();
        } else if (arg == "--replay") {
            options.replay = value();
        } else {
            std::fprintf(stderr, "usage: %s [--raw] [--minutes M] [--seed N] [--out DIR] [--replay FILE]\n", argv[0]);
            return 2;
        }
    }
    // First, while this process has one thread: every worker inherits the namespace.
    if (enterPrivateNetwork() != NetworkIsolation::Private) {
        std::fprintf(stderr, "no private network namespace (run as root): refusing to send fuzzed candidates\n");
        return 2;
    }
    // Nothing from the workers' loopback traffic is worth a SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    return options.replay.empty() ? supervise(options) : replay(options);
}
