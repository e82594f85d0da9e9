// The GStreamer engine against headless browsers as the viewer (Chromium, and Firefox, which
// answers VP8 here), signalling through the local fake relay, on loopback. The test plays the
// host's part directly.
#include "RemoteViewer.h"
#include "RtpSniffer.h"
#include "PrivateNetwork.h"
#include "TrickledCandidates.h"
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


using namespace platform;
using test_wait::awaitFor;
using test_wait::waitUntil;

namespace {

const QString Session = QStringLiteral("session-1");
const QString Token = QStringLiteral("token-1");

QString ufragOf(const QString &sdp)
{
    const qsizetype at = sdp.indexOf(QStringLiteral("a=ice-ufrag:"));
    return at < 0 ? QString() : sdp.mid(at + 12).section(QLatin1Char('\r'), 0, 0).section(QLatin1Char('\n'), 0, 0);
}

// Runs nft with `arguments` in this process's network namespace.
bool nft(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("nft"), arguments);
    return process.waitForFinished(10'000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Drops the UDP datagrams `rule` matches (nft words before its verdict) while it lives; TCP
// (signalling) goes on. Without a rule: every UDP datagram, an outage of media and ICE.
class UdpDrop {
public:
    explicit UdpDrop(QStringList rule = {QStringLiteral("meta"), QStringLiteral("l4proto"), QStringLiteral("udp")})
    {
        m_active = nft({QStringLiteral("add"), QStringLiteral("table"), QStringLiteral("inet"), Table}) &&
                   nft({QStringLiteral("add"), QStringLiteral("chain"), QStringLiteral("inet"), Table, QStringLiteral("out"),
                        QStringLiteral("{ type filter hook output priority 0 ; }")}) &&
                   nft(QStringList{QStringLiteral("add"), QStringLiteral("rule"), QStringLiteral("inet"), Table,
                                   QStringLiteral("out")} +
                       rule + QStringList{QStringLiteral("drop")});
    }
    ~UdpDrop() { end(); }
    bool isActive() const { return m_active; }
    void end()
    {
        nft({QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"), Table});
        m_active = false;
    }

private:
    inline static const QString Table = QStringLiteral("vono_drop");
    bool m_active = false;
};

// The lines of the section with `mid` that start with `prefix`.
QStringList sectionLines(const QString &sdp, const QString &mid, const QString &prefix)
{
    QStringList found;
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

QString json(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Paints a moving bar into a BGRA or NV12 picture, so the encoder has something to do every frame.
class FramePump {
public:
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
        const int bar = (m_count * 8) % m_width;
        RTCVideoFrame frame;
        frame.format = m_format;
        frame.width = m_width;
        frame.height = m_height;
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
                    m_pixels[std::size_t(y) * m_width + x] = (x >= bar && x < bar + 32) ? 235 : std::uint8_t(16 + (x + y) % 200);
                }
            }
            std::fill_n(m_pixels.begin() + std::ptrdiff_t(m_width) * m_height, std::size_t(m_width) * m_height / 2, 128);
            frame.planes = {m_pixels.data(), m_pixels.data() + std::ptrdiff_t(m_width) * m_height};
            frame.strides = {m_width, m_width};
        }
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
        if (const QString missing = RemoteViewer::unavailable(GetParam()); !missing.isEmpty()) {
            if (RemoteViewer::requiredHere()) {
                FAIL() << missing.toStdString();
            }
            GTEST_SKIP() << missing.toStdString();
        }
        if (!loopbackNamespaceIsolated()) {
            std::fprintf(stderr, "note: running in the machine's own network namespace\n");
        }
        ASSERT_TRUE(library.initializeSSL()) << "missing: " << GstRTCLibrary::missingElements().join(u' ').toStdString();
        ASSERT_TRUE(relay.start());
        factory = library.makeFactory();
        ASSERT_TRUE(factory);
        peer = factory->peerConnection(RTCConfiguration{}, RTCMediaConstraints{});
        ASSERT_TRUE(peer);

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
        QObject::connect(&relay, &FakeRelay::signalFrameReceived,
                         [this](const QString &session, const QString &role, const QString &text) {
                             if (session == Session && role == QLatin1String("client")) {
                                 fromViewer(QJsonDocument::fromJson(text.toUtf8()).object());
                             }
                         });
    }

    void TearDown() override
    {
        pump.reset();
        if (peer) {
            peer->close();
        }
        viewer->stop();
        if (HasFailure()) {
            std::fprintf(stderr, "--- engine log\n%s\n--- browser output\n%s\n",
                         log.messages(CapturingLog::Kind::Unified).join(u'\n').toUtf8().constData(),
                         viewer->output().right(20'000).toUtf8().constData());
        }
    }

    void fromViewer(const QJsonObject &message)
    {
        const QString type = message.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("answer")) {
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
        ASSERT_TRUE(viewer->start(viewerPage(viewerCodec)));
        ASSERT_TRUE(waitUntil([&] { return relay.isSignalConnected(Session, QStringLiteral("client")); }));
        const auto offer = awaitFor(peer->offer(RTCMediaConstraints{}));
        ASSERT_TRUE(offer && offer->hasValue());
        const auto local = awaitFor(peer->setLocalDescription(offer->value()));
        ASSERT_TRUE(local && local->hasValue());
        ASSERT_TRUE(relay.sendSignal(Session, QStringLiteral("client"),
                                     json({{QStringLiteral("type"), QStringLiteral("offer")},
                                           {QStringLiteral("sdp"), offer->value().sdp}})));
        pump = std::make_unique<FramePump>(source, format, width, height);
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
        for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
            if (it->value(QStringLiteral("event")).toString() == QLatin1String("state")) {
                return *it;
            }
        }
        return {};
    }

    std::shared_ptr<RTCRtpTransceiver> addVideo()
    {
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
        answerResult = applied ? QStringLiteral("ok") : applied.error().description;
        candidates.answerApplied(*peer);
    }

    QUrl viewerPage(const QString &codec) const
    {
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
        for (const QJsonObject &r : reports) {
            if (r.value(QStringLiteral("event")).toString() == event) {
                return &r;
            }
        }
        return nullptr;
    }

    CapturingLog log;
    Logger logger{log, QStringLiteral("test"), QStringLiteral("webrtc-engine")};
    // Never the real microphone: a generated tone.
    GstRTCLibrary library{GstRTCOptions{true, &logger, "audiotestsrc"}};
    FakeRelay relay;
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

} // namespace

TEST_P(ViewerLoopback, ViewerDecodesVideoAtTheSentSizeAndTextFlowsBothWays)
{
    auto transceiver = addVideo();
    ASSERT_TRUE(transceiver);
    auto channel = peer->dataChannel(QStringLiteral("vono-input"), RTCDataChannelConfiguration{});
    ASSERT_TRUE(channel);
    std::vector<RTCDataBuffer> received;
    QObject::connect(channel.get(), &RTCDataChannel::messageReceived,
                     [&](const RTCDataBuffer &buffer) { received.push_back(buffer); });
    const auto receivedText = [&](const QByteArray &text) {
        return std::any_of(received.begin(), received.end(),
                           [&](const RTCDataBuffer &b) { return !b.isBinary && b.data == text; });
    };

    negotiate(RTCPixelFormat::BGRA, 640, 360);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return channel->readyState() == RTCDataChannelState::Open; }));
    EXPECT_TRUE(channel->sendData({QByteArrayLiteral("hello from host"), false}));
    EXPECT_TRUE(waitUntil([&] { return receivedText("hello from viewer") && receivedText("echo:hello from host"); }));

    const QJsonObject video = decodedVideo();
    EXPECT_EQ(video.value(QStringLiteral("width")).toInt(), 640);
    EXPECT_EQ(video.value(QStringLiteral("height")).toInt(), 360);
    EXPECT_EQ(video.value(QStringLiteral("codec")).toString(), QStringLiteral("video/") + answeredCodec());
    EXPECT_EQ(transceiver->currentDirection(), RTCRtpTransceiverDirection::SendOnly);

    // Retransmission is what kept the picture alive under loss: it must be negotiated.
    const QList<RTCRtpCodecParameters> codecs = transceiver->sender()->parameters().codecs;
    EXPECT_TRUE(std::any_of(codecs.begin(), codecs.end(), [](const RTCRtpCodecParameters &c) {
        return c.name.compare(QLatin1String("rtx"), Qt::CaseInsensitive) == 0;
    }));

    // webrtcbin's counters and the chain's own, in W3C names, with the links the session's log
    // follows. The viewer's receiver reports and the frame rate take a second or two to appear.
    RTCStatisticsReport report;
    const auto entry = [&](const QString &type) -> const RTCStatistics * {
        const auto found = std::find_if(report.statistics.begin(), report.statistics.end(),
                                        [&](const RTCStatistics &s) { return s.type == type; });
        return found == report.statistics.end() ? nullptr : &*found;
    };
    const auto linked = [&](const RTCStatistics *from, const char *key) {
        return from ? report.find(from->values.value(QString::fromLatin1(key)).toString()) : nullptr;
    };
    const auto pairOf = [&](const RTCStatistics *stream) {
        return linked(linked(stream, "transportId"), "selectedCandidatePairId");
    };
    ASSERT_TRUE(waitUntil([&] {
        const auto statistics = awaitFor(peer->statistics(transceiver->sender()));
        if (!statistics || !statistics->hasValue()) {
            return false;
        }
        report = statistics->value();
        const RTCStatistics *outbound = entry(QStringLiteral("outbound-rtp"));
        const RTCStatistics *pair = pairOf(outbound);
        return outbound && outbound->values.contains(QStringLiteral("framesPerSecond")) && pair &&
               pair->values.contains(QStringLiteral("currentRoundTripTime")) && entry(QStringLiteral("remote-inbound-rtp"));
    }));
    const RTCStatistics *outbound = entry(QStringLiteral("outbound-rtp"));
    ASSERT_TRUE(outbound);
    const QVariantMap &values = outbound->values;
    EXPECT_EQ(values.value(QStringLiteral("kind")).toString(), QStringLiteral("video"));
    EXPECT_GT(values.value(QStringLiteral("bytesSent")).toLongLong(), 0);
    EXPECT_GT(values.value(QStringLiteral("packetsSent")).toLongLong(), 0);
    const RTCStatistics *codec = linked(outbound, "codecId");
    ASSERT_TRUE(codec);
    EXPECT_EQ(codec->values.value(QStringLiteral("mimeType")).toString(), QStringLiteral("video/") + answeredCodec());

    const qulonglong framesEncoded = values.value(QStringLiteral("framesEncoded")).toULongLong();
    EXPECT_GT(framesEncoded, 0u);
    EXPECT_GE(values.value(QStringLiteral("keyFramesEncoded")).toULongLong(), 1u);
    EXPECT_LE(values.value(QStringLiteral("keyFramesEncoded")).toULongLong(), framesEncoded);
    EXPECT_GT(values.value(QStringLiteral("framesSent")).toULongLong(), 0u);
    EXPECT_LE(values.value(QStringLiteral("framesSent")).toULongLong(), framesEncoded);
    EXPECT_EQ(values.value(QStringLiteral("frameWidth")).toInt(), 640);
    EXPECT_EQ(values.value(QStringLiteral("frameHeight")).toInt(), 360);
    EXPECT_GT(values.value(QStringLiteral("framesPerSecond")).toDouble(), 0.0);
    EXPECT_GT(values.value(QStringLiteral("totalEncodeTime")).toDouble(), 0.0);
    EXPECT_GT(values.value(QStringLiteral("targetBitrate")).toDouble(), 0.0);
    EXPECT_EQ(values.value(QStringLiteral("encoderImplementation")).toString(),
              GetParam() == Browser::Firefox ? QStringLiteral("vp8enc") : QStringLiteral("x264enc"));
    const QString limitation = values.value(QStringLiteral("qualityLimitationReason")).toString();
    EXPECT_TRUE(limitation == QLatin1String("none") || limitation == QLatin1String("bandwidth")) << limitation.toStdString();
    EXPECT_TRUE(values.contains(QStringLiteral("retransmittedBytesSent")));

    const RTCStatistics *pair = pairOf(outbound);
    ASSERT_TRUE(pair);
    EXPECT_GT(pair->values.value(QStringLiteral("currentRoundTripTime")).toDouble(), 0.0);
    EXPECT_EQ(pair->values.value(QStringLiteral("availableOutgoingBitrate")).toDouble(),
              values.value(QStringLiteral("targetBitrate")).toDouble());
    const RTCStatistics *remote = entry(QStringLiteral("remote-inbound-rtp"));
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->values.value(QStringLiteral("ssrc")), values.value(QStringLiteral("ssrc")));
    EXPECT_TRUE(remote->values.contains(QStringLiteral("jitter")));
    EXPECT_GE(remote->values.value(QStringLiteral("jitter")).toDouble(), 0.0);
    // The sender's entries only: nothing about streams the viewer sends.
    EXPECT_FALSE(entry(QStringLiteral("inbound-rtp")));
}

TEST_P(ViewerLoopback, Nv12FramesArriveScaledByTheSourceFormatAndTheSenderEncoding)
{
    auto transceiver = addVideo();
    ASSERT_TRUE(transceiver);
    // 640x360 fitted into 480x480 is 480x270; the sender scales that down by 1.5: 320x180.
    source->adaptOutputFormat(480, 480, 30);
    RTCRtpParameters parameters = transceiver->sender()->parameters();
    ASSERT_EQ(parameters.encodings.size(), 1);
    parameters.encodings[0].scaleResolutionDownBy = 1.5;
    parameters.encodings[0].maxBitrateBps = 500'000;
    ASSERT_TRUE(transceiver->sender()->setParameters(parameters).hasValue());

    negotiate(RTCPixelFormat::NV12, 640, 360);
    ASSERT_FALSE(HasFatalFailure());
    const QJsonObject video = decodedVideo();
    EXPECT_EQ(video.value(QStringLiteral("width")).toInt(), 320);
    EXPECT_EQ(video.value(QStringLiteral("height")).toInt(), 180);
}

TEST_P(ViewerLoopback, TheMicrophoneTrackArrivesBesideTheScreen)
{
    auto video = addVideo();
    ASSERT_TRUE(video);
    auto audio = peer->addTransceiver(factory->audioTrack(factory->audioSource(RTCMediaConstraints{}), QStringLiteral("vono-audio")),
                                      RTCRtpTransceiverInit{RTCRtpTransceiverDirection::SendOnly, {QStringLiteral("vono-stream")}});
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->mediaType(), RTCRtpMediaType::Audio);
    negotiate(RTCPixelFormat::BGRA, 320, 180);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(decodedVideo().value(QStringLiteral("width")).toInt(), 320);
    EXPECT_TRUE(waitUntil([&] { return viewerState().value(QStringLiteral("audioPackets")).toInt() > 20; }))
        << json(viewerState()).toStdString();
    const auto codecs = audio->sender()->parameters().codecs;
    ASSERT_FALSE(codecs.isEmpty());
    EXPECT_EQ(codecs.first().name.toLower(), QStringLiteral("opus"));
    // The screen's statistics describe a video stream beside the microphone's.
    std::optional<QString> screenKind;
    EXPECT_TRUE(waitUntil([&] {
        const auto statistics = awaitFor(peer->statistics(video->sender()));
        if (!statistics || !statistics->hasValue()) {
            return false;
        }
        for (const RTCStatistics &entry : statistics->value().statistics) {
            if (entry.type == QLatin1String("outbound-rtp")) {
                screenKind = entry.values.value(QStringLiteral("kind")).toString();
            }
        }
        return screenKind.has_value();
    }));
    EXPECT_EQ(screenKind.value_or(QString()).toStdString(), "video");
    EXPECT_EQ(audio->currentDirection(), RTCRtpTransceiverDirection::SendOnly);

    // Both tracks in the one stream the transceivers named, under their own ids.
    const auto trackReport = [&](const QString &kind) {
        const auto found = std::find_if(reports.begin(), reports.end(), [&](const QJsonObject &r) {
            return r.value(QStringLiteral("event")).toString() == QLatin1String("track") &&
                   r.value(QStringLiteral("kind")).toString() == kind;
        });
        return found == reports.end() ? QJsonObject() : *found;
    };
    ASSERT_TRUE(waitUntil([&] {
        return !trackReport(QStringLiteral("video")).isEmpty() && !trackReport(QStringLiteral("audio")).isEmpty();
    }));
    for (const auto &[kind, trackId] : {std::pair{"video", "vono-screen"}, std::pair{"audio", "vono-audio"}}) {
        const QJsonObject track = trackReport(QString::fromLatin1(kind));
        // Firefox names received tracks itself, as receivers may; Chromium takes the offer's ids.
        if (GetParam() == Browser::Chromium) {
            EXPECT_EQ(track.value(QStringLiteral("trackId")).toString().toStdString(), trackId);
        }
        EXPECT_EQ(track.value(QStringLiteral("streamIds")).toVariant().toStringList().join(u',').toStdString(), "vono-stream")
            << json(track).toStdString();
    }
}

TEST_P(ViewerLoopback, EveryOfferNamesTheSsrcsAndMidsThatGoOnTheWire)
{
    // A viewer that routes RTP by the SSRCs the offer names (or by the MID extension) must find
    // every packet in them, retransmissions included, from the first offer on.
    if (!canShapeTraffic()) {
        GTEST_SKIP() << "needs a private network namespace (root) and nft";
    }
    RtpSniffer sniffer;
    ASSERT_TRUE(sniffer.start());
    ASSERT_TRUE(addVideo());
    ASSERT_TRUE(peer->addTransceiver(factory->audioTrack(factory->audioSource(RTCMediaConstraints{}), QStringLiteral("vono-audio")),
                                     RTCRtpTransceiverInit{RTCRtpTransceiverDirection::SendOnly, {QStringLiteral("vono-stream")}}));
    negotiate(RTCPixelFormat::BGRA, 320, 180);
    ASSERT_FALSE(HasFatalFailure());
    decodedVideo();
    for (const quint16 port : hostUdpPorts) {
        sniffer.watchSourcePort(port);
    }

    const QString offer = peer->localDescription()->sdp;
    const QString video = QStringLiteral("video0");
    const QString audio = QStringLiteral("audio1");
    const QStringList fid = sectionLines(offer, video, QStringLiteral("a=ssrc-group:FID "));
    ASSERT_EQ(fid.size(), 1) << offer.toStdString();
    const QStringList videoSsrcs = fid.first().mid(17).split(u' ');
    ASSERT_EQ(videoSsrcs.size(), 2);
    const QStringList audioSsrcLines = sectionLines(offer, audio, QStringLiteral("a=ssrc:"));
    ASSERT_FALSE(audioSsrcLines.isEmpty()) << offer.toStdString();
    const QString audioSsrc = audioSsrcLines.first().mid(7).section(u' ', 0, 0);
    for (const auto &[mid, ssrc] : {std::pair{video, videoSsrcs[0]}, std::pair{video, videoSsrcs[1]}, std::pair{audio, audioSsrc}}) {
        EXPECT_EQ(sectionLines(offer, mid, QStringLiteral("a=ssrc:") + ssrc + QStringLiteral(" cname:")).size(), 1);
    }
    int midId = 0;
    for (const QString &mid : {video, audio}) {
        const QStringList extmap = sectionLines(offer, mid, QStringLiteral("a=extmap:"));
        const auto found = std::find_if(extmap.begin(), extmap.end(), [](const QString &line) {
            return line.endsWith(QLatin1String(" urn:ietf:params:rtp-hdrext:sdes:mid"));
        });
        ASSERT_NE(found, extmap.end()) << mid.toStdString();
        midId = found->mid(9).section(u' ', 0, 0).toInt();
    }

    // Retransmissions go out only for lost packets: one in ten of the host's is dropped until
    // the retransmission stream has been seen.
    {
        UdpDrop loss({QStringLiteral("udp"), QStringLiteral("sport"), QString::number(*hostUdpPorts.begin()),
                      QStringLiteral("numgen"), QStringLiteral("random"), QStringLiteral("mod"), QStringLiteral("10"),
                      QStringLiteral("=="), QStringLiteral("0")});
        ASSERT_TRUE(loss.isActive());
        EXPECT_TRUE(waitUntil([&] {
            const auto &streams = sniffer.streams();
            return streams.count(videoSsrcs[1].toUInt()) && streams.count(audioSsrc.toUInt()) &&
                   streams.count(videoSsrcs[0].toUInt());
        })) << sniffer.streams().size() << " streams seen";
    }
    for (const auto &[ssrc, stream] : sniffer.streams()) {
        const QString text = QString::number(ssrc);
        const QString mid = text == audioSsrc ? audio : video;
        EXPECT_TRUE(videoSsrcs.contains(text) || text == audioSsrc)
            << "unannounced SSRC " << ssrc << " with payload type " << *stream.payloadTypes.begin();
        EXPECT_EQ(stream.extensions.value(midId).toStdString(), mid.toStdString()) << "SSRC " << ssrc;
    }

    // An ICE restart offers the same: SSRCs, codecs, no parameter twice.
    peer->restartIce();
    const auto restart = awaitFor(peer->offer(RTCMediaConstraints{}));
    ASSERT_TRUE(restart && restart->hasValue());
    const QString again = restart->value().sdp;
    EXPECT_EQ(sectionLines(again, video, QStringLiteral("a=ssrc-group:")), fid);
    EXPECT_EQ(sectionLines(again, audio, QStringLiteral("a=ssrc:")), audioSsrcLines);
    for (const QString &mid : {video, audio}) {
        for (const QString &prefix : {QStringLiteral("m="), QStringLiteral("a=rtpmap:"), QStringLiteral("a=fmtp:")}) {
            const QStringList first = sectionLines(offer, mid, prefix);
            const QStringList later = sectionLines(again, mid, prefix);
            EXPECT_EQ(later.size(), first.size()) << prefix.toStdString() << " " << again.toStdString();
            for (qsizetype i = 0; prefix != QLatin1String("m=") && i < std::min(first.size(), later.size()); ++i) {
                EXPECT_EQ(later[i].toStdString(), first[i].toStdString());
            }
        }
    }
    for (const QString &fmtp : sectionLines(again, video, QStringLiteral("a=fmtp:"))) {
        EXPECT_LE(fmtp.count(QStringLiteral("level-asymmetry-allowed")), 1) << fmtp.toStdString();
    }
}

TEST_P(ViewerLoopback, AViewerThatDeclinesTheMicrophoneGetsTheScreenAndText)
{
    auto video = addVideo();
    ASSERT_TRUE(video);
    auto audio = peer->addTransceiver(factory->audioTrack(factory->audioSource(RTCMediaConstraints{}), QStringLiteral("vono-audio")),
                                      RTCRtpTransceiverInit{RTCRtpTransceiverDirection::SendOnly, {QStringLiteral("vono-stream")}});
    ASSERT_TRUE(audio);
    auto channel = peer->dataChannel(QStringLiteral("vono-input"), RTCDataChannelConfiguration{});
    ASSERT_TRUE(channel);
    pageOptions.addQueryItem(QStringLiteral("declineAudio"), QStringLiteral("1"));
    negotiate(RTCPixelFormat::BGRA, 320, 180);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(decodedVideo().value(QStringLiteral("width")).toInt(), 320);
    EXPECT_TRUE(waitUntil([&] { return channel->readyState() == RTCDataChannelState::Open; }));
    EXPECT_TRUE(audio->isStopped());
    EXPECT_EQ(audio->currentDirection(), RTCRtpTransceiverDirection::Stopped);
    EXPECT_EQ(video->currentDirection(), RTCRtpTransceiverDirection::SendOnly);
}

TEST_P(ViewerLoopback, TheAnsweredH264LevelBoundsThePictureSize)
{
    // Chromium answers profile-level-id 42e01f: level 3.1, at most 3600 macroblocks a picture
    // (1280x720). 1600x900 is 5700: the picture is scaled down into the level, keeping its shape.
    // Firefox answers VP8 here, which no H.264 level limits.
    ASSERT_TRUE(addVideo());
    negotiate(RTCPixelFormat::NV12, 1600, 900);
    ASSERT_FALSE(HasFatalFailure());
    const QJsonObject video = decodedVideo();
    const int width = video.value(QStringLiteral("width")).toInt();
    const int height = video.value(QStringLiteral("height")).toInt();
    const QString answered = peer->remoteDescription()->sdp;
    if (answeredCodec() == QLatin1String("VP8")) {
        EXPECT_EQ(width, 1600);
        EXPECT_EQ(height, 900);
        return;
    }
    ASSERT_TRUE(answered.contains(QStringLiteral("profile-level-id=42e01f"))) << answered.toStdString();
    EXPECT_LE(((width + 15) / 16) * ((height + 15) / 16), 3600) << width << "x" << height;
    EXPECT_GT(width, 1000);
    EXPECT_NEAR(double(width) / height, 16.0 / 9.0, 0.02);
    const QStringList lines = log.messages(CapturingLog::Kind::Unified);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString &line) {
        return line.contains(QLatin1String("Encoding H.264 at level 3.1 (answered 42e01f)"));
    })) << lines.join(u'\n').toStdString();
}

TEST_P(ViewerLoopback, AViewerThatOnlyTakesVp8GetsVp8)
{
    auto transceiver = addVideo();
    ASSERT_TRUE(transceiver);
    negotiate(RTCPixelFormat::BGRA, 640, 360, QStringLiteral("VP8"));
    ASSERT_FALSE(HasFatalFailure());
    const QJsonObject video = decodedVideo();
    EXPECT_EQ(video.value(QStringLiteral("codec")).toString(), QStringLiteral("video/VP8"));
    EXPECT_EQ(video.value(QStringLiteral("width")).toInt(), 640);
    EXPECT_EQ(video.value(QStringLiteral("height")).toInt(), 360);
    const auto codecs = transceiver->sender()->parameters().codecs;
    ASSERT_FALSE(codecs.isEmpty());
    EXPECT_EQ(codecs.first().name, QStringLiteral("VP8"));
}

TEST_P(ViewerLoopback, AQuietViewerStaysConnectedWhileItsPathAnswers)
{
    // A receive-only viewer may have nothing to report: with its RTCP dropped, only ICE (its
    // consent checks, its answers to ours) comes back. That is a live path.
    if (!canShapeTraffic()) {
        GTEST_SKIP() << "needs a private network namespace (root) and nft";
    }
    ASSERT_TRUE(addVideo());
    negotiate(RTCPixelFormat::BGRA, 320, 180);
    ASSERT_FALSE(HasFatalFailure());
    decodedVideo();
    QSignalSpy hostStates(peer.get(), &RTCPeerConnection::iceConnectionStateChanged);
    {
        // RTP and RTCP start with 0b10; STUN with 0b00 and DTLS with 20..63.
        UdpDrop noRtcp({QStringLiteral("udp"), QStringLiteral("dport"), QString::number(*hostUdpPorts.begin()),
                        QStringLiteral("@th,64,8"), QStringLiteral(">="), QStringLiteral("128")});
        ASSERT_TRUE(noRtcp.isActive());
        // Three hundred frames (about ten seconds) go out meanwhile: twice the silence after which
        // the host used to call the path lost.
        const int framesBefore = viewerState().value(QStringLiteral("framesDecoded")).toInt();
        EXPECT_TRUE(waitUntil([&] { return viewerState().value(QStringLiteral("framesDecoded")).toInt() > framesBefore + 300; }))
            << json(viewerState()).toStdString();
        EXPECT_TRUE(peer->iceConnectionState() == RTCIceConnectionState::Connected ||
                    peer->iceConnectionState() == RTCIceConnectionState::Completed)
            << rtcIceConnectionStateName(peer->iceConnectionState()).toStdString();
    }
    for (const QList<QVariant> &arguments : hostStates) {
        const auto state = arguments.at(0).value<RTCIceConnectionState>();
        EXPECT_NE(state, RTCIceConnectionState::Disconnected);
        EXPECT_NE(state, RTCIceConnectionState::Failed);
    }
}

TEST_P(ViewerLoopback, IceRestartBringsVideoBackAfterAnOutage)
{
    if (!canShapeTraffic()) {
        GTEST_SKIP() << "needs a private network namespace (root) and nft";
    }
    ASSERT_TRUE(addVideo());
    negotiate(RTCPixelFormat::BGRA, 320, 180);
    ASSERT_FALSE(HasFatalFailure());
    decodedVideo();
    const QString firstUfrag = ufragOf(peer->localDescription()->sdp);
    QSignalSpy hostStates(peer.get(), &RTCPeerConnection::iceConnectionStateChanged);

    UdpDrop outage;
    ASSERT_TRUE(outage.isActive());
    // The browser reports the path lost after several seconds without an answer to its checks; the host
    // after about 7 s without anything from the viewer (webrtcbin alone would stay "completed").
    ASSERT_TRUE(waitUntil([&] {
        const QString ice = viewerState().value(QStringLiteral("iceState")).toString();
        return (ice == QLatin1String("disconnected") || ice == QLatin1String("failed")) &&
               peer->iceConnectionState() == RTCIceConnectionState::Disconnected;
    }))
        << json(viewerState()).toStdString() << " host: " << rtcIceConnectionStateName(peer->iceConnectionState()).toStdString();
    outage.end();
    const int framesAtFailure = viewerState().value(QStringLiteral("framesDecoded")).toInt();

    peer->restartIce();
    const auto offer = awaitFor(peer->offer(RTCMediaConstraints{}));
    ASSERT_TRUE(offer && offer->hasValue());
    const QString restartUfrag = ufragOf(offer->value().sdp);
    EXPECT_NE(restartUfrag, firstUfrag);
    EXPECT_FALSE(restartUfrag.isEmpty());
    answerResult.clear();
    const auto local = awaitFor(peer->setLocalDescription(offer->value()));
    ASSERT_TRUE(local && local->hasValue());
    ASSERT_TRUE(relay.sendSignal(Session, QStringLiteral("client"),
                                 json({{QStringLiteral("type"), QStringLiteral("offer")},
                                       {QStringLiteral("sdp"), offer->value().sdp}})));
    ASSERT_TRUE(waitUntil([&] { return !answerResult.isEmpty(); }));
    ASSERT_EQ(answerResult, QStringLiteral("ok"));

    // Back on a fresh pair: connected, media on a pair with the new credentials, decoding again.
    EXPECT_TRUE(waitUntil([&] {
        const QJsonObject state = viewerState();
        const QString ice = state.value(QStringLiteral("iceState")).toString();
        return (ice == QLatin1String("connected") || ice == QLatin1String("completed")) &&
               state.value(QStringLiteral("ufrag")).toString() == restartUfrag &&
               // Firefox does not say which credentials its pair uses.
               (state.value(QStringLiteral("pairUfrag")).isNull() ||
                state.value(QStringLiteral("pairUfrag")).toString() == restartUfrag) &&
               state.value(QStringLiteral("framesDecoded")).toInt() > framesAtFailure + 15;
    })) << json(viewerState()).toStdString();
    EXPECT_TRUE(waitUntil([&] {
        return peer->iceConnectionState() == RTCIceConnectionState::Connected ||
               peer->iceConnectionState() == RTCIceConnectionState::Completed;
    })) << rtcIceConnectionStateName(peer->iceConnectionState()).toStdString();
    // Reported as it happened: lost during the outage, back after it, nothing worse in between.
    QList<RTCIceConnectionState> reported;
    for (const QList<QVariant> &arguments : hostStates) {
        reported.append(arguments.at(0).value<RTCIceConnectionState>());
    }
    const qsizetype lost = reported.indexOf(RTCIceConnectionState::Disconnected);
    ASSERT_GE(lost, 0);
    EXPECT_TRUE(std::any_of(reported.begin() + lost, reported.end(), [](RTCIceConnectionState s) {
        return s == RTCIceConnectionState::Connected || s == RTCIceConnectionState::Completed;
    }));
    EXPECT_FALSE(reported.contains(RTCIceConnectionState::Failed));

}

TEST_P(ViewerLoopback, AClosedSessionLeavesNoPipelineAndNoSocketBehind)
{
    const int socketsBefore = rtc_test::openUdpSockets();
    auto video = addVideo();
    ASSERT_TRUE(video);
    auto audio = peer->addTransceiver(factory->audioTrack(factory->audioSource(RTCMediaConstraints{}), QStringLiteral("vono-audio")),
                                      RTCRtpTransceiverInit{RTCRtpTransceiverDirection::SendOnly, {QStringLiteral("vono-stream")}});
    ASSERT_TRUE(audio);
    auto channel = peer->dataChannel(QStringLiteral("vono-input"), RTCDataChannelConfiguration{});
    ASSERT_TRUE(channel);
    auto *engine = dynamic_cast<GstRTCPeerConnection *>(peer.get());
    ASSERT_TRUE(engine);
    rtc_test::WeakObject pipeline(engine->pipeline());
    rtc_test::WeakObject webrtcbin(rtc_test::childMadeBy(engine->pipeline(), "webrtcbin"));
    ASSERT_FALSE(webrtcbin.isGone());

    // Everything a session runs: ICE, DTLS, SCTP with an open channel, both encoders.
    negotiate(RTCPixelFormat::BGRA, 320, 180);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return channel->readyState() == RTCDataChannelState::Open; }));
    EXPECT_TRUE(channel->sendData({QByteArrayLiteral("hello from host"), false}));
    EXPECT_EQ(decodedVideo().value(QStringLiteral("width")).toInt(), 320);
    EXPECT_TRUE(waitUntil([&] { return viewerState().value(QStringLiteral("audioPackets")).toInt() > 0; }));
    EXPECT_GT(rtc_test::openUdpSockets(), socketsBefore);
    QSignalSpy channelStates(channel.get(), &RTCDataChannel::stateChanged);
    rtc_test::WeakElements elements(engine->pipeline());
    ASSERT_GT(elements.size(), 20u);

    // Capture goes on while the session ends, and the caller still holds the session's parts.
    peer->close();
    peer.reset();
    rtc_test::expectTornDown(pipeline, webrtcbin, elements, socketsBefore);

    // What the caller kept is closed and harmless.
    EXPECT_EQ(channel->readyState(), RTCDataChannelState::Closed);
    EXPECT_FALSE(channel->sendData({QByteArrayLiteral("late"), false}));
    channel->close();
    EXPECT_TRUE(audio->isStopped());
    EXPECT_TRUE(waitUntil([&] { return !channelStates.isEmpty(); }));
    EXPECT_EQ(channelStates.last().first().value<RTCDataChannelState>(), RTCDataChannelState::Closed);
    EXPECT_TRUE(video->isStopped());
    EXPECT_EQ(video->mid(), QStringLiteral("video0"));
    RTCRtpParameters parameters = video->sender()->parameters();
    parameters.encodings[0].maxBitrateBps = 300'000;
    EXPECT_TRUE(video->sender()->setParameters(parameters).hasValue());
}

INSTANTIATE_TEST_SUITE_P(Browsers, ViewerLoopback, ::testing::Values(Browser::Chromium, Browser::Firefox),
                         [](const ::testing::TestParamInfo<Browser> &param) {
                             return RemoteViewer::name(param.param).toStdString();
                         });
