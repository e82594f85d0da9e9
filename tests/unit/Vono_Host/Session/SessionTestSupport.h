/*
 * Builds one session coordinator over in-memory fakes and lets a test play the viewer against it.
 * SessionFixture owns the fakes and the two shared services, and make() builds the coordinator
 * once, wiring in a scripted token provider and recording each client address and each state
 * change. Tests drive the viewer's side by delivering frames on the latest socket and messages on
 * the first data channel, and advance() lets virtual time pass. They read back what the host did
 * by parsing the socket's and the channel's sent frames and by filtering the log on the
 * coordinator's category. RunningFixture plays the whole handshake in a fixed order.
 */
#pragma once

// A session coordinator over fakes and virtual time: two displays, a relay that answers ICE
// requests from a script, a token provider that can be made to wait or fail, and helpers that
// play the viewer on the signalling socket and the control channel.

#include "Platform/Clipboard/FakeClipboard.h"
#include "Platform/Clock/FakeClock.h"
#include "Platform/Crypto/FakeRandomSource.h"
#include "Platform/Defaults/FakeDefaults.h"
#include "Platform/Display/FakeDisplayLayout.h"
#include "Platform/Display/FakeFocusedWindow.h"
#include "Platform/Display/FakeInputPoster.h"
#include "Platform/Display/FakePermissionProbe.h"
#include "Platform/Display/FakeScreenCapture.h"
#include "Platform/Keychain/FakeKeychain.h"
#include "Platform/Log/CapturingLog.h"
#include "Platform/Core/Completion.h"
#include "Platform/Net/FakeNetSession.h"
#include "Platform/Net/FakeWebSocketTask.h"
#include "Platform/WebRTC/FakeRTCDataChannel.h"
#include "Platform/WebRTC/FakeRTCMedia.h"
#include "Platform/WebRTC/FakeRTCPeerConnection.h"
#include "Platform/WebRTC/FakeRTCPeerConnectionFactory.h"
#include "Vono_Host/App/Constants.h"
#include "Vono_Host/Core/HostError.h"
#include "Vono_Host/Input/InputInjectionService.h"
#include "Vono_Host/Capture/ScreenCaptureService.h"
#include "Vono_Host/Session/SessionCoordinator.h"
#include "tests/support/Await.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <deque>
#include <variant>

namespace session_test {

using namespace std::chrono_literals;
using State = vono::SessionCoordinator::State;

// Compact JSON text, in the same shape as a frame on the signalling socket.
inline QString json(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Text that is not JSON, or not a JSON object, yields an empty object, so such a frame appears in
// signalsSent() as {} rather than being skipped.
inline QJsonObject parse(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// Width and height are taken from the bounds at scale 1.0; for example, Right's {1920, 0, 1280,
// 1024} gives 1280 by 1024.
inline platform::DisplayInfo display(quint32 id, QString name, QRectF bounds, bool primary)
{
    return {id, std::move(name), qint64(bounds.width()), qint64(bounds.height()), 1.0, bounds, primary};
}

// Left is the primary display at the origin; Right sits directly to its right, starting at x=1920.
inline const platform::DisplayInfo Left = display(11, QStringLiteral("DP-1"), {0, 0, 1920, 1080}, true);
inline const platform::DisplayInfo Right = display(22, QStringLiteral("HDMI-1"), {1920, 0, 1280, 1024}, false);

// A single H.264 video section whose profile-level-id=42e01f is what the signalling tests expect
// the host to rewrite or report on.
inline const QString OfferSdp = QStringLiteral(
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video0\r\n"
    "a=sendonly\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n");

// The members are declared in dependency order: the fakes come first, because the services and the
// coordinator built in the constructor and in make() hold references to them.
struct SessionFixture {
    // Platform fakes.
    platform::FakeClock clock;
    platform::CapturingLog log;
    platform::FakeDefaults defaults;
    platform::FakeKeychain keychain;
    platform::FakeRandomSource random;
    platform::FakeNetSession net;
    platform::FakeRTCLibrary webrtc;
    platform::FakeClipboard clipboard;
    platform::FakePermissionProbe permissions;
    platform::FakeDisplayLayout layout;
    platform::FakeScreenCapture screenCapture;
    platform::FakeInputPoster poster;
    platform::FakeFocusedWindow focusedWindow;

    // The shared services.
    std::unique_ptr<vono::ScreenCaptureService> capture;
    std::unique_ptr<vono::InputInjectionService> input;

    // Tokens handed out in order; a text is a token, an Error is thrown. When the script is
    // empty the provider hands out "token-1", or with holdTokens waits until release().
    std::deque<std::variant<QString, platform::Error>> tokens;
    bool holdTokens = false;
    // Completions for token requests held by holdTokens; release() answers them oldest first, and
    // the destructor answers any left.
    std::deque<std::shared_ptr<platform::completion::Completion<QString>>> waitingTokens;
    // Counts every call to provideToken, including those that throw or wait.
    int tokenRequests = 0;

    // ICE replies in order: (status, body). Empty: 200 with one TURN server.
    std::deque<std::pair<int, QByteArray>> iceReplies;

    // One entry per onClientInfo callback, in order, including nullopt.
    std::vector<std::optional<QString>> clientInfo;
    // A snapshot of state() taken on each stateChanged signal.
    std::vector<State> states;

    std::unique_ptr<vono::SessionCoordinator> coordinator;
    // The ICE handler matches on the path alone, so this host only has to form a valid URL.
    QUrl origin = QUrl(QStringLiteral("https://relay.example.test"));

    SessionFixture()
    {
        layout.setDisplays({Left, Right});
        capture = std::make_unique<vono::ScreenCaptureService>(layout, screenCapture, defaults, clock, log,
                                                               vono::Constants::appIdentifier());
        input = std::make_unique<vono::InputInjectionService>(poster, layout, focusedWindow);
        // Any path other than /v1/ice gets 404. Scripted replies are used up front first; once the
        // script is empty, every request gets the default 200 reply.
        net.setHandler([this](const platform::HttpRequest &request) -> std::optional<platform::FakeNetSession::Result> {
            if (!request.url.path().endsWith(QStringLiteral("/v1/ice"))) {
                return platform::HttpResponse{404, {}, {}};
            }
            if (iceReplies.empty()) {
                return platform::HttpResponse{
                    200, {}, R"({"iceServers":[{"urls":["turn:turn.example.test:3478"],"username":"u","credential":"c"}],"ttl":600})"};
            }
            auto [status, body] = iceReplies.front();
            iceReplies.pop_front();
            return platform::HttpResponse{status, {}, body};
        });
    }

    // The steps run in this order so that nothing is left suspended. Pending captures are
    // completed first so teardown does not wait on them. Teardown is then awaited. Held token
    // requests are answered with "late" so their coroutines can finish. The last flush runs
    // whatever those completions resumed.
    ~SessionFixture()
    {
        screenCapture.setCompletesLater(false);
        screenCapture.completeAll();
        if (coordinator) {
            vono_test::await(coordinator->teardown(State::ended()));
            coordinator.reset();
        }
        for (auto &waiting : waitingTokens) {
            waiting->complete(QStringLiteral("late"), platform::completion::Resume::Now);
        }
        platform::FakeClock::flush();
    }

    // The coordinator is built on the first call only, and later calls return the same one.
    // Calling start() twice, with different ids, therefore reuses one coordinator and one set of
    // callbacks.
    vono::SessionCoordinator &make()
    {
        if (!coordinator) {
            coordinator = std::make_unique<vono::SessionCoordinator>(
                vono::SessionCoordinator::Dependencies{*capture, *input, webrtc, net, defaults, keychain, clock,
                                                       random, log, clipboard, permissions},
                origin, [this]() { return provideToken(); },
                vono::SessionCoordinator::Identity{vono::Constants::appIdentifier(), vono::Constants::publicStunUrl()});
            // These callbacks are attached only when the coordinator is made, so clientInfo and
            // states cover its whole life.
            coordinator->setOnClientInfo([this](const std::optional<QString> &address) { clientInfo.push_back(address); });
            QObject::connect(coordinator.get(), &vono::SessionCoordinator::stateChanged,
                             [this] { states.push_back(coordinator->state()); });
        }
        return *coordinator;
    }

    // Takes the next scripted entry if there is one. A text entry is returned as the token, and an
    // Error entry is thrown as HostError, which reaches the coordinator where it awaits the token.
    // With an empty script, the provider returns "token-1" at once, or with holdTokens suspends
    // until release() or the destructor completes it.
    QCoro::Task<QString> provideToken()
    {
        ++tokenRequests;
        if (!tokens.empty()) {
            auto next = tokens.front();
            tokens.pop_front();
            if (const auto *error = std::get_if<platform::Error>(&next)) {
                throw vono::HostError(*error);
            }
            co_return std::get<QString>(next);
        }
        if (!holdTokens) {
            co_return QStringLiteral("token-1");
        }
        auto waiting = std::make_shared<platform::completion::Completion<QString>>();
        waitingTokens.push_back(waiting);
        co_return co_await waiting->wait();
    }

    // Must only be called while a request is waiting. Resume::Now runs the suspended provider, and
    // whatever awaits it, before this returns.
    void release(const QString &token)
    {
        auto waiting = waitingTokens.front();
        waitingTokens.pop_front();
        waiting->complete(token, platform::completion::Resume::Now);
    }

    // Starts a session and waits for start to finish.
    void start(const QString &sessionId = QStringLiteral("session-1"))
    {
        // Drives start() to completion under the fake clock before returning.
        vono_test::await(make().start(sessionId));
    }

    // --- what the session made
    platform::FakeRTCPeerConnectionFactory &factory() const { return *webrtc.factories().back(); }
    platform::FakeRTCPeerConnection &peer() const { return *factory().peerConnections().back(); }
    // The video transceiver is taken to be the first one on the connection, and the control
    // channel the first data channel created.
    platform::FakeRTCRtpTransceiver &videoTransceiver() const { return *peer().fakeTransceivers().front(); }
    platform::FakeRTCRtpSender &videoSender() const { return *videoTransceiver().fakeSender(); }
    platform::FakeRTCDataChannel &channel() const { return *peer().createdDataChannels().front(); }
    platform::FakeWebSocketTask &socket() const { return *net.webSockets().back(); }

    // --- the viewer's side
    void signal(const QJsonObject &message) { socket().deliverText(json(message)); }
    // The default roles include "client", which is what starts the 600 ms offer timer; pass a list
    // without it to show that the host does not offer.
    void ready(QJsonArray roles = {QStringLiteral("host"), QStringLiteral("client")})
    {
        signal({{"type", "system"}, {"event", "ready"}, {"roles", roles}});
    }
    // The default answer is a minimal SDP; the fake connection accepts it unless a failure has
    // been queued.
    void answer(const QString &sdp = QStringLiteral("v=0\r\nanswer\r\n")) { signal({{"type", "answer"}, {"sdp", sdp}}); }
    void openChannel() { channel().fireState(platform::RTCDataChannelState::Open); }
    void control(const QJsonObject &message)
    {
        // The false flag sends the JSON as a text message, not a binary one.
        channel().fireMessage(platform::RTCDataBuffer{QJsonDocument(message).toJson(QJsonDocument::Compact), false});
    }
    void ice(platform::RTCIceConnectionState state) { peer().fireIceConnectionState(state); }

    // Lets virtual time pass, running everything that was due.
    void advance(std::chrono::milliseconds span)
    {
        // The clock is moved first, then flushed, so timers due within the span fire and any tasks
        // they resume run before this returns.
        clock.advance(span);
        platform::FakeClock::flush();
    }

    // Completes the capture starts and stops that wait, oldest first, with whatever they lead
    // to, until none is left.
    void completeCapture()
    {
        // Each pass flushes first so that starts and stops queued by the last completion are in
        // place, then completes the oldest. The loop ends when completeNext() reports that none
        // was left.
        do {
            platform::FakeClock::flush();
        } while (screenCapture.completeNext());
    }
    // No stream of the host grabs the screen.
    bool nothingCaptures() const
    {
        const auto &streams = screenCapture.liveStreams();
        // This is also true when no stream exists at all.
        return std::none_of(streams.begin(), streams.end(), [](const auto *stream) { return stream->isRunning(); });
    }

    // --- what the host sent
    QList<QJsonObject> signalsSent() const
    {
        QList<QJsonObject> messages;
        for (const QString &text : socket().sentTexts()) {
            messages << parse(text);
        }
        return messages;
    }
    QList<QJsonObject> signalsOfType(const QString &type) const
    {
        QList<QJsonObject> matching;
        for (const QJsonObject &message : signalsSent()) {
            if (message.value(QStringLiteral("type")).toString() == type) {
                matching << message;
            }
        }
        return matching;
    }
    // Static, so a test can read a channel other than the current one.
    static QList<QJsonObject> controlSentOn(const platform::FakeRTCDataChannel &channel)
    {
        QList<QJsonObject> messages;
        for (const auto &buffer : channel.sent()) {
            messages << QJsonDocument::fromJson(buffer.data).object();
        }
        return messages;
    }
    QList<QJsonObject> controlSent() const { return controlSentOn(channel()); }
    static QStringList eventsSentOn(const platform::FakeRTCDataChannel &channel)
    {
        QStringList events;
        for (const QJsonObject &message : controlSentOn(channel)) {
            events << message.value(QStringLiteral("event")).toString();
        }
        return events;
    }
    QStringList eventsSent() const { return eventsSentOn(channel()); }
    QList<QJsonObject> eventsNamed(const QString &event) const
    {
        QList<QJsonObject> matching;
        for (const QJsonObject &message : controlSent()) {
            if (message.value(QStringLiteral("event")).toString() == event) {
                matching << message;
            }
        }
        return matching;
    }
    // Only lines in the coordinator's log category are returned, in the order they were logged.
    QStringList lines() const
    {
        return log.messages(platform::CapturingLog::Kind::Unified,
                            QString::fromLatin1(vono::SessionCoordinator::LogCategory));
    }
};

// A session connected to a viewer: offer sent, answer applied, ICE connected.
struct RunningFixture : SessionFixture {
    // `clipboardBefore` is what the host's clipboard holds when the session connects.
    explicit RunningFixture(std::optional<QString> clipboardBefore = std::nullopt)
    {
        if (clipboardBefore) {
            clipboard.putText(*clipboardBefore);
        }
        start();
        peer().setOfferSdp(OfferSdp);
        ready();
        advance(600ms);
        answer();
        // The extra millisecond lets the answer be applied before ICE reports that it is
        // connected.
        advance(1ms);
        ice(platform::RTCIceConnectionState::Connected);
    }
    // The number of ICE restarts the fake connection has recorded.
    int restarts() const { return peer().restartIceCount(); }
    int offers() const { return int(signalsOfType(QStringLiteral("offer")).size()); }
};

} // namespace session_test
