#include "Platform/WebRTC/GstVideoSendChain.h"

#include "Platform/WebRTC/GstRTCMapping.h"
#include "Platform/WebRTC/PlayoutDelayExtension.h"

#include <gst/app/gstappsrc.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <iterator>
#include <vector>

namespace platform {

using namespace gst_rtc;

struct GstVideoSendChain::Counters {
    std::atomic<std::uint64_t> framesEncoded{0};
    std::atomic<std::uint64_t> keyFramesEncoded{0};
    std::atomic<std::uint64_t> framesSent{0};
    std::atomic<std::uint64_t> encodeTimeNs{0};
};

namespace {

using CountersRef = std::shared_ptr<GstVideoSendChain::Counters>;

GQuark chainQuark()
{
    static const GQuark quark = g_quark_from_static_string("platform-video-send-chain");
    return quark;
}

std::uint64_t monotonicNs()
{
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Marks when a frame went into the encoder, on the frame itself: matching x264enc's output to
// its input by PTS found no frame at all here, as its output timestamps are not the input's.
// The encoder base class copies untagged metas from a frame's input to its output.
GstCaps *encoderInputReference()
{
    static GstCaps *const reference = gst_caps_new_empty_simple("timestamp/x-platform-encoder-input"); // process lifetime
    return reference;
}

GstPadProbeReturn onEncoderInput(GstPad *, GstPadProbeInfo *info, gpointer)
{
    if (GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
        buffer = gst_buffer_make_writable(buffer);
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        gst_buffer_add_reference_timestamp_meta(buffer, encoderInputReference(), monotonicNs(), GST_CLOCK_TIME_NONE);
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onEncoderOutput(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstVideoSendChain::Counters &counters = **static_cast<CountersRef *>(data);
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer || GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER)) {
        return GST_PAD_PROBE_OK;
    }
    ++counters.framesEncoded;
    if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
        ++counters.keyFramesEncoded;
    }
    if (GstReferenceTimestampMeta *entered = gst_buffer_get_reference_timestamp_meta(buffer, encoderInputReference())) {
        const std::uint64_t now = monotonicNs();
        counters.encodeTimeNs += now > entered->timestamp ? now - entered->timestamp : 0;
        // Ours only: the payloader would copy it onto every RTP packet.
        buffer = gst_buffer_make_writable(buffer);
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        if ((entered = gst_buffer_get_reference_timestamp_meta(buffer, encoderInputReference()))) {
            gst_buffer_remove_meta(buffer, &entered->parent);
        }
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onPayloaderInput(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    const GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER)) {
        ++(*static_cast<CountersRef *>(data))->framesSent;
    }
    return GST_PAD_PROBE_OK;
}

void addBufferProbe(GstElement *element, const char *padName, GstPadProbeCallback callback, const CountersRef &counters)
{
    PadPtr pad(gst_element_get_static_pad(element, padName));
    if (pad) {
        gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, callback, new CountersRef(counters),
                          [](gpointer data) { delete static_cast<CountersRef *>(data); });
    }
}

// The frame's planes as the buffer's memory, read-only, each holding the frame's storage until
// GStreamer lets go of it; a video meta gives their strides.
GstBuffer *wrappedFrame(const RTCVideoFrame &frame, GstVideoFormat format)
{
    const int planeCount = frame.format == RTCPixelFormat::BGRA ? 1 : 2;
    GstBuffer *buffer = gst_buffer_new();
    gsize offsets[GST_VIDEO_MAX_PLANES] = {};
    gint strides[GST_VIDEO_MAX_PLANES] = {};
    gsize total = 0;
    for (int index = 0; index < planeCount; ++index) {
        const auto plane = std::size_t(index);
        const int rows = index == 0 ? frame.height : (frame.height + 1) / 2;
        const int rowBytes = frame.format == RTCPixelFormat::BGRA ? frame.width * 4
                                                                  : (index == 0 ? frame.width : (frame.width + 1) / 2 * 2);
        // The last row needs only its pixels, not the whole stride.
        const gsize size = gsize(frame.strides[plane]) * gsize(rows - 1) + gsize(rowBytes);
        gst_buffer_append_memory(
            buffer, gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t *>(frame.planes[plane]), size,
                                           0, size, new std::shared_ptr<const void>(frame.storage),
                                           [](gpointer owner) { delete static_cast<std::shared_ptr<const void> *>(owner); }));
        offsets[plane] = total;
        strides[plane] = frame.strides[plane];
        total += size;
    }
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, format, guint(frame.width), guint(frame.height),
                                   guint(planeCount), offsets, strides);
    return buffer;
}

// A picture as VP8 must carry it: I420 in the limited-range BT.601 colours every VP8 decoder
// assumes. NV12 comes from capture in full-range BT.709, so it goes through RGB, a band of rows
// at a time so that the intermediate stays in the cache; BGRA takes one pass. About a
// millisecond at 1080p, where videoconvert took several on its own thread, and its first
// conversion 30-70 ms while it set itself up.
void toVp8Picture(const RTCVideoFrame &frame, GstVideoFrame &out, std::vector<std::uint8_t> &band)
{
    auto *y = static_cast<std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&out, 0));
    auto *u = static_cast<std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&out, 1));
    auto *v = static_cast<std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&out, 2));
    const int yStride = GST_VIDEO_FRAME_PLANE_STRIDE(&out, 0);
    const int uStride = GST_VIDEO_FRAME_PLANE_STRIDE(&out, 1);
    const int vStride = GST_VIDEO_FRAME_PLANE_STRIDE(&out, 2);
    if (frame.format == RTCPixelFormat::BGRA) {
        // libyuv's ARGB is B, G, R, A in memory.
        libyuv::ARGBToI420(frame.planes[0], frame.strides[0], y, yStride, u, uStride, v, vStride, frame.width, frame.height);
        return;
    }
    constexpr int BandRows = 16; // even: each band starts on a chroma row
    const int bandStride = frame.width * 4;
    band.resize(std::size_t(bandStride) * BandRows);
    for (int row = 0; row < frame.height; row += BandRows) {
        const int rows = std::min(BandRows, frame.height - row);
        const int chromaRow = row / 2;
        libyuv::NV12ToARGBMatrix(frame.planes[0] + std::ptrdiff_t(row) * frame.strides[0], frame.strides[0],
                                 frame.planes[1] + std::ptrdiff_t(chromaRow) * frame.strides[1], frame.strides[1],
                                 band.data(), bandStride, &libyuv::kYuvF709Constants, frame.width, rows);
        libyuv::ARGBToI420(band.data(), bandStride, y + std::ptrdiff_t(row) * yStride, yStride,
                           u + std::ptrdiff_t(chromaRow) * uStride, uStride, v + std::ptrdiff_t(chromaRow) * vStride,
                           vStride, frame.width, rows);
    }
}

std::optional<int> positive(const std::optional<int> &value)
{
    return value && *value > 0 ? value : std::nullopt;
}

CapsPtr capsFromStrings(const QStringList &strings)
{
    CapsPtr caps(gst_caps_new_empty());
    for (const QString &text : strings) {
        if (GstCaps *one = gst_caps_from_string(text.toUtf8().constData())) {
            gst_caps_append(caps.get(), one);
        }
    }
    return caps;
}

} // namespace

std::unique_ptr<GstVideoSendChain> GstVideoSendChain::create(GstElement *pipeline, GstElement *webrtcbin,
                                                             std::shared_ptr<GstRTCVideoTrack> track)
{
    std::unique_ptr<GstVideoSendChain> chain(new GstVideoSendChain);
    chain->m_track = std::move(track);
    chain->m_pipeline = pipeline;
    chain->m_webrtcbin = webrtcbin;
    chain->m_counters = std::make_shared<Counters>();
    chain->m_appsrc = makeElement("appsrc");
    ElementPtr convert = makeElement("videoconvert");
    ElementPtr scale = makeElement("videoscale");
    chain->m_scaleCaps = makeElement("capsfilter");
    chain->m_queue = makeElement("queue");
    GstElement *elements[] = {chain->m_appsrc.get(), convert.get(), scale.get(), chain->m_scaleCaps.get(),
                              chain->m_queue.get()};
    for (GstElement *element : elements) {
        if (!element) {
            return nullptr;
        }
    }

    // A live source; pushFrame() stamps each buffer with its grab time. While the pipeline is
    // not playing yet, old frames are dropped rather than queued.
    g_object_set(chain->m_appsrc.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE,
                 "max-buffers", guint64(2), nullptr);
    gst_util_set_object_arg(G_OBJECT(chain->m_appsrc.get()), "leaky-type", "downstream");
    CapsPtr i420(gst_caps_from_string("video/x-raw,format=I420"));
    g_object_set(chain->m_scaleCaps.get(), "caps", i420.get(), nullptr);
    g_object_set(chain->m_queue.get(), "max-size-buffers", 2u, "max-size-bytes", 0u, "max-size-time", guint64(0), nullptr);
    gst_util_set_object_arg(G_OBJECT(chain->m_queue.get()), "leaky", "downstream");

    for (GstElement *element : elements) {
        gst_bin_add(GST_BIN(pipeline), element);
    }
    // A chain that fails half way leaves nothing behind in the pipeline.
    struct Rollback {
        GstElement *pipeline;
        GstVideoSendChain *chain;
        GstElement *const *elements;
        std::size_t count;
        bool armed = true;
        ~Rollback()
        {
            if (!armed) {
                return;
            }
            chain->m_webrtcPad.reset(); // given back to webrtcbin
            for (std::size_t i = 0; i < count; ++i) {
                gst_element_set_state(elements[i], GST_STATE_NULL);
                gst_bin_remove(GST_BIN(pipeline), elements[i]);
            }
        }
    } rollback{pipeline, chain.get(), elements, std::size(elements)};
    if (!gst_element_link_many(chain->m_appsrc.get(), convert.get(), scale.get(), chain->m_scaleCaps.get(),
                               chain->m_queue.get(), nullptr)) {
        return nullptr;
    }

    // The pad first, then its transceiver: add-transceiver before the pad request makes a
    // second, sendrecv m-line in 1.22.
    chain->m_webrtcPad.reset(gst_element_request_pad_simple(webrtcbin, "sink_%u"));
    if (!chain->m_webrtcPad) {
        return nullptr;
    }
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_object_get(chain->m_webrtcPad.get(), "transceiver", &transceiver, nullptr);
    if (!transceiver) {
        return nullptr;
    }
    chain->m_transceiver.reset(transceiver);
    CapsPtr preferences = capsFromStrings(codecPreferenceCaps(sendableVideoCodecs()));
    // NACK with RTX: without it the picture froze at 5 % loss.
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                 preferences.get(), "do-nack", TRUE, nullptr);

    for (GstElement *element : elements) {
        gst_element_sync_state_with_parent(element);
    }
    rollback.armed = false;
    // Cleared by the destructor: statistics() finds the chain through its pad on the main thread.
    g_object_set_qdata(G_OBJECT(chain->m_webrtcPad.get()), chainQuark(), chain.get());
    chain->m_track->gstSource()->attach(chain.get());
    chain->m_attached = true;
    return chain;
}

bool GstVideoSendChain::startEncoder(const RTCRtpCodecParameters &codec)
{
    if (m_encoder) {
        return true; // one codec for the life of the connection; renegotiations keep it
    }
    const bool h264 = codec.name.compare(QLatin1String("H264"), Qt::CaseInsensitive) == 0;
    const bool vp8 = codec.name.compare(QLatin1String("VP8"), Qt::CaseInsensitive) == 0;
    if (!h264 && !vp8) {
        return false;
    }
    std::vector<ElementPtr> elements;
    if (h264) {
        elements.push_back(makeElement("x264enc"));
        elements.push_back(makeElement("capsfilter"));
        elements.push_back(makeElement("h264parse"));
        elements.push_back(makeElement("rtph264pay"));
        elements.push_back(makeElement("capssetter"));
    } else {
        elements.push_back(makeElement("vp8enc"));
        elements.push_back(makeElement("rtpvp8pay"));
    }
    for (const ElementPtr &element : elements) {
        if (!element) {
            return false;
        }
    }
    GstElement *encoder = elements.front().get();
    GstElement *pay = elements[elements.size() - (h264 ? 2 : 1)].get();
    if (h264) {
        // The profile the viewer picked among those offered: its payload type names it.
        const auto picked = std::find_if(std::begin(H264Profiles), std::end(H264Profiles),
                                         [&](const H264ProfileInfo &info) { return info.payloadType == codec.payloadType; });
        const H264ProfileInfo &profile = picked != std::end(H264Profiles)
                                             ? *picked
                                             : h264ProfileOf(codec.parameters.value(QStringLiteral("profile-level-id")));
        gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
        gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
        // ultrafast leaves out what Main and High add to baseline. CABAC is what makes them worth
        // asking for: on scrolling text (bench/codec) +5 dB at 4 Mbit/s and 14 % fewer bits at
        // Sharp, at the same CPU and latency; 4x4 intra partitions add 0.7-2 dB more. High needs
        // the 8x8 transform in its SPS to be High at all (it adds nothing on text).
        QByteArray options = profile.profile == H264Profile::High   ? "cabac=1:8x8dct=1"
                             : profile.profile == H264Profile::Main ? "cabac=1:partitions=i4x4"
                                                                    : "";
        // A 100 ms rate buffer (x264enc's default is 600 ms) keeps frame sizes even: large
        // bursts make the viewer's jitter buffer grow and cost up to ~50 ms of glass-to-glass.
        // Four slice threads, not x264's 1.5 a core: every frame waits for all of its slices, and
        // on a busy machine one of twelve threads is nearly always waiting for a core. At 60 fps
        // and load 28 on 8 cores that held frames 27-495 ms (median) and the pipeline dropped
        // them; four took 7-18 ms for less CPU. A 4K frame takes four 29 ms at load 8-12, within
        // a 30 fps interval (twelve: 28-50 ms at load 20-24).
        g_object_set(encoder, "option-string", options.constData(), "key-int-max", 3000u, "vbv-buf-capacity", 100u,
                     "threads", 4u, nullptr);
        // The level: x264 takes it from the caps after it, which follow the picture
        // (updateOutput), so the SPS names the lowest level that holds it. webrtcbin, though,
        // refuses a stream whose profile-level-id differs from its codec preference, and stops
        // the stream when it changes: after the payloader, the stream keeps saying the level the
        // offer announced, the highest the SPS can name.
        {
            // The capture thread sets the levels through it (updateOutput).
            std::lock_guard lock(m_encodingMutex);
            m_h264ProfileCaps.reset(GST_ELEMENT(gst_object_ref(elements[1].get())));
            m_h264Profile = profile;
            m_h264LevelIdc.reset();
            setH264Levels({});
        }
        CapsPtr announced(gst_caps_new_simple("application/x-rtp", "profile-level-id", G_TYPE_STRING,
                                              offeredProfileLevelId(profile).toLatin1().constData(), nullptr));
        g_object_set(elements.back().get(), "caps", announced.get(), nullptr);
        setH264Preference(profile);
        m_encoderChoice = QStringLiteral("H.264 %1 (answered %2), level by picture up to 5.1")
                              .arg(QLatin1String(profile.capsName),
                                   codec.parameters.value(QStringLiteral("profile-level-id"), QStringLiteral("none")));
        g_object_set(pay, "config-interval", -1, nullptr);
        gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    } else {
        // Real time: encode each frame as it comes, constant bit rate, no lag. A fixed speed
        // (negative cpu-used): with a positive one libvpx picks its speed per frame to fill
        // (16 - cpu-used) / 16 of the frame interval, so cpu-used 8 held every frame for half an
        // interval (16.5 ms at 30 fps) and started at its slowest speed for the first key frame.
        // The fastest speed, 16: on a busy machine speed 6 fell behind (19-24 fps at 1080p30) where
        // 16 kept up, and on screen content it costs little picture (PSNR 32.6 against 33.8 dB on
        // scrolling text, 48.4 against 48.1 on a still page). More threads or token partitions
        // stalled on a shared machine, as each row waits for the one above.
        g_object_set(encoder, "deadline", gint64(1), "cpu-used", -16, "lag-in-frames", 0, "keyframe-max-dist", 3000,
                     nullptr);
        gst_util_set_object_arg(G_OBJECT(encoder), "end-usage", "cbr");
    }
    g_object_set(pay, "pt", guint(codec.payloadType), nullptr);
    if (m_ssrc) {
        g_object_set(pay, "ssrc", guint(*m_ssrc), nullptr);
    }
    if (m_midExtension) {
        addMidExtension(pay, m_midExtension->first, m_midExtension->second);
    }
    if (m_playoutDelayExtension) {
        GstRTPHeaderExtension *extension = newPlayoutDelayExtension(*m_playoutDelayExtension);
        g_signal_emit_by_name(pay, "add-extension", extension);
        gst_object_unref(extension);
    }

    for (const ElementPtr &element : elements) {
        gst_bin_add(GST_BIN(m_pipeline), element.get());
    }
    bool linked = gst_element_link(m_queue.get(), encoder);
    for (std::size_t i = 1; linked && i < elements.size(); ++i) {
        linked = gst_element_link(elements[i - 1].get(), elements[i].get());
    }
    PadPtr paySrc(gst_element_get_static_pad(elements.back().get(), "src"));
    if (!linked || gst_pad_link(paySrc.get(), m_webrtcPad.get()) != GST_PAD_LINK_OK) {
        for (const ElementPtr &element : elements) {
            gst_element_set_state(element.get(), GST_STATE_NULL);
            gst_bin_remove(GST_BIN(m_pipeline), element.get());
        }
        return false;
    }
    installProbes(encoder, pay);
    for (const ElementPtr &element : elements) {
        gst_element_sync_state_with_parent(element.get());
    }
    // Without a maximum from the encoding, the encoder's own default stays the ceiling.
    if (vp8) {
        gint bps = 0;
        g_object_get(encoder, "target-bitrate", &bps, nullptr);
        m_encoderDefaultBps = std::max(1000, bps);
    } else {
        guint kbps = 0;
        g_object_get(encoder, "bitrate", &kbps, nullptr);
        m_encoderDefaultBps = int(std::clamp<guint>(kbps, 1, INT_MAX / 1000)) * 1000;
    }
    m_encoder = std::move(elements.front());
    m_isVp8 = vp8;
    m_outputDirty = true; // the encoder's pixel format
    updateLimits();
    applyController();
    // Frames go in only from now on: before, the queue had nowhere to send them.
    m_encoderRunning = true;
    // A still screen brings no new frame: the viewer's first picture is the last one captured.
    repeatLastFrame();

    // Safe to capture `this`: the timer dies with the chain.
    m_feedbackTimer = std::make_unique<QTimer>();
    QObject::connect(m_feedbackTimer.get(), &QTimer::timeout, [this] { onFeedbackTimer(); });
    m_feedbackTimer->start(1000);
    m_sinceTick.start();
    return true;
}

void GstVideoSendChain::setH264Preference(const H264ProfileInfo &profile)
{
    CapsPtr caps(gst_caps_from_string(h264PreferenceCaps(profile).toUtf8().constData()));
    if (!caps || gst_caps_is_empty(caps.get())) {
        return;
    }
    if (m_ssrc) {
        gst_structure_set(gst_caps_get_structure(caps.get(), 0), "ssrc", G_TYPE_UINT, guint(*m_ssrc), nullptr);
    }
    g_object_set(m_transceiver.get(), "codec-preferences", caps.get(), nullptr);
}

void GstVideoSendChain::setH264Levels(const QList<int> &levelIdcs)
{
    if (!m_h264ProfileCaps || !m_h264Profile) {
        return;
    }
    GstStructure *structure = gst_structure_new("video/x-h264", "profile", G_TYPE_STRING, m_h264Profile->capsName, nullptr);
    if (!levelIdcs.isEmpty()) {
        GValue list = G_VALUE_INIT;
        gst_value_list_init(&list, guint(levelIdcs.size()));
        for (const int idc : levelIdcs) {
            GValue name = G_VALUE_INIT;
            g_value_init(&name, G_TYPE_STRING);
            g_value_set_string(&name, H264LevelLimits{idc}.name().toLatin1().constData());
            gst_value_list_append_and_take_value(&list, &name);
        }
        gst_structure_take_value(structure, "level", &list);
    }
    CapsPtr caps(gst_caps_new_full(structure, nullptr));
    g_object_set(m_h264ProfileCaps.get(), "caps", caps.get(), nullptr);
}

void GstVideoSendChain::installProbes(GstElement *encoder, GstElement *payloader)
{
    addBufferProbe(encoder, "sink", onEncoderInput, m_counters);
    addBufferProbe(encoder, "src", onEncoderOutput, m_counters);
    addBufferProbe(payloader, "sink", onPayloaderInput, m_counters);
}

GstVideoSendChain *GstVideoSendChain::fromWebrtcPad(GstPad *pad)
{
    return pad ? static_cast<GstVideoSendChain *>(g_object_get_qdata(G_OBJECT(pad), chainQuark())) : nullptr;
}

GstVideoSendChain::~GstVideoSendChain()
{
    if (m_webrtcPad) {
        g_object_set_qdata(G_OBJECT(m_webrtcPad.get()), chainQuark(), nullptr);
    }
    // Off the source first: no frame is being pushed in when the members then give webrtcbin its
    // pad back and drop the transceiver and the elements.
    stop();
}

void GstVideoSendChain::stop()
{
    if (m_feedbackTimer) {
        m_feedbackTimer->stop();
    }
    if (m_attached) {
        m_track->gstSource()->detach(this);
        m_attached = false;
    }
}

SendRateLimits GstVideoSendChain::currentLimits() const
{
    SendRateLimits limits;
    limits.maxBitrateBps = m_maxBitrateBps.value_or(m_encoderDefaultBps);
    limits.minBitrateBps = m_minBitrateBps.value_or(SendRateLimits{}.minBitrateBps);
    limits.preference = m_preference.value_or(RTCDegradationPreference::Balanced);
    if (const auto format = m_track->gstSource()->outputFormat(); format && format->fps > 0) {
        limits.baseFramerate = format->fps;
    }
    if (m_encodingMaxFramerate) {
        limits.baseFramerate = std::min(limits.baseFramerate, *m_encodingMaxFramerate);
    }
    return limits;
}

void GstVideoSendChain::updateLimits()
{
    const SendRateLimits limits = currentLimits();
    {
        std::lock_guard lock(m_encodingMutex);
        if (m_bitrateCeilingBps != limits.maxBitrateBps) {
            m_bitrateCeilingBps = limits.maxBitrateBps;
            m_outputDirty = true; // the level may change with it
        }
    }
    if (!(limits == m_controller.limits())) {
        m_controller.setLimits(limits);
    }
}

void GstVideoSendChain::applyController()
{
    const int bps = m_controller.targetBitrateBps();
    if (m_encoder && m_appliedBitrateBps != bps) {
        if (m_isVp8) {
            g_object_set(m_encoder.get(), "target-bitrate", std::max(1000, bps), nullptr);
        } else {
            g_object_set(m_encoder.get(), "bitrate", guint(std::max(1, bps / 1000)), nullptr);
        }
        m_appliedBitrateBps = bps;
    }
    const std::optional<int> fps = m_controller.maxFramerate();
    const double scale = m_controller.scaleDownBy();
    std::lock_guard lock(m_encodingMutex);
    if (fps != m_controllerMaxFramerate || scale != m_controllerScaleDownBy) {
        m_controllerMaxFramerate = fps;
        m_controllerScaleDownBy = scale;
        m_outputDirty = true;
    }
}

void GstVideoSendChain::onFeedbackTimer()
{
    // Nothing new for a second (a still screen): send the last picture again, so the viewer's
    // decoder, its receiver reports and the ICE liveness check keep hearing from us.
    if (!m_framePushedSinceTick.exchange(false)) {
        repeatLastFrame();
    }
    const quint64 frames = m_counters->framesEncoded;
    if (m_framesAtTick && m_sinceTick.isValid() && m_sinceTick.nsecsElapsed() > 0) {
        m_framesPerSecond = double(frames - *m_framesAtTick) * 1e9 / double(m_sinceTick.nsecsElapsed());
    }
    m_framesAtTick = frames;
    m_sinceTick.start();

    updateLimits();
    const auto ssrc = padSsrc(m_webrtcPad.get());
    const auto report = ssrc ? receiverReport(m_webrtcbin, *ssrc) : std::nullopt;
    if (report) {
        if (!m_lastReport) {
            m_sinceFeedback.start();
        } else if (const auto feedback = feedbackBetween(*m_lastReport, *report)) {
            m_controller.onFeedback(*feedback, double(m_sinceFeedback.nsecsElapsed()) / 1e9);
            m_sinceFeedback.start();
        }
        m_lastReport = report;
    }
    applyController();
}

VideoSenderStatistics GstVideoSendChain::statistics() const
{
    VideoSenderStatistics statistics;
    statistics.framesEncoded = m_counters->framesEncoded;
    statistics.keyFramesEncoded = m_counters->keyFramesEncoded;
    statistics.framesSent = m_counters->framesSent;
    statistics.totalEncodeTimeS = double(m_counters->encodeTimeNs.load()) / 1e9;
    statistics.framesPerSecond = m_framesPerSecond;
    statistics.targetBitrateBps = m_controller.targetBitrateBps();
    statistics.bandwidthLimited = m_controller.isBandwidthLimited();
    if (!m_encoder) {
        return statistics;
    }
    statistics.encoderImplementation =
        QString::fromUtf8(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(gst_element_get_factory(m_encoder.get()))));
    PadPtr input(gst_element_get_static_pad(m_encoder.get(), "sink"));
    CapsPtr caps(input ? gst_pad_get_current_caps(input.get()) : nullptr);
    int width = 0;
    int height = 0;
    if (caps && !gst_caps_is_empty(caps.get()) &&
        gst_structure_get_int(gst_caps_get_structure(caps.get(), 0), "width", &width) &&
        gst_structure_get_int(gst_caps_get_structure(caps.get(), 0), "height", &height)) {
        statistics.frameWidth = width;
        statistics.frameHeight = height;
    }
    if (const auto ssrc = padSsrc(m_webrtcPad.get())) {
        statistics.retransmittedBytesSent = retransmittedBytesSent(m_webrtcbin, *ssrc);
    }
    return statistics;
}

void GstVideoSendChain::requestKeyFrame()
{
    if (!m_encoder) {
        return;
    }
    PadPtr pad(gst_element_get_static_pad(m_encoder.get(), "src"));
    gst_pad_send_event(pad.get(), gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    // The key frame needs a picture to encode, which a still screen does not bring.
    repeatLastFrame();
}

void GstVideoSendChain::applyEncoding(const RTCRtpEncodingParameters &encoding)
{
    m_maxBitrateBps = positive(encoding.maxBitrateBps);
    m_minBitrateBps = positive(encoding.minBitrateBps);
    m_encodingMaxFramerate = positive(encoding.maxFramerate);
    m_active = encoding.isActive;
    updateLimits();
    applyController();
    std::lock_guard lock(m_encodingMutex);
    m_scaleDownBy = encoding.scaleResolutionDownBy;
    m_maxFramerate = encoding.maxFramerate;
    m_outputDirty = true;
}

void GstVideoSendChain::setDegradationPreference(std::optional<RTCDegradationPreference> preference)
{
    m_preference = preference;
    updateLimits();
    applyController();
}

// The frame rate the caps declare when the source names none: the encoders' rate control needs
// one, and a variable rate makes x264 hold each frame until the next arrives.
constexpr int NominalFramerate = 30;

void GstVideoSendChain::updateOutput(const std::optional<GstRTCVideoSource::Format> &format, QSize frameSize)
{
    std::optional<double> scaleDownBy;
    std::optional<int> maxFramerate;
    std::optional<H264ProfileInfo> h264Profile;
    {
        // The encoding's limits and the controller's, whichever is lower.
        std::lock_guard lock(m_encodingMutex);
        const double scale = std::max(1.0, m_scaleDownBy.value_or(1.0)) * m_controllerScaleDownBy;
        scaleDownBy = scale > 1.0 ? std::optional<double>(scale) : std::nullopt;
        maxFramerate = m_maxFramerate;
        h264Profile = m_h264Profile;
        if (m_controllerMaxFramerate && (!maxFramerate || *maxFramerate <= 0 || *m_controllerMaxFramerate < *maxFramerate)) {
            maxFramerate = m_controllerMaxFramerate;
        }
    }
    std::optional<QSize> bound;
    const int sourceFps = format && format->fps > 0 ? format->fps : 0;
    if (format) {
        bound = QSize(format->width, format->height);
    }
    const bool limited = maxFramerate && *maxFramerate > 0 && (sourceFps == 0 || *maxFramerate < sourceFps);
    m_outputFps = limited ? *maxFramerate : (sourceFps > 0 ? sourceFps : NominalFramerate);
    // Capture paces frames at its own rate; only a lower limit needs frames dropped here.
    m_rateGate.setRate(limited ? *maxFramerate : 0);

    const QSize size = gst_rtc::scaledOutputSize(frameSize, bound, scaleDownBy);
    if (h264Profile && !m_isVp8) {
        // The SPS names the lowest level that holds the picture, its rate and the bitrate ceiling:
        // x264 reads it from the caps after it when the new size or rate reaches it.
        std::lock_guard lock(m_encodingMutex);
        const int levelIdc = h264LevelFor(size, m_outputFps, m_bitrateCeilingBps, h264Profile->profile).levelIdc;
        if (m_h264LevelIdc != levelIdc) {
            // x264 takes the first level for the next picture that reaches it. Every other level
            // the offer covers stays allowed after it: changed caps make x264 renegotiate what it
            // is sending now, which may be a level it chose itself (frames that reached it after
            // startEncoder, before this list) or one asked for before, when several changes came
            // before it took any. A list without the level it still sends stopped the stream
            // (not-negotiated), seen on a busy machine.
            m_h264LevelIdc = levelIdc;
            QList<int> allowed{levelIdc};
            for (const int idc : gst_rtc::offeredH264LevelIdcs()) {
                if (idc != levelIdc)
                    allowed << idc;
            }
            setH264Levels(allowed);
        }
    }
    const char *formats = m_isVp8 ? "I420" : "{ NV12, I420 }";
    QByteArray text = QByteArray("video/x-raw,format=(string)") + formats + QByteArray(",width=(int)") +
                      QByteArray::number(size.width()) + QByteArray(",height=(int)") + QByteArray::number(size.height());
    if (m_isVp8) {
        // A VP8 stream cannot say its range or matrix, and decoders take it as limited-range
        // BT.601: capture's full-range BT.709 is converted to that, or every colour shifts.
        text += ",colorimetry=(string)bt601";
    }
    CapsPtr caps(gst_caps_from_string(text.constData()));
    // New caps renegotiate the chain, which waits for the encoder's thread: only for a change.
    GstCaps *current = nullptr;
    g_object_get(m_scaleCaps.get(), "caps", &current, nullptr);
    const CapsPtr held(current);
    if (!held || !gst_caps_is_equal(held.get(), caps.get())) {
        g_object_set(m_scaleCaps.get(), "caps", caps.get(), nullptr);
    }
}

std::optional<GstVideoSendChain::RunningTime> GstVideoSendChain::runningTime() const
{
    GstClock *clock = gst_element_get_clock(m_appsrc.get());
    if (!clock) {
        return std::nullopt;
    }
    const GstClockTime clockNow = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const auto steadyNow = std::int64_t(monotonicNs());
    const GstClockTime base = gst_element_get_base_time(m_appsrc.get());
    if (!GST_CLOCK_TIME_IS_VALID(clockNow) || !GST_CLOCK_TIME_IS_VALID(base) || clockNow < base) {
        return std::nullopt;
    }
    RunningTime time;
    time.nowNs = std::int64_t(clockNow - base);
    time.monotonicToRunningNs = time.nowNs - steadyNow;
    return time;
}

void GstVideoSendChain::pushFrame(const RTCVideoFrame &frame, const std::optional<GstRTCVideoSource::Format> &format)
{
    // Before the encoder runs frames are not sent, but the last one is kept for its start.
    if (!m_active || !m_track->isEnabled()) {
        return;
    }
    // Held to the push: a repeated picture must never go in after caps of another size.
    const std::lock_guard lock(m_lastFrameMutex);
    const bool formatChanged = format.has_value() != m_lastFormat.has_value() ||
                               (format && (format->width != m_lastFormat->width ||
                                           format->height != m_lastFormat->height || format->fps != m_lastFormat->fps));
    const bool dirty = m_outputDirty.exchange(false); // taken whatever else changed
    if (formatChanged || dirty || GST_VIDEO_INFO_WIDTH(&m_info) != frame.width ||
        GST_VIDEO_INFO_HEIGHT(&m_info) != frame.height) {
        m_lastFormat = format;
        updateOutput(format, QSize(frame.width, frame.height));
    }
    // Before the caps change: the last frame kept always matches the caps in force.
    if (m_encoderRunning && !m_rateGate.admit(frame.timestampNs)) {
        return;
    }

    // VP8 takes I420 in its own colours: every picture is converted here, into a buffer of the
    // pipeline's own. H.264 takes capture's NV12 (or BGRA, converted by videoconvert) as it is.
    const bool vp8Picture = m_isVp8;
    const GstVideoFormat videoFormat = vp8Picture                              ? GST_VIDEO_FORMAT_I420
                                       : frame.format == RTCPixelFormat::BGRA ? GST_VIDEO_FORMAT_BGRA
                                                                              : GST_VIDEO_FORMAT_NV12;
    if (!m_hasInfo || GST_VIDEO_INFO_FORMAT(&m_info) != videoFormat || GST_VIDEO_INFO_WIDTH(&m_info) != frame.width ||
        GST_VIDEO_INFO_HEIGHT(&m_info) != frame.height || GST_VIDEO_INFO_FPS_N(&m_info) != m_outputFps) {
        if (!gst_video_info_set_format(&m_info, videoFormat, guint(frame.width), guint(frame.height))) {
            m_hasInfo = false;
            return;
        }
        if (vp8Picture) {
            // What the chain's output caps ask for, so that videoconvert lets it through.
            gst_video_colorimetry_from_string(&m_info.colorimetry, GST_VIDEO_COLORIMETRY_BT601);
        } else if (videoFormat != GST_VIDEO_FORMAT_BGRA) {
            // Capture converts with BT.709 at full range; GStreamer's default for the size
            // (limited range, BT.601 below HD) would shift every colour in the encoder.
            m_info.colorimetry.range = GST_VIDEO_COLOR_RANGE_0_255;
            m_info.colorimetry.matrix = GST_VIDEO_COLOR_MATRIX_BT709;
            m_info.colorimetry.transfer = GST_VIDEO_TRANSFER_BT709;
            m_info.colorimetry.primaries = GST_VIDEO_COLOR_PRIMARIES_BT709;
        }
        // A constant rate, the one capture paces at: with a variable rate (0/1) x264 keeps each
        // frame until the next one comes, to learn its duration; a whole frame interval of delay.
        GST_VIDEO_INFO_FPS_N(&m_info) = m_outputFps;
        GST_VIDEO_INFO_FPS_D(&m_info) = 1;
        m_hasInfo = true;
        CapsPtr caps(gst_video_info_to_caps(&m_info));
        gst_app_src_set_caps(GST_APP_SRC(m_appsrc.get()), caps.get());
    }

    // A frame whose owner lets the pipeline hold its planes goes in as it is; else its pixels are
    // copied into a buffer of the pipeline's own.
    GstBuffer *buffer = frame.storage && !vp8Picture ? wrappedFrame(frame, GST_VIDEO_INFO_FORMAT(&m_info)) : nullptr;
    if (buffer) {
        pushBuffer(frame, buffer);
        return;
    }
    buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&m_info), nullptr);
    GstVideoFrame mapped;
    if (!buffer || !gst_video_frame_map(&mapped, &m_info, buffer, GST_MAP_WRITE)) {
        if (buffer) {
            gst_buffer_unref(buffer);
        }
        return;
    }
    const auto plane = [&mapped](int index) { return static_cast<guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, index)); };
    const auto stride = [&mapped](int index) { return GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, index); };
    if (vp8Picture) {
        toVp8Picture(frame, mapped, m_vp8Band);
    } else {
        const int planeCount = frame.format == RTCPixelFormat::BGRA ? 1 : 2;
        for (int index = 0; index < planeCount; ++index) {
            const int rows = index == 0 ? frame.height : (frame.height + 1) / 2;
            const int rowBytes = frame.format == RTCPixelFormat::BGRA
                                     ? frame.width * 4
                                     : (index == 0 ? frame.width : (frame.width + 1) / 2 * 2);
            for (int row = 0; row < rows; ++row) {
                std::memcpy(plane(index) + std::ptrdiff_t(row) * stride(index),
                            frame.planes[std::size_t(index)] + std::ptrdiff_t(row) * frame.strides[std::size_t(index)],
                            size_t(rowBytes));
            }
        }
    }
    gst_video_frame_unmap(&mapped);
    pushBuffer(frame, buffer);
}

void GstVideoSendChain::pushBuffer(const RTCVideoFrame &frame, GstBuffer *buffer)
{
    m_lastFrame.reset(gst_buffer_ref(buffer));
    if (!m_encoderRunning) {
        gst_buffer_unref(buffer);
        return;
    }
    if (const auto time = runningTime()) {
        const std::int64_t grabbed = frame.timestampNs + time->monotonicToRunningNs;
        GST_BUFFER_PTS(buffer) = GstClockTime(m_timestamps.stamp(grabbed, time->nowNs));
    }
    m_framePushedSinceTick = true;
    gst_app_src_push_buffer(GST_APP_SRC(m_appsrc.get()), buffer); // takes the buffer
}

void GstVideoSendChain::repeatLastFrame()
{
    if (!m_encoderRunning || !m_active || !m_track->isEnabled()) {
        return;
    }
    const std::lock_guard lock(m_lastFrameMutex);
    if (!m_lastFrame) {
        return;
    }
    // What changed since that picture (the encoder's level, the encoding's scale) applies to it
    // too: on a still screen no new picture would bring it.
    if (m_hasInfo && m_outputDirty.exchange(false)) {
        updateOutput(m_lastFormat, QSize(GST_VIDEO_INFO_WIDTH(&m_info), GST_VIDEO_INFO_HEIGHT(&m_info)));
    }
    // Shares the pixels; only the metadata is new. Shown now, after every frame before it.
    GstBuffer *copy = gst_buffer_copy(m_lastFrame.get());
    const auto time = runningTime();
    GST_BUFFER_PTS(copy) = time ? GstClockTime(m_timestamps.stamp(std::nullopt, time->nowNs)) : GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(copy) = GST_CLOCK_TIME_NONE;
    gst_app_src_push_buffer(GST_APP_SRC(m_appsrc.get()), copy); // takes the buffer
}

} // namespace platform
