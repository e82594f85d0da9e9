/*
 * Runs a send-only WebRTC peer connection on a GStreamer pipeline that holds one webrtcbin: it
 * applies our offers and the viewer's answers, builds a send chain per transceiver, and wraps data
 * channels. Requests webrtcbin answers through a GstPromise go through runPromise, which parks the
 * calling coroutine on a completion stored under an id in m_pending. onPromiseChanged, called on a
 * GStreamer thread, turns the reply into a Reply and posts settle() back to the main thread.
 * Signal and bus callbacks likewise touch the connection only inside lambdas posted through a
 * QPointer guard. close() and the destructor fail what is pending, stop transceivers and take the
 * pipeline to NULL before releaseParts lets transceivers and channels go.
 */
#include "Platform/WebRTC/GstRTCPeerConnection.h"

#include "Platform/Clock/SystemClock.h"
#include "Platform/Log/Log.h"
#include "Platform/WebRTC/GstAudioSendChain.h"
#include "Platform/WebRTC/GstIceAgent.h"
#include "Platform/WebRTC/GstRTCMapping.h"
#include "Platform/WebRTC/GstRTCStatistics.h"
#include "Platform/WebRTC/GstVideoSendChain.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace platform {

using namespace gst_rtc;

namespace {

// Handed to each promise's change callback. The guard tells whether the connection still exists
// when the reply is posted, and `id` picks the waiting request. The promise's destroy notify
// deletes it.
struct PromiseContext {
    QPointer<GstRTCPeerConnection> owner;
    quint64 id;
};

// webrtcbin's ICE states map one to one. A value outside the enum falls back to New.
RTCIceConnectionState iceStateOf(GstWebRTCICEConnectionState state)
{
    switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return RTCIceConnectionState::New;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return RTCIceConnectionState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return RTCIceConnectionState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return RTCIceConnectionState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return RTCIceConnectionState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return RTCIceConnectionState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return RTCIceConnectionState::Closed;
    }
    return RTCIceConnectionState::New;
}

// Matches on the callback function alone, so every handler with `func` is removed whatever data it
// was connected with.
void disconnectByFunc(gpointer instance, gpointer func)
{
    g_signal_handlers_disconnect_matched(instance, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, func, nullptr);
}

// Runs `work` on the main thread if the connection still exists then. Called on GStreamer
// threads: copies the guard and touches nothing else.
template <typename Work>
void post(const QPointer<GstRTCPeerConnection> &owner, Work work)
{
    // Queued on the application object, so it runs in the main thread's event loop. `owner` is
    // checked when the lambda runs, not when it is posted, since the connection may be deleted in
    // between.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [owner, work]() mutable {
            if (owner) {
                work(*owner);
            }
        },
        Qt::QueuedConnection);
}

QPointer<GstRTCPeerConnection> guardOf(gpointer data)
{
    // `data` is read as a QPointer to the connection, and a copy of it travels into the posted
    // lambda.
    return *static_cast<QPointer<GstRTCPeerConnection> *>(data);
}

} // namespace

Error GstRTCPeerConnection::closedError()
{
    return rtcError(RTCErrorCode::InvalidState, QStringLiteral("The peer connection is closed."));
}

void GstRTCPeerConnection::onPromiseChanged(GstPromise *promise, gpointer data)
{
    const auto *context = static_cast<PromiseContext *>(data);
    Reply reply{std::shared_ptr<GstStructure>()};
    // Any result other than a reply fails the request. A reply without a structure leaves the
    // empty pointer, which statistics() turns into an empty report.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        reply = Unexpected{rtcError(RTCErrorCode::OperationFailed, QStringLiteral("The engine dropped the request."))};
    } else if (const GstStructure *structure = gst_promise_get_reply(promise)) {
        // webrtcbin reports a failure as an "error" field holding a GError, and its message
        // becomes the Error text.
        if (gst_structure_has_field(structure, "error")) {
            GError *error = nullptr;
            gst_structure_get(structure, "error", G_TYPE_ERROR, &error, nullptr);
            reply = Unexpected{rtcError(RTCErrorCode::OperationFailed,
                                        error ? QString::fromUtf8(error->message) : QStringLiteral("The engine failed."))};
            g_clear_error(&error);
        } else {
            // The structure belongs to the promise, so it is copied; StructureFree frees the copy
            // when the last Reply holding it goes.
            reply = std::shared_ptr<GstStructure>(gst_structure_copy(structure), StructureFree());
        }
    }
    // Only the id and the reply cross to the main thread. The context itself lives until the
    // promise is destroyed.
    const quint64 id = context->id;
    post(context->owner, [id, reply](GstRTCPeerConnection &self) { self.settle(id, reply); });
}

std::shared_ptr<GstRTCPeerConnection> GstRTCPeerConnection::create(const RTCConfiguration &configuration,
                                                                   GstRTCOptions options)
{
    // Returns nullptr when setUp fails, for example when no webrtcbin element can be made or the
    // pipeline cannot reach READY.
    std::shared_ptr<GstRTCPeerConnection> connection(new GstRTCPeerConnection(options));
    if (!connection->setUp(configuration)) {
        return nullptr;
    }
    return connection;
}

// m_clock points to the injected clock, or, when none is given, to the SystemClock held in
// m_ownClock.
GstRTCPeerConnection::GstRTCPeerConnection(GstRTCOptions options)
    : m_options(options), m_ownClock(options.clock ? nullptr : std::make_unique<SystemClock>()),
      m_clock(options.clock ? options.clock : m_ownClock.get())
{
}

bool GstRTCPeerConnection::setUp(const RTCConfiguration &configuration)
{
    // Before webrtcbin makes its agent.
    configureNewIceAgents();
    GstElement *pipeline = gst_pipeline_new(nullptr);
    // gst_object_ref_sink turns the new pipeline's floating reference into the one ElementPtr
    // holds.
    m_pipeline = ElementPtr(pipeline ? GST_ELEMENT(gst_object_ref_sink(pipeline)) : nullptr);
    m_webrtcbin = makeElement("webrtcbin");
    if (!m_pipeline || !m_webrtcbin) {
        return false;
    }
    // Max-bundle puts every media section on one shared transport.
    g_object_set(m_webrtcbin.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    // webrtcbin has no continual-gathering switch: libnice keeps gathering on new interfaces
    // for the life of the stream anyway.
    const IceServerUris uris = iceServerUris(configuration.iceServers);
    if (uris.stunServer) {
        g_object_set(m_webrtcbin.get(), "stun-server", uris.stunServer->toUtf8().constData(), nullptr);
    }
    for (const QString &turn : uris.turnServers) {
        gboolean added = FALSE;
        g_signal_emit_by_name(m_webrtcbin.get(), "add-turn-server", turn.toUtf8().constData(), &added);
    }
    gst_bin_add(GST_BIN(m_pipeline.get()), m_webrtcbin.get());

    connectGuarded(m_webrtcbin.get(), "on-ice-candidate", G_CALLBACK(onIceCandidate), this);
    connectGuarded(m_webrtcbin.get(), "notify::ice-connection-state", G_CALLBACK(onIceConnectionState), this);
    connectGuarded(m_webrtcbin.get(), "on-data-channel", G_CALLBACK(onDataChannel), this);
    // The handler id is kept so the destructor can disconnect exactly this handler.
    m_inboundHandler = countInboundDatagrams(m_webrtcbin.get(), m_inbound);

    // Nobody pops this bus: the sync handler reports errors and drops (unrefs) every message.
    std::unique_ptr<GstBus, BusUnref> bus(gst_element_get_bus(m_pipeline.get()));
    // The sync handler gets its own heap QPointer, freed by the destroy notify when the handler is
    // replaced or the bus goes.
    gst_bus_set_sync_handler(bus.get(), onBusMessage, new QPointer<GstRTCPeerConnection>(this),
                             [](gpointer data) { delete static_cast<QPointer<GstRTCPeerConnection> *>(data); });

    disableUpnp(m_webrtcbin.get());
    // With loopbackOnly set, failing to add the loopback address fails the whole setup.
    if (m_options.loopbackOnly && !addLoopbackAddress(m_webrtcbin.get())) {
        return false;
    }
    // READY before anything else: create-data-channel fails in NULL.
    return gst_element_set_state(m_pipeline.get(), GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
}

GstRTCPeerConnection::~GstRTCPeerConnection()
{
    // The pipeline goes to NULL before anything of it is let go: its streaming threads and
    // webrtcbin's own are then stopped. The parts a caller may still hold (transceivers, data
    // channels) let go of it next, so our references are the last ones and the pipeline, the
    // ICE agent and its sockets are freed with the members.
    failPending();
    m_iceSockets.clear();
    for (const auto &transceiver : m_transceivers) {
        transceiver->stop();
    }
    // NULL stops every streaming thread before releaseParts hands webrtcbin's pads back, which
    // releaseParts requires.
    if (m_pipeline) {
        gst_element_set_state(m_pipeline.get(), GST_STATE_NULL);
    }
    releaseParts();
    if (m_pipeline) {
        // After NULL the bus flushes whatever is posted; no handler needs to see it.
        std::unique_ptr<GstBus, BusUnref> bus(gst_element_get_bus(m_pipeline.get()));
        gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    }
    if (m_webrtcbin) {
        // Handlers are found by function, since setUp keeps no ids for them. The destructor calls
        // this after the pipeline is in NULL, so no streaming thread can call them again.
        disconnectByFunc(m_webrtcbin.get(), reinterpret_cast<gpointer>(onIceCandidate));
        disconnectByFunc(m_webrtcbin.get(), reinterpret_cast<gpointer>(onIceConnectionState));
        disconnectByFunc(m_webrtcbin.get(), reinterpret_cast<gpointer>(onDataChannel));
        if (m_inboundHandler) {
            g_signal_handler_disconnect(m_webrtcbin.get(), m_inboundHandler);
        }
    }
}

std::shared_ptr<RTCRtpTransceiver> GstRTCPeerConnection::addTransceiver(std::shared_ptr<RTCMediaStreamTrack> track,
                                                                        RTCRtpTransceiverInit init)
{
    if (m_closed || !track || init.direction != RTCRtpTransceiverDirection::SendOnly) {
        return nullptr; // this engine only sends
    }
    std::unique_ptr<GstSendChain> chain;
    RTCRtpMediaType mediaType = RTCRtpMediaType::Video;
    // The track's concrete type picks the chain: a GstVideoSendChain for video, or a
    // GstAudioSendChain fed by the configured audio source element. Any other track type leaves
    // `chain` empty and fails below.
    if (auto videoTrack = std::dynamic_pointer_cast<GstRTCVideoTrack>(track)) {
        chain = GstVideoSendChain::create(m_pipeline.get(), m_webrtcbin.get(), std::move(videoTrack));
    } else if (auto audioTrack = std::dynamic_pointer_cast<GstRTCAudioTrack>(track)) {
        mediaType = RTCRtpMediaType::Audio;
        chain = GstAudioSendChain::create(m_pipeline.get(), m_webrtcbin.get(), m_options.audioSourceElement,
                                          std::move(audioTrack));
    }
    if (!chain) {
        logError(QStringLiteral("Could not build the send chain for track ") + track->trackId());
        return nullptr;
    }
    // The id counts transceivers: "sender-0", "sender-1" and so on, in order of addition. Nothing
    // here removes transceivers, so ids stay distinct.
    auto transceiver = std::make_shared<GstRTCRtpTransceiver>(mediaType, QStringLiteral("sender-%1").arg(m_transceivers.size()),
                                                              std::move(track), std::move(chain), std::move(init));
    assignSsrc(*transceiver);
    m_transceivers.push_back(transceiver);
    return transceiver;
}

QList<std::shared_ptr<RTCRtpTransceiver>> GstRTCPeerConnection::transceivers() const
{
    QList<std::shared_ptr<RTCRtpTransceiver>> list;
    for (const auto &transceiver : m_transceivers) {
        list.append(transceiver);
    }
    return list;
}

std::shared_ptr<RTCDataChannel> GstRTCPeerConnection::dataChannel(QString label, RTCDataChannelConfiguration config)
{
    if (m_closed) {
        return nullptr;
    }
    // Options in the form create-data-channel takes. "id" is set only when the caller chose a
    // channel id.
    StructurePtr options(gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN,
                                           gboolean(config.isOrdered), "negotiated", G_TYPE_BOOLEAN,
                                           gboolean(config.isNegotiated), nullptr));
    if (config.channelId) {
        gst_structure_set(options.get(), "id", G_TYPE_INT, *config.channelId, nullptr);
    }
    GstWebRTCDataChannel *raw = nullptr;
    g_signal_emit_by_name(m_webrtcbin.get(), "create-data-channel", label.toUtf8().constData(), options.get(), &raw);
    // The signal hands back a reference that DataChannelPtr now owns. nullptr means webrtcbin
    // refused the channel, as it does in NULL state.
    DataChannelPtr owned(raw);
    if (!owned) {
        return nullptr;
    }
    auto channel = std::make_shared<GstRTCDataChannel>(owned.get());
    // m_channels holds weak references, which releaseParts locks, so a channel the caller drops is
    // not kept alive here.
    m_channels.push_back(channel);
    return channel;
}

QCoro::Task<GstRTCPeerConnection::Reply> GstRTCPeerConnection::runPromise(std::function<void(GstPromise *)> start)
{
    auto done = std::make_shared<ReplyCompletion>();
    const quint64 id = m_nextPromiseId++;
    // The completion is registered under a fresh id before the signal goes out, and settle() or
    // failPending() completes it.
    m_pending.emplace(id, done);
    // The context, holding guard and id, is freed by the promise's destroy notify once its last
    // reference goes.
    PromisePtr promise(gst_promise_new_with_change_func(onPromiseChanged, new PromiseContext{this, id}, [](gpointer data) {
        delete static_cast<PromiseContext *>(data);
    }));
    start(promise.get());
    // After this, only the references webrtcbin takes keep the promise alive.
    promise.reset();
    // `this` is not touched after the wait: the connection may be gone by then.
    co_return co_await done->wait();
}

void GstRTCPeerConnection::settle(quint64 id, Reply reply)
{
    const auto found = m_pending.find(id);
    // An id no longer pending, because close() or the destructor already failed it, is ignored, so
    // a late reply completes nothing.
    if (found == m_pending.end()) {
        return;
    }
    const auto done = found->second;
    m_pending.erase(found);
    done->complete(std::move(reply), ReplyCompletion::Resume::Now);
}

void GstRTCPeerConnection::failPending()
{
    // Posted: the waiters must not run inside close() or the destructor.
    auto pending = std::exchange(m_pending, {});
    // m_pending is emptied before completing, so a settle() arriving afterwards finds nothing to
    // complete.
    for (auto &[id, done] : pending) {
        done->complete(Unexpected{closedError()}, ReplyCompletion::Resume::Posted);
    }
}

void GstRTCPeerConnection::releaseParts()
{
    // In NULL only: webrtcbin takes its pads back with no stream running through them.
    for (const auto &transceiver : m_transceivers) {
        transceiver->release();
    }
    for (const auto &weak : std::exchange(m_channels, {})) {
        if (const auto channel = weak.lock()) {
            channel->release();
        }
    }
}

void GstRTCPeerConnection::ensurePlaying()
{
    // Only the first call changes state. m_playing is set whatever the state change returns.
    if (!m_playing) {
        m_playing = true;
        gst_element_set_state(m_pipeline.get(), GST_STATE_PLAYING);
    }
}

void GstRTCPeerConnection::logError(const QString &message) const
{
    if (m_options.logger) {
        m_options.logger->error(message);
    }
}

QCoro::Task<Expected<void, Error>> GstRTCPeerConnection::setLocalDescription(RTCSessionDescription description)
{
    if (m_closed) {
        co_return Unexpected{closedError()};
    }
    if (description.type != RTCSdpType::Offer) {
        co_return Unexpected{rtcError(RTCErrorCode::Unsupported, QStringLiteral("This engine only makes offers."))};
    }
    // The offer must summarize as SDP with at least one media section before GStreamer's parser
    // sees it.
    if (const auto summary = summarizeSdp(description.sdp); !summary || summary->media.isEmpty()) {
        co_return Unexpected{rtcError(RTCErrorCode::InvalidDescription, QStringLiteral("The local offer is not valid."))};
    }
    GstSDPMessage *message = nullptr;
    if (gst_sdp_message_new_from_text(description.sdp.toUtf8().constData(), &message) != GST_SDP_OK) {
        co_return Unexpected{rtcError(RTCErrorCode::InvalidDescription, QStringLiteral("The local offer is not valid."))};
    }
    DescriptionPtr gstDescription(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message));
    // Stored before the wait: candidates gathered while webrtcbin applies the offer use this text
    // to find their mid.
    m_localForCandidates = description.sdp;
    ensurePlaying();
    // After co_await the connection may be gone, so everything later goes through the guard
    // `self`.
    QPointer<GstRTCPeerConnection> self(this);
    GstElement *webrtcbin = m_webrtcbin.get();
    GstWebRTCSessionDescription *raw = gstDescription.get();
    // The lambda captures raw pointers only. gstDescription lives in this coroutine frame and
    // outlives the emit.
    const Reply reply = co_await runPromise([webrtcbin, raw](GstPromise *promise) {
        g_signal_emit_by_name(webrtcbin, "set-local-description", raw, promise);
    });
    if (!self || self->m_closed) {
        co_return Unexpected{closedError()};
    }
    if (!reply) {
        co_return Unexpected{reply.error()};
    }
    for (std::size_t i = 0; i < self->m_transceivers.size(); ++i) {
        // Each transceiver gets the applied offer and its position in m_transceivers.
        self->m_transceivers[i]->offerApplied(description.sdp, int(i));
    }
    // A pending ICE restart counts as offered once this offer carries the new ufrag. The flag set
    // here makes setRemoteDescription resend candidates when the answer arrives.
    if (self->m_restartCredentials &&
        description.sdp.contains(QStringLiteral("a=ice-ufrag:") + self->m_restartCredentials->first)) {
        self->m_restartCredentials.reset();
        self->m_restartAwaitingAnswer = true;
    }
    // Only an offer webrtcbin accepted becomes m_local, the offer later answers are validated
    // against.
    self->m_local = std::move(description);
    co_return Expected<void, Error>();
}

QCoro::Task<Expected<void, Error>> GstRTCPeerConnection::setRemoteDescription(RTCSessionDescription description)
{
    if (m_closed) {
        co_return Unexpected{closedError()};
    }
    if (description.type != RTCSdpType::Answer) {
        co_return Unexpected{rtcError(RTCErrorCode::Unsupported, QStringLiteral("This engine only takes answers."))};
    }
    if (!m_local) {
        co_return Unexpected{rtcError(RTCErrorCode::InvalidState, QStringLiteral("There is no local offer to answer."))};
    }
    // webrtcbin asserts on some answers (a rejected BUNDLE m-line aborts the process): nothing
    // a viewer sends reaches it unchecked.
    if (const auto valid = validateAnswer(m_local->sdp, description.sdp); !valid) {
        co_return Unexpected{valid.error()};
    }
    GstSDPMessage *message = nullptr;
    if (gst_sdp_message_new_from_text(description.sdp.toUtf8().constData(), &message) != GST_SDP_OK) {
        co_return Unexpected{rtcError(RTCErrorCode::InvalidDescription, QStringLiteral("The answer is not valid SDP."))};
    }
    DescriptionPtr gstDescription(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message));
    QPointer<GstRTCPeerConnection> self(this);
    GstElement *webrtcbin = m_webrtcbin.get();
    GstWebRTCSessionDescription *raw = gstDescription.get();
    const Reply reply = co_await runPromise([webrtcbin, raw](GstPromise *promise) {
        g_signal_emit_by_name(webrtcbin, "set-remote-description", raw, promise);
    });
    if (!self || self->m_closed) {
        co_return Unexpected{closedError()};
    }
    if (!reply) {
        co_return Unexpected{reply.error()};
    }
    // `encoding` ends false if any transceiver cannot encode its settled codec. Because the call
    // comes before `&& encoding`, every transceiver still gets the answer.
    bool encoding = true;
    for (const auto &transceiver : self->m_transceivers) {
        const QString before = transceiver->encoderChoice();
        encoding = transceiver->answerApplied(description.sdp) && encoding;
        // Only a changed encoder choice is logged, such as after the first answer or after a
        // renegotiation that picks another codec.
        if (const QString choice = transceiver->encoderChoice(); choice != before && self->m_options.logger) {
            self->m_options.logger->info(QStringLiteral("Encoding ") + choice);
        }
    }
    // The answer is stored even when an encoder is missing, so addIceCandidate can still resolve
    // mids against it.
    self->m_remote = std::move(description);
    if (!encoding) {
        self->logError(QStringLiteral("No encoder for the codec the answer chose"));
        co_return Unexpected{rtcError(RTCErrorCode::Unsupported, QStringLiteral("The answer chose a codec that cannot be sent."))};
    }
    // Reads and clears the flag in one step, so candidates and key frames go out once per restart.
    if (std::exchange(self->m_restartAwaitingAnswer, false)) {
        // The viewer dropped our old candidates with the old credentials; the restarted stream
        // kept them, so they go out again. A key frame lets the picture resume at once.
        self->resendLocalCandidates();
        for (const auto &transceiver : self->m_transceivers) {
            transceiver->requestKeyFrame();
        }
    }
    co_return Expected<void, Error>();
}

QCoro::Task<Expected<void, Error>> GstRTCPeerConnection::addIceCandidate(RTCIceCandidate candidate)
{
    if (m_closed) {
        co_return Unexpected{closedError()};
    }
    if (!m_remote) {
        co_return Unexpected{rtcError(RTCErrorCode::InvalidState, QStringLiteral("No remote description yet."))};
    }
    if (candidate.sdp.trimmed().isEmpty()) {
        co_return Expected<void, Error>(); // end of candidates: nothing to tell libnice
    }
    const QString line = candidateLine(candidate.sdp);
    int index = candidate.sdpMLineIndex;
    // A non-empty mid found in the answer overrides sdpMLineIndex. A mid the answer lacks falls
    // back to the index.
    if (candidate.sdpMid && !candidate.sdpMid->isEmpty()) {
        if (const auto found = indexOfMid(m_remote->sdp, *candidate.sdpMid)) {
            index = *found;
        }
    }
    const auto summary = summarizeSdp(m_remote->sdp);
    // Rejects a candidate candidateLine cannot turn into "candidate:...", or an index outside the
    // answer, such as index 2 when the answer has two m-lines.
    if (line.isEmpty() || !summary || index < 0 || index >= summary->media.size()) {
        co_return Unexpected{rtcError(RTCErrorCode::InvalidDescription, QStringLiteral("The ICE candidate is not valid."))};
    }
    // webrtcbin gives no result for this signal, so success here means only that the candidate was
    // handed over.
    g_signal_emit_by_name(m_webrtcbin.get(), "add-ice-candidate", guint(index), line.toUtf8().constData());
    co_return Expected<void, Error>();
}

QCoro::Task<Expected<RTCStatisticsReport, Error>> GstRTCPeerConnection::statistics(std::shared_ptr<RTCRtpSender> sender)
{
    // webrtcbin's whole report, cut down here to the sender's streams and what they link to: a
    // per-pad report would leave out the transport and candidate entries.
    if (m_closed) {
        co_return Unexpected{closedError()};
    }
    QPointer<GstRTCPeerConnection> self(this);
    GstElement *webrtcbin = m_webrtcbin.get();
    const Reply reply = co_await runPromise(
        [webrtcbin](GstPromise *promise) { g_signal_emit_by_name(webrtcbin, "get-stats", nullptr, promise); });
    if (!self || self->m_closed) {
        co_return Unexpected{closedError()};
    }
    if (!reply) {
        co_return Unexpected{reply.error()};
    }
    // A reply without a structure gives an empty report.
    RTCStatisticsReport report = reply.value() ? statisticsReport(reply.value().get()) : RTCStatisticsReport{};
    if (sender) {
        // The sender must belong to one of this connection's transceivers, compared by pointer.
        // Otherwise the request fails even though the statistics were fetched.
        const auto owner = std::find_if(self->m_transceivers.begin(), self->m_transceivers.end(),
                                        [&](const auto &transceiver) { return transceiver->sender() == sender; });
        if (owner == self->m_transceivers.end()) {
            co_return Unexpected{rtcError(RTCErrorCode::OperationFailed, QStringLiteral("The sender is not this connection's."))};
        }
        const std::optional<QString> mid = (*owner)->mid();
        // A sender without a mid yet gets a null pad, so no SSRC and no video chain can be found
        // for it.
        const PadPtr pad = mid ? webrtcPadWithMid(webrtcbin, *mid) : PadPtr();
        // Before its payloader has run, the sender has no stream and so no entries.
        report = senderReport(report, padSsrc(pad.get()));
        if (const GstVideoSendChain *chain = GstVideoSendChain::fromWebrtcPad(pad.get())) {
            addVideoSenderStatistics(report, chain->statistics());
        }
    }
    // Round-trip times are added whether or not the report was cut down to one sender.
    addRoundTripTimes(report);
    co_return report;
}

void GstRTCPeerConnection::close()
{
    // A second call returns at once, so the Closed signal is emitted only once.
    if (m_closed) {
        return;
    }
    m_closed = true;
    m_livenessTask.reset();
    m_liveness.close();
    m_iceSockets.clear();
    failPending();
    for (const auto &transceiver : m_transceivers) {
        transceiver->stop();
    }
    // Same order as the destructor: pending requests failed and transceivers stopped, then NULL
    // before releaseParts.
    gst_element_set_state(m_pipeline.get(), GST_STATE_NULL);
    releaseParts();
    // Set directly rather than through engineIceStateChanged; ICE callbacks that arrive later see
    // m_closed and do nothing.
    m_iceState = RTCIceConnectionState::Closed;
    // Queued, so slots run after close() has returned rather than inside it.
    QMetaObject::invokeMethod(
        this, [this] { Q_EMIT iceConnectionStateChanged(RTCIceConnectionState::Closed); }, Qt::QueuedConnection);
}

void GstRTCPeerConnection::onIceCandidate(GstElement *, guint mLineIndex, gchar *candidate, gpointer data)
{
    // The candidate string belongs to webrtcbin, so it is copied before posting.
    const QString text = QString::fromUtf8(candidate);
    post(guardOf(data), [mLineIndex, text](GstRTCPeerConnection &self) {
        if (self.m_closed) {
            return;
        }
        // The mid is looked up by index in the offer as last set. It is nullopt when that offer
        // has no such section or the section has no mid.
        const auto mid = midAt(self.m_localForCandidates, int(mLineIndex));
        Q_EMIT self.iceCandidateGenerated(RTCIceCandidate{text, mid, int(mLineIndex)});
    });
}

void GstRTCPeerConnection::onIceConnectionState(GstElement *webrtcbin, GParamSpec *, gpointer data)
{
    GstWebRTCICEConnectionState gstState = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    // The state is read on the signal's thread, and only the mapped value is posted.
    g_object_get(webrtcbin, "ice-connection-state", &gstState, nullptr);
    const RTCIceConnectionState state = iceStateOf(gstState);
    post(guardOf(data), [state](GstRTCPeerConnection &self) {
        if (!self.m_closed) {
            self.engineIceStateChanged(state);
        }
    });
}

void GstRTCPeerConnection::onDataChannel(GstElement *, GstWebRTCDataChannel *channel, gpointer data)
{
    // Takes a reference of its own so the channel lives until the posted lambda runs. The last
    // copy of `held` drops it through ObjectUnref.
    std::shared_ptr<GstWebRTCDataChannel> held(retained(channel).release(), ObjectUnref());
    post(guardOf(data), [held](GstRTCPeerConnection &self) {
        if (self.m_closed || !held) {
            return;
        }
        auto wrapped = std::make_shared<GstRTCDataChannel>(held.get());
        // Channels the remote side opens join m_channels like local ones, so releaseParts lets go
        // of them too.
        self.m_channels.push_back(wrapped);
        Q_EMIT self.dataChannelOpened(wrapped);
    });
}

GstBusSyncReply GstRTCPeerConnection::onBusMessage(GstBus *, GstMessage *message, gpointer data)
{
    // Only error messages are reported; every message, error or not, is dropped below.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError *error = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        // Formatted on this thread, since `message` is freed below before the posted lambda runs.
        const QString text = QStringLiteral("Pipeline error from %1: %2 (%3)")
                                 .arg(QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))),
                                      QString::fromUtf8(error ? error->message : ""), QString::fromUtf8(debug));
        g_clear_error(&error);
        g_free(debug);
        post(guardOf(data), [text](GstRTCPeerConnection &self) { self.logError(text); });
    }
    // A sync handler that drops a message owns it. Each message holds its source element, so a
    // dropped one left alive kept every element that ever changed state, the pipeline included.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

} // namespace platform
