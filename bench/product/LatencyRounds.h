#pragma once

// What the product latency bench measures in a round, on either side (the product, or the engine
// benches it runs for comparison), and how it prints them; see ProductLatency.cpp.
#include "Summary.h"

#include <QString>

#include <map>
#include <optional>
#include <vector>

// The picture painted on the X display, on both sides.
constexpr int Width = 1920;
constexpr int Height = 1080;
constexpr int Fps = 30;
constexpr int ScrollRows = 4;

// The command line (ProductLatency.cpp lists what each means).
struct Options {
    int rounds = 3;
    int seconds = 15;
    int warmup = 3;
    int moves = 300;
    int keys = 200;
    int rate = 50;
    int engineSessions = 3;
    bool hostLog = false;
};

// The steps of a session's set-up that both sides report, in order.
constexpr const char *SetupSteps[] = {"offerReceived", "answerSent", "iceConnected", "connected", "firstFrame"};
// Only the product's page reports when the video track arrived and when the first frame's last
// packet did.
constexpr const char *ProductSteps[] = {"track", "firstFrameReceived"};

struct Figures {
    std::optional<double> firstFrameMs; // Connect click (product) or offer (engine) to first frame
    std::optional<double> offerSentMs; // product: Connect click to the host's offer at the relay
    // Set-up steps in ms after the offer: offerReceived, answerSent, iceConnected, connected,
    // firstFrame (the viewer's clock; the engine's median over its sessions).
    std::map<QString, double> sinceOffer;
    QString candidates; // product: the kinds of local candidates the page gathered
    // The host's session start (product: its ICE server request; engine: the coordinator's start())
    // to the first frame.
    std::optional<double> hostStartToFirstFrameMs;
    QString setup; // product: what passed the relay from the click to the offer
    Summary glassToGlass;
    Summary untilReceived;
    double fps = 0; // decoded: the page's totalVideoFrames, the engine's framesDecoded
    double hostCpu = -1; // share of one core, the host process (product) or the bench (engine)
    qint64 unread = 0;
    QString size;
    Summary moves;
    int movesLost = 0;
    Summary keys;
    int keysLost = 0;
    QString load;
};

// The engine's round: webrtc_bench --capture x11 with the same picture (first frame, set-up steps,
// glass-to-glass), then, with moves asked for, the session bench (session start, mouse moves) on a
// desktop of its own started in the network namespace `machineNetwork` (an fd of it). What they
// print is read into the figures; none when a bench failed, after saying why.
std::optional<Figures> engineRound(const Options &options, int machineNetwork);

// One line (or a few) per round, then the median over the rounds side by side.
void printRound(const char *side, int round, const Figures &f);
void printSummary(const std::vector<Figures> &product, const std::vector<Figures> &engine);
