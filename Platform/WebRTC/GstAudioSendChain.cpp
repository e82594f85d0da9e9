/*
 * Builds the audio send branch inside an existing pipeline, links it to a requested webrtcbin sink
 * pad, and takes the transceiver behind that pad, set to send-only with Opus preferred. A buffer
 * probe on the volume's sink pad turns mute on or off to follow the track's enabled flag. After
 * negotiation the caller uses startEncoder, setSsrc, setMidExtension, applyEncoding and stop. Each
 * of startEncoder, applyEncoding and stop ends in updateValve, which lets packets through only
 * while the chain is started and active and not stopped.
 */
#include "Platform/WebRTC/GstAudioSendChain.h"

#include "Platform/WebRTC/GstRTCMapping.h"
#include "Platform/WebRTC/GstRTCMedia.h"

#include <algorithm>
#include <iterator>

namespace platform {

using namespace gst_rtc;

namespace {

// Lives as long as the probe on the volume's sink pad; used on the streaming thread only.
struct MuteFollower {
    // An owning reference, so isEnabled() can be read on each buffer for as long as the probe
    // exists.
    std::shared_ptr<GstRTCAudioTrack> track;
    GstElement *volume; // the pad's own element: alive whenever the probe runs
    // The mute state last written to the volume, so the property is only set when it changes. It
    // starts false, the same as a new volume element, so an enabled track never touches it.
    bool muted = false;
};

// Before each buffer enters the volume: the track's flag is an atomic, so a change made on the
// main thread takes effect from the next buffer on.
GstPadProbeReturn followEnabled(GstPad *, GstPadProbeInfo *, gpointer data)
{
    auto *follower = static_cast<MuteFollower *>(data);
    const bool mute = !follower->track->isEnabled();
    if (mute != follower->muted) {
        follower->muted = mute;
        g_object_set(follower->volume, "mute", gboolean(mute), nullptr);
    }
    return GST_PAD_PROBE_OK;
}

} // namespace

std::unique_ptr<GstAudioSendChain> GstAudioSendChain::create(GstElement *pipeline, GstElement *webrtcbin,
                                                             const QByteArray &sourceElement,
                                                             std::shared_ptr<GstRTCAudioTrack> track)
{
    // A null track fails before any element is made.
    if (!track) {
        return nullptr;
    }
    std::unique_ptr<GstAudioSendChain> chain(new GstAudioSendChain);
    ElementPtr source = makeElement(sourceElement.constData());
    ElementPtr convert = makeElement("audioconvert");
    ElementPtr resample = makeElement("audioresample");
    ElementPtr volume = makeElement("volume");
    chain->m_encoder = makeElement("opusenc");
    chain->m_pay = makeElement("rtpopuspay");
    chain->m_valve = makeElement("valve");
    GstElement *elements[] = {source.get(), convert.get(), resample.get(), volume.get(), chain->m_encoder.get(),
                              chain->m_pay.get(), chain->m_valve.get()};
    // A missing plugin gives a null element. Nothing is in the pipeline yet, so the handles just
    // unref what was made.
    for (GstElement *element : elements) {
        if (!element) {
            return nullptr;
        }
    }
    // Only sources that have an is-live property get it set.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(source.get()), "is-live")) {
        g_object_set(source.get(), "is-live", TRUE, nullptr); // a test source; the microphone is live anyway
    }
    // Sets the enum property by its nickname string.
    gst_util_set_object_arg(G_OBJECT(chain->m_encoder.get()), "audio-type", "voice");
    // A provisional payload type, which startEncoder replaces with the negotiated one.
    g_object_set(chain->m_pay.get(), "pt", guint(OpusPayloadType), nullptr);
    // Shut from the start, so nothing reaches webrtcbin before startEncoder.
    g_object_set(chain->m_valve.get(), "drop", TRUE, nullptr);

    // The bin takes its own reference to each element, and the handles keep theirs.
    for (GstElement *element : elements) {
        gst_bin_add(GST_BIN(pipeline), element);
    }
    // The pad is released to webrtcbin first, and then each element is set to NULL before it is
    // removed. Returning nullptr lets each failure path write return rollback() and give a null
    // chain.
    const auto rollback = [&] {
        chain->m_webrtcPad.reset(); // given back to webrtcbin
        for (GstElement *element : elements) {
            gst_element_set_state(element, GST_STATE_NULL);
            gst_bin_remove(GST_BIN(pipeline), element);
        }
        return nullptr;
    };
    if (!gst_element_link_many(source.get(), convert.get(), resample.get(), volume.get(), chain->m_encoder.get(),
                               chain->m_pay.get(), chain->m_valve.get(), nullptr)) {
        return rollback();
    }
    // The pad reference ends with this scope, but the probe stays on the pad.
    PadPtr volumeSink(gst_element_get_static_pad(volume.get(), "sink"));
    // The destroy notify deletes the MuteFollower when the probe goes with the pad.
    gst_pad_add_probe(volumeSink.get(), GST_PAD_PROBE_TYPE_BUFFER, followEnabled,
                      new MuteFollower{std::move(track), volume.get()},
                      [](gpointer data) { delete static_cast<MuteFollower *>(data); });
    // The pad first, then its transceiver, as for video.
    chain->m_webrtcPad.reset(gst_element_request_pad_simple(webrtcbin, "sink_%u"));
    if (!chain->m_webrtcPad) {
        return rollback();
    }
    PadPtr valveSrc(gst_element_get_static_pad(chain->m_valve.get(), "src"));
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    // The comma expression reads the transceiver only after a successful link, then fails on null.
    // The reference g_object_get returns is owned by m_transceiver.
    if (gst_pad_link(valveSrc.get(), chain->m_webrtcPad.get()) != GST_PAD_LINK_OK ||
        (g_object_get(chain->m_webrtcPad.get(), "transceiver", &transceiver, nullptr), !transceiver)) {
        return rollback();
    }
    chain->m_transceiver.reset(transceiver);
    CapsPtr preferences(gst_caps_from_string(opusPreferenceCaps().toUtf8().constData()));
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                 preferences.get(), nullptr);
    // Added elements stay in NULL until synced with the pipeline. Doing this last means no data
    // flows before the links and transceiver are set.
    for (GstElement *element : elements) {
        gst_element_sync_state_with_parent(element);
    }
    return chain;
}

bool GstAudioSendChain::startEncoder(const RTCRtpCodecParameters &codec)
{
    // Once started, later calls return true without checking or applying the codec.
    if (m_started) {
        return true;
    }
    // The name is compared case-insensitively, so "OPUS" also matches. Any other codec leaves the
    // chain unstarted and the valve shut.
    if (codec.name.compare(QLatin1String("opus"), Qt::CaseInsensitive) != 0) {
        return false;
    }
    g_object_set(m_pay.get(), "pt", guint(codec.payloadType), nullptr);
    m_started = true;
    updateValve();
    return true;
}

void GstAudioSendChain::setSsrc(quint32 ssrc)
{
    // The valve is still shut: no packet has gone out under another SSRC.
    g_object_set(m_pay.get(), "ssrc", guint(ssrc), nullptr);
}

void GstAudioSendChain::setMidExtension(int id, const QString &mid)
{
    // Only the first call made before startEncoder has an effect. Later ones are ignored.
    if (!m_midExtension && !m_started) {
        m_midExtension = addMidExtension(m_pay.get(), id, mid);
    }
}

void GstAudioSendChain::applyEncoding(const RTCRtpEncodingParameters &encoding)
{
    // Absent, zero or negative values leave the encoder's bitrate unchanged. Others are clamped
    // into 4000..650000, so 1000000 becomes 650000 and 2000 becomes 4000.
    if (encoding.maxBitrateBps && *encoding.maxBitrateBps > 0) {
        g_object_set(m_encoder.get(), "bitrate", std::clamp(*encoding.maxBitrateBps, 4000, 650000), nullptr);
    }
    // Applied even when no bitrate is given.
    m_active = encoding.isActive;
    updateValve();
}

void GstAudioSendChain::stop()
{
    // No method clears m_stopped, so after stop the valve stays shut.
    m_stopped = true;
    updateValve();
}

void GstAudioSendChain::updateValve()
{
    // Drops unless all three hold. For example, started and active but stopped gives drop = TRUE.
    g_object_set(m_valve.get(), "drop", gboolean(!(m_started && m_active && !m_stopped)), nullptr);
}

} // namespace platform
