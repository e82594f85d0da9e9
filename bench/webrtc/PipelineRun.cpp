/*
 * Runs a bare GStreamer sender and signals it like the engine. start builds the launch line from
 * description, makes the transceiver send-only, adds loopback to ICE and starts the pipeline.
 * webrtcbin calls back on its own threads. Each callback gets its own heap QPointer guard, and
 * onMainThread posts the work to the main thread, where it is dropped if the run is gone. The
 * first caps event at webrtcbin's sink_0 leads to createOffer. The promise reply reaches
 * offerCreated, which sets and sends the offer, and the viewer's answer and candidates then go to
 * webrtcbin. Pipeline errors reach fail() through a 100 ms bus poll.
 */
#include "PipelineRun.h"

#include "Platform/WebRTC/GstIceAgent.h"

#include <QCoreApplication>
#include <QPointer>

#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>

namespace {

using Guard = QPointer<PipelineRun>;

// Runs `work` on the main thread if the run still exists then; from any thread.
template <typename Work>
void onMainThread(const Guard &guard, Work work)
{
    // The lambda is queued to the application object, so it runs on the main thread's loop
    // whatever thread posts it. The guard is checked there, because the run can be destroyed
    // between posting and running.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, work = std::move(work)]() mutable {
            if (guard) {
                work(guard.data());
            }
        },
        Qt::QueuedConnection);
}

// Each callback owns one guard. GLib's destroy notify frees it when the handler or probe goes
// away.
Guard *newGuard(PipelineRun *run)
{
    return new Guard(run);
}

// The unused GClosure parameter lets this serve as a GClosureNotify directly, and through a lambda
// as a plain destroy notify.
void deleteGuard(gpointer guard, GClosure * = nullptr)
{
    delete static_cast<Guard *>(guard);
}

} // namespace

PipelineRun::PipelineRun(FakeRelay &relay, Setup setup) : SenderRun(relay, std::move(setup)) {}

// Stopping the poll first keeps checkBus from reading the bus of a pipeline that is being torn
// down. Going to NULL before the unref stops the streaming threads.
PipelineRun::~PipelineRun()
{
    m_busPoll.stop();
    if (m_pipeline) {
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
        gst_object_unref(m_pipeline);
    }
}

// x264enc takes kbit/s and vp8enc takes bit/s, so 2,500,000 bps becomes bitrate=2500 for H264 and
// target-bitrate=2500000 for VP8.
QString PipelineRun::description(const Setup &setup)
{
    const bool h264 = setup.codec == QLatin1String("H264");
    const QString encoder =
        h264 ? QStringLiteral("x264enc tune=zerolatency speed-preset=ultrafast bitrate=%1 ! rtph264pay config-interval=-1 "
                              "aggregate-mode=zero-latency")
                   .arg(setup.maxBitrateBps / 1000)
             : QStringLiteral("vp8enc deadline=1 target-bitrate=%1 ! rtpvp8pay").arg(setup.maxBitrateBps);
    // The caps filter fixes the frame rate the screen source delivers to setup.fps.
    return QStringLiteral("ximagesrc use-damage=false show-pointer=false ! video/x-raw,framerate=%1/1 ! videoconvert ! %2")
        .arg(setup.fps)
        .arg(encoder);
}

void PipelineRun::start()
{
    // The codec name goes into the RTP caps, so webrtcbin offers the payloader's encoding under
    // payload type 96.
    const QString line = description(setup()) +
                         QStringLiteral(" ! application/x-rtp,media=video,encoding-name=%1,payload=96 ! webrtcbin "
                                        "name=sender bundle-policy=max-bundle")
                             .arg(setup().codec);
    GError *error = nullptr;
    m_pipeline = gst_parse_launch(line.toUtf8().constData(), &error);
    // Any parse error fails the run. If m_pipeline was set anyway, the destructor releases it.
    if (error) {
        fail(QStringLiteral("the pipeline was not made: ") + QString::fromUtf8(error->message));
        g_error_free(error);
        return;
    }
    m_webrtc = gst_bin_get_by_name(GST_BIN(m_pipeline), "sender");
    gst_object_unref(m_webrtc); // the pipeline holds it
    // Send only: the pad the launch line requested holds the transceiver.
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_signal_emit_by_name(m_webrtc, "get-transceiver", 0, &transceiver);
    // Without a transceiver the run stops here, before any signal, probe or bus poll is set up.
    if (!transceiver) {
        fail(QStringLiteral("webrtcbin made no transceiver"));
        return;
    }
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    gst_object_unref(transceiver);
    // libnice leaves loopback out, and loopback is all there is here.
    platform::gst_rtc::addLoopbackAddress(m_webrtc);
    // The candidate text is copied into a QString on the GStreamer thread, since the gchar* is
    // only valid during the signal. No sdpMid is sent, only the m-line index.
    g_signal_connect_data(
        m_webrtc, "on-ice-candidate",
        G_CALLBACK(+[](GstElement *, guint mline, gchar *candidate, gpointer data) {
            onMainThread(*static_cast<Guard *>(data), [mline, text = QString::fromUtf8(candidate)](PipelineRun *run) {
                run->sendCandidate(text, QString(), int(mline));
            });
        }),
        newGuard(this), deleteGuard, GConnectFlags(0));
    // The offer waits for the payloader's caps (profile, packetization mode, parameter sets) at
    // webrtcbin, as a sender that knows its stream offers it.
    GstPad *sink = gst_element_get_static_pad(m_webrtc, "sink_0");
    // On this failure the on-ice-candidate handler stays connected, but nothing starts the
    // pipeline.
    if (!sink) {
        fail(QStringLiteral("webrtcbin has no sink_0"));
        return;
    }
    // Events other than caps pass through untouched. The first caps event posts createOffer and
    // removes the probe.
    gst_pad_add_probe(
        sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        +[](GstPad *, GstPadProbeInfo *info, gpointer data) {
            if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_CAPS) {
                return GST_PAD_PROBE_OK;
            }
            onMainThread(*static_cast<Guard *>(data), [](PipelineRun *run) { run->createOffer(); });
            return GST_PAD_PROBE_REMOVE;
        },
        newGuard(this), [](gpointer guard) { deleteGuard(guard); });
    gst_object_unref(sink);
    connect(&m_busPoll, &QTimer::timeout, this, &PipelineRun::checkBus);
    m_busPoll.start(100);
    // An asynchronous start is not a failure here. Errors that come later arrive through checkBus.
    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        fail(QStringLiteral("the pipeline did not start"));
    }
}

void PipelineRun::createOffer()
{
    // At most one offer is made per run, whatever number of posts arrive.
    if (m_offering) {
        return;
    }
    m_offering = true;
    // The promise's one reference is ours until it completes; the reply is read on the main
    // thread under a reference of its own, dropped there whether or not the run still exists.
    GstPromise *promise = gst_promise_new_with_change_func(
        +[](GstPromise *done, gpointer data) {
            // The guard is copied out of the heap guard, because the promise's destroy notify may
            // free that guard before the queued lambda runs.
            const Guard guard = *static_cast<Guard *>(data);
            gst_promise_ref(done);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [guard, done] {
                    if (guard) {
                        guard->offerCreated(done);
                    }
                    gst_promise_unref(done);
                },
                Qt::QueuedConnection);
            gst_promise_unref(done);
        },
        newGuard(this), [](gpointer guard) { deleteGuard(guard); });
    g_signal_emit_by_name(m_webrtc, "create-offer", nullptr, promise);
}

void PipelineRun::offerCreated(GstPromise *promise)
{
    // The reply belongs to the promise and is not freed here. The offer read out of it is a copy,
    // freed at the end.
    const GstStructure *reply = gst_promise_get_reply(promise);
    GstWebRTCSessionDescription *offer = nullptr;
    if (reply) {
        gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    }
    if (!offer) {
        fail(QStringLiteral("webrtcbin made no offer"));
        return;
    }
    // No promise is passed, so the offer is sent without waiting for the local description to
    // finish applying.
    g_signal_emit_by_name(m_webrtc, "set-local-description", offer, nullptr);
    gchar *text = gst_sdp_message_as_text(offer->sdp);
    sendOffer(QString::fromUtf8(text));
    g_free(text);
    gst_webrtc_session_description_free(offer);
}

void PipelineRun::answerReceived(const QString &sdp)
{
    // Null until start found webrtcbin, so an answer that comes before that is dropped.
    if (!m_webrtc) {
        return;
    }
    GstSDPMessage *message = nullptr;
    gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message);
    if (!message) {
        fail(QStringLiteral("the viewer's answer did not parse"));
        return;
    }
    // The new description takes ownership of `message`, and freeing the description frees the
    // message too.
    GstWebRTCSessionDescription *answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
    g_signal_emit_by_name(m_webrtc, "set-remote-description", answer, nullptr);
    gst_webrtc_session_description_free(answer);
}

void PipelineRun::candidateReceived(const QJsonObject &message)
{
    // webrtcbin keeps a candidate that comes before the answer until the answer is applied.
    if (m_webrtc) {
        // A missing sdpMLineIndex reads as 0. The UTF-8 buffer of the candidate lives until the
        // end of the full expression, so it outlasts the emit.
        g_signal_emit_by_name(m_webrtc, "add-ice-candidate", guint(message.value(QStringLiteral("sdpMLineIndex")).toInt()),
                              message.value(QStringLiteral("candidate")).toString().toUtf8().constData());
    }
}

void PipelineRun::checkBus()
{
    // Drains every pending error on each tick, calling fail() once per error. gst_bus_pop_filtered
    // discards the other message types it passes over.
    GstBus *bus = gst_element_get_bus(m_pipeline);
    while (GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError *error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        // "?" stands in for an error message that did not parse.
        fail(QStringLiteral("the pipeline failed: ") + QString::fromUtf8(error ? error->message : "?"));
        g_clear_error(&error);
        gst_message_unref(message);
    }
    gst_object_unref(bus);
}
