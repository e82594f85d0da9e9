/*
 * Builds a fixture, run once per browser, in which the test plays the host. SetUp makes a peer
 * connection from the GStreamer library, sends its ICE candidates out through the fake relay and
 * routes the viewer's relay messages into fromViewer. A test first adds its transceivers and
 * channels with addVideo and the peer's own calls, then calls negotiate. negotiate opens the
 * viewer page, sends the offer, starts a FramePump on the source addVideo made, and waits for the
 * answer and for ICE to connect. The answer is applied by a coroutine that records the outcome in
 * answerResult, and the viewer's reports collect in reports for decodedVideo, viewerState and
 * report to search.
 */
#pragma once

// The GStreamer engine against headless browsers as the viewer (Chromium, and Firefox, which
// answers VP8 here), signalling through the local fake relay, on loopback. The test plays the
// host's part directly: the fixture and its helpers, shared by the test files of this folder.
#include "RemoteViewer.h"
#include "RtpSniffer.h"
#include "PrivateNetwork.h"
#include "TrickledCandidates.h"
#include "UdpOutage.h"
#include "FakeRelay.h"
#include "Teardown.h"
#include "Waiting.h"

#include "Platform/Log/CapturingLog.h"
#include "Platform/WebRTC/GstRTCPeerConnectionFactory.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTimer>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <vector>

namespace viewer_loopback {

using namespace platform;
using test_wait::awaitFor;
using test_wait::waitUntil;


// Fixed session and token: the relay filter in SetUp and the viewer page's query both use them, so
// messages for any other session are ignored.
const QString Session = QStringLiteral("session-1");
const QString Token = QStringLiteral("token-1");

// The first ufrag in the SDP, or empty if there is none. 12 is the length of the "a=ice-ufrag:"
// prefix, and the value is cut at the first CR or LF, so either line ending works.
inline QString ufragOf(const QString &sdp)
{
    const qsizetype at = sdp.indexOf(QStringLiteral("a=ice-ufrag:"));
    return at < 0 ? QString() : sdp.mid(at + 12).section(QLatin1Char('\r'), 0, 0).section(QLatin1Char('\n'), 0, 0);
}

// The lines of the section with `mid` that start with `prefix`.
inline QStringList sectionLines(const QString &sdp, const QString &mid, const QString &prefix)
{
    QStringList found;
    // Splitting on "m=" gives each media section, plus the session part, as its own chunk. A chunk
    // matches only if it holds "a=mid:" plus exactly `mid` followed by CRLF, so a mid of "video0"
    // does not match "video01". Lines are split on CRLF only.
    for (const QString &section : sdp.split(QStringLiteral("m="))) {
        if (!section.contains(QStringLiteral("a=mid:") + mid + QStringLiteral("\r\n"))) {
            continue;
        }
        for (const QString &line : section.split(QStringLiteral("\r\n"))) {
            if (line.startsWith(prefix)) {
                found.append(line);
            }
        }
    }
    return found;
}

// Compact JSON text, the form every signal sent through the relay takes.
inline QString json(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Paints a moving bar into a BGRA or NV12 picture, so the encoder has something to do every frame.
class FramePump {
public:
    // Starts pushing at once: a frame every 33 ms, about 30 a second, for as long as the pump
    // lives, because destroying it destroys its timer. At 4 bytes a pixel the buffer holds a BGRA
    // frame, and also an NV12 frame, which needs 1.5 bytes a pixel.
    FramePump(std::shared_ptr<RTCVideoSource> source, RTCPixelFormat format, int width, int height)
        : m_source(std::move(source)), m_format(format), m_width(width), m_height(height),
          m_pixels(std::size_t(width) * height * 4)
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { pushOne(); });
        m_timer.start(33);
    }

private:
    void pushOne()
    {
        // The bar moves 8 pixels a frame and wraps. At 640 wide, frame 85 puts it at 680 % 640 =
        // 40. Near the right edge the bar is cut off by the width rather than wrapped.
        const int bar = (m_count * 8) % m_width;
        RTCVideoFrame frame;
        frame.format = m_format;
        frame.width = m_width;
        frame.height = m_height;
        // Timestamps come from the frame count, 33 ms apart, not from a clock.
        frame.timestampNs = std::int64_t(m_count) * 33'000'000;
        if (m_format == RTCPixelFormat::BGRA) {
            for (int y = 0; y < m_height; ++y) {
                for (int x = 0; x < m_width; ++x) {
                    std::uint8_t *pixel = &m_pixels[(std::size_t(y) * m_width + x) * 4];
                    const bool inBar = x >= bar && x < bar + 32;
                    pixel[0] = inBar ? 255 : std::uint8_t(x);
                    pixel[1] = std::uint8_t(y + m_count);
                    pixel[2] = inBar ? 0 : 128;
                    pixel[3] = 255;
                }
            }
            frame.planes = {m_pixels.data(), nullptr};
            frame.strides = {m_width * 4, 0};
        } else {
            // Luma with the bar, then a flat chroma plane half the height.
            for (int y = 0; y < m_height; ++y) {
                for (int x = 0; x < m_width; ++x) {
                    // Outside the bar, luma stays within 16..215 (16 plus a value below 200).
                    // Inside the bar it is 235.
                    m_pixels[std::size_t(y) * m_width + x] = (x >= bar && x < bar + 32) ? 235 : std::uint8_t(16 + (x + y) % 200);
                }
            }
            // The chroma plane starts right after the width*height luma bytes and fills
            // width*height/2 bytes. 128 in every byte adds no colour. With a stride equal to the
            // width, each chroma row holds width/2 interleaved pairs.
            std::fill_n(m_pixels.begin() + std::ptrdiff_t(m_width) * m_height, std::size_t(m_width) * m_height / 2, 128);
            frame.planes = {m_pixels.data(), m_pixels.data() + std::ptrdiff_t(m_width) * m_height};
            frame.strides = {m_width, m_width};
        }
        // Every frame is painted into the same m_pixels buffer the previous frame used.
        m_source->capture(frame);
        ++m_count;
    }

    std::shared_ptr<RTCVideoSource> m_source;
    RTCPixelFormat m_format;
    int m_width;
    int m_height;
    std::vector<std::uint8_t> m_pixels;
    int m_count = 0;
    QTimer m_timer;
};

using Browser = RemoteViewer::Browser;

class ViewerLoopback : public ::testing::TestWithParam<Browser> {
protected:
    void SetUp() override
    {
        // An empty string means the browser can run. Otherwise it names what is missing: the test
        // fails where the viewer is required here, and is skipped elsewhere.
        if (const QString missing = RemoteViewer::unavailable(GetParam()); !missing.isEmpty()) {
            if (RemoteViewer::requiredHere()) {
                FAIL() << missing.toStdString();
            }
            GTEST_SKIP() << missing.toStdString();
        }
        if (!loopbackNamespaceIsolated()) {
            std::fprintf(stderr, "note: running in the machine's own network namespace\n");
        }
        // If SSL setup fails, the message lists the GStreamer elements the library could not find.
        ASSERT_TRUE(library.initializeSSL()) << "missing: " << GstRTCLibrary::missingElements().join(u' ').toStdString();
        ASSERT_TRUE(relay.start());
        factory = library.makeFactory();
        ASSERT_TRUE(factory);
        peer = factory->peerConnection(RTCConfiguration{}, RTCMediaConstraints{});
        ASSERT_TRUE(peer);

        // Each local candidate is forwarded to the viewer as an "ice" message. UDP candidates also
        // record their port, the sixth field, in hostUdpPorts.
        QObject::connect(peer.get(), &RTCPeerConnection::iceCandidateGenerated, [this](const RTCIceCandidate &c) {
        // "candidate:1 1 UDP <priority> <address> <port> typ host"
        const QStringList fields = c.sdp.split(u' ', Qt::SkipEmptyParts);
        if (fields.size() > 5 && fields[2].compare(QLatin1String("UDP"), Qt::CaseInsensitive) == 0) {
            hostUdpPorts.insert(quint16(fields[5].toUInt()));
        }
            relay.sendSignal(Session, QStringLiteral("client"),
                             json({{QStringLiteral("type"), QStringLiteral("ice")},
                                   {QStringLiteral("candidate"), c.sdp},
                                   {QStringLiteral("sdpMid"), c.sdpMid.value_or(QString())},
                                   {QStringLiteral("sdpMLineIndex"), c.sdpMLineIndex}}));
        });
        // Only the viewer's messages for this session reach fromViewer; anything else the relay
        // receives is dropped here.
        QObject::connect(&relay, &FakeRelay::signalFrameReceived,
                         [this](const QString &session, const QString &role, const QString &text) {
                             if (session == Session && role == QLatin1String("client")) {
                                 fromViewer(QJsonDocument::fromJson(text.toUtf8()).object());
                             }
                         });
    }

    void TearDown() override
    {
        // Frames stop first, so no capture reaches the source while the peer closes.
        pump.reset();
        if (peer) {
            peer->close();
        }
        viewer->stop();
        // Only a failing test prints the captured engine log and at most the last 20,000
        // characters of the browser's output.
        if (HasFailure()) {
            std::fprintf(stderr, "--- engine log\n%s\n--- browser output\n%s\n",
                         log.messages(CapturingLog::Kind::Unified).join(u'\n').toUtf8().constData(),
                         viewer->output().right(20'000).toUtf8().constData());
        }
    }

    // Messages of any other type are ignored. Reports are kept in arrival order, which report and
    // viewerState rely on.
    void fromViewer(const QJsonObject &message)
    {
        const QString type = message.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("answer")) {
            // applyAnswer is a coroutine and is not awaited here: negotiate learns the outcome by
            // waiting for answerResult to fill.
            applyAnswer(message.value(QStringLiteral("sdp")).toString());
        } else if (type == QLatin1String("ice")) {
            candidates.received(*peer, message);
        } else if (type == QLatin1String("viewer_report")) {
            reports.push_back(message);
        }
    }

    // Sends the offer to the viewer, starts the frames and waits until ICE has connected.
    void negotiate(RTCPixelFormat format, int width, int height, const QString &viewerCodec = {})
    {
        // These ASSERTs only return from this helper, so each caller checks HasFatalFailure
        // afterwards. The offer goes out only once the relay shows the viewer's signalling
        // connection.
        ASSERT_TRUE(viewer->start(viewerPage(viewerCodec)));
        ASSERT_TRUE(waitUntil([&] { return relay.isSignalConnected(Session, QStringLiteral("client")); }));
        const auto offer = awaitFor(peer->offer(RTCMediaConstraints{}));
        ASSERT_TRUE(offer && offer->hasValue());
        const auto local = awaitFor(peer->setLocalDescription(offer->value()));
        ASSERT_TRUE(local && local->hasValue());
        ASSERT_TRUE(relay.sendSignal(Session, QStringLiteral("client"),
                                     json({{QStringLiteral("type"), QStringLiteral("offer")},
                                           {QStringLiteral("sdp"), offer->value().sdp}})));
        // Frames begin once the offer is out, and they come from the source addVideo made, so
        // addVideo must be called first.
        pump = std::make_unique<FramePump>(source, format, width, height);
        // answerResult becomes "ok", or the error description from setRemoteDescription.
        ASSERT_TRUE(waitUntil([&] { return !answerResult.isEmpty(); }));
        ASSERT_EQ(answerResult, QStringLiteral("ok"));
        ASSERT_TRUE(waitUntil([&] {
            return peer->iceConnectionState() == RTCIceConnectionState::Connected ||
                   peer->iceConnectionState() == RTCIceConnectionState::Completed;
        }));
    }

    // What the viewer reported about the video it decoded.
    QJsonObject decodedVideo()
    {
        // Takes the first "video" or "error" report. If neither arrives before waitUntil gives up,
        // the result is an empty object, whose fields read as 0 or empty.
        EXPECT_TRUE(waitUntil([&] { return report(QStringLiteral("video")) || report(QStringLiteral("error")); }));
        if (const QJsonObject *error = report(QStringLiteral("error"))) {
            ADD_FAILURE() << json(*error).toStdString();
        }
        const QJsonObject *video = report(QStringLiteral("video"));
        return video ? *video : QJsonObject();
    }

    // The viewer's last periodic state report.
    QJsonObject viewerState() const
    {
        // Searches from the newest report, so the latest state wins.
        for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
            if (it->value(QStringLiteral("event")).toString() == QLatin1String("state")) {
                return *it;
            }
        }
        return {};
    }

    std::shared_ptr<RTCRtpTransceiver> addVideo()
    {
        // Replaces source, which negotiate then hands to the FramePump. The track goes out
        // send-only in stream "vono-stream".
        source = factory->videoSource(true);
        return peer->addTransceiver(factory->videoTrack(source, QStringLiteral("vono-screen")),
                                    RTCRtpTransceiverInit{RTCRtpTransceiverDirection::SendOnly,
                                                          {QStringLiteral("vono-stream")}});
    }

    QCoro::Task<> applyAnswer(QString sdp)
    {
        // Named, not a braced temporary inside the co_await: GCC 12 destroys such a temporary
        // while the callee's parameter still refers to it.
        const RTCSessionDescription answer{RTCSdpType::Answer, sdp};
        const auto applied = co_await peer->setRemoteDescription(answer);
        // The outcome is recorded, and candidates are told the answer was applied, whether it
        // succeeded or failed.
        answerResult = applied ? QStringLiteral("ok") : applied.error().description;
        candidates.answerApplied(*peer);
    }

    QUrl viewerPage(const QString &codec) const
    {
        // The page is a local file named at build time. The relay's port, the session and the
        // token tell it where to connect; the codec and then pageOptions follow.
        QUrl page = QUrl::fromLocalFile(QStringLiteral(VONO_VIEWER_PAGE));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("port"), QString::number(relay.port()));
        query.addQueryItem(QStringLiteral("session"), Session);
        query.addQueryItem(QStringLiteral("token"), Token);
        if (!codec.isEmpty()) {
            query.addQueryItem(QStringLiteral("codec"), codec);
        }
        for (const auto &[key, value] : pageOptions.queryItems()) {
            query.addQueryItem(key, value);
        }
        page.setQuery(query);
        return page;
    }

    const QJsonObject *report(const QString &event) const
    {
        // Returns the first report of that event as a pointer into reports, so it is valid only
        // until reports grows.
        for (const QJsonObject &r : reports) {
            if (r.value(QStringLiteral("event")).toString() == event) {
                return &r;
            }
        }
        return nullptr;
    }

    // log is declared before logger, and logger before library, which takes its address; members
    // are built in this order, so each exists before the next one uses it.
    CapturingLog log;
    Logger logger{log, QStringLiteral("test"), QStringLiteral("webrtc-engine")};
    // Never the real microphone: a generated tone.
    GstRTCLibrary library{GstRTCOptions{true, &logger, "audiotestsrc"}};
    FakeRelay relay;
    // The browser comes from GetParam while the fixture is built, before SetUp runs.
    std::unique_ptr<RemoteViewer> viewer = RemoteViewer::make(GetParam());
    std::shared_ptr<RTCPeerConnectionFactory> factory;
    std::shared_ptr<RTCPeerConnection> peer;
    std::shared_ptr<RTCVideoSource> source;
    std::unique_ptr<FramePump> pump;
    TrickledCandidates candidates;
    std::vector<QJsonObject> reports;
    QString answerResult;
    QSet<quint16> hostUdpPorts; // of the host's own candidates
    QUrlQuery pageOptions;      // more for the viewer page's query

    // Whether packets can be dropped and read off lo: only in a namespace of the test's own.
    bool canShapeTraffic()
    {
        // Needs both an isolated network namespace and the nft tool. Where the viewer is required,
        // lacking either one also fails the test; the caller gets false either way.
        const bool can = loopbackNamespaceIsolated() && !QStandardPaths::findExecutable(QStringLiteral("nft")).isEmpty();
        if (!can && RemoteViewer::requiredHere()) {
            ADD_FAILURE() << "needs a private network namespace (root) and nft";
        }
        return can;
    }

    // The codec the browser answers first: Firefox has no H.264 here (that needs a plugin it
    // would download).
    QString answeredCodec() const
    {
        return GetParam() == Browser::Firefox ? QStringLiteral("VP8") : QStringLiteral("H264");
    }
};

} // namespace viewer_loopback
