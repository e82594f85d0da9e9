/*
 * Wraps one webrtcbin send-only transceiver and its GstSendChain, and edits the SDP for it. Before
 * the first offer, setSsrc fixes the SSRC and pushes it into the chain and into webrtcbin's
 * codec-preferences caps. Once an offer exists, offerApplied records this transceiver's mid and
 * withStreamIds rewrites its msid lines. answerApplied reads the direction, the codecs and the
 * header extension ids from the answer, then starts the encoder. The sender holds a raw pointer to
 * the chain. detachChain clears that pointer in release() and in the destructor, before the chain
 * goes.
 */
#include "Platform/WebRTC/GstRTCRtpTransceiver.h"

#include "Platform/WebRTC/GstRTCMapping.h"
#include "Platform/WebRTC/GstRTCOfferEdits.h"
#include "Platform/WebRTC/PlayoutDelayExtension.h"

#include <gst/rtp/gstrtphdrext.h>

#include <algorithm>

namespace platform {

using namespace gst_rtc;

namespace {

// RFC 4566 token-char: what an msid-id and msid-appdata may hold, 1 to 64 of them.
bool isSdpToken(const QString &text)
{
    // The length bound is in UTF-16 units. An empty id fails, so an empty track id leaves the
    // offer unchanged.
    if (text.isEmpty() || text.size() > 64) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return u == 0x21 || (u >= 0x23 && u <= 0x27) || u == 0x2A || u == 0x2B || u == 0x2D || u == 0x2E ||
               (u >= 0x30 && u <= 0x39) || (u >= 0x41 && u <= 0x5A) || (u >= 0x5E && u <= 0x7E);
    });
}

} // namespace

QString gst_rtc::withMediaStreamIds(const QString &sdp, int ordinal, const QStringList &streamIds, const QString &trackId)
{
    // One bad id rejects the whole rewrite, so a section never names only some of its streams.
    if (!isSdpToken(trackId) || !std::all_of(streamIds.begin(), streamIds.end(), isSdpToken)) {
        return sdp;
    }
    // An a=ssrc msid attribute carries a single stream, so only the first id, or "-" when there is
    // none, goes there.
    const QString firstStream = streamIds.isEmpty() ? QStringLiteral("-") : streamIds.first();
    // The offer keeps its own line ending, CRLF when any line has it, so the join below gives back
    // the same form.
    const QString eol = sdp.contains(QStringLiteral("\r\n")) ? QStringLiteral("\r\n") : QStringLiteral("\n");
    // Text that ends with a line ending splits into a final empty element. The branch at the final
    // line relies on this.
    const QStringList lines = sdp.split(eol);
    QStringList out;
    int mediaSeen = 0;
    bool inTarget = false;
    bool found = false;
    // The msid lines go at the end of the target section: just before the next m= line, or before
    // the final line end.
    const auto addMsidLines = [&] {
        for (const QString &stream : streamIds.isEmpty() ? QStringList{QStringLiteral("-")} : streamIds) {
            out.append(QStringLiteral("a=msid:") + stream + u' ' + trackId);
        }
    };
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines[i];
        if (line.startsWith(QLatin1String("m="))) {
            if (inTarget) {
                addMsidLines();
            }
            // Application sections never become the target and are not counted, because the
            // short-circuit skips the increment. With sections audio, application, video and
            // ordinal 1, audio is 0 and video is 1.
            inTarget = !line.startsWith(QLatin1String("m=application")) && mediaSeen++ == ordinal;
            found = found || inTarget;
        } else if (inTarget && line.isEmpty() && i == lines.size() - 1) {
            addMsidLines(); // the target is the last section: before the final line end
            inTarget = false;
        } else if (inTarget && line.startsWith(QLatin1String("a=msid:"))) {
            continue;
        } else if (inTarget && line.startsWith(QLatin1String("a=ssrc:")) && line.contains(QLatin1String(" msid:"))) {
            // section(u' ', 0, 0) keeps the "a=ssrc:<n>" prefix. So "a=ssrc:7 msid:x y" becomes
            // "a=ssrc:7 msid:<first stream> <track>".
            out.append(line.section(u' ', 0, 0) + QStringLiteral(" msid:") + firstStream + u' ' + trackId);
            continue;
        }
        out.append(line);
    }
    // Reached when the target is the last section and the text has no final line ending.
    if (inTarget) {
        addMsidLines();
    }
    // When no section matched, the original text comes back, not the re-joined copy.
    return found ? out.join(eol) : sdp;
}

bool gst_rtc::addMidExtension(GstElement *payloader, int id, const QString &mid)
{
    // Returns false when no header extension implementation is registered for the URI.
    GstRTPHeaderExtension *extension = gst_rtp_header_extension_create_from_uri(MidExtensionUri);
    if (!extension) {
        return false;
    }
    gst_rtp_header_extension_set_id(extension, guint(id));
    g_object_set(extension, "mid", mid.toUtf8().constData(), nullptr);
    g_signal_emit_by_name(payloader, "add-extension", extension);
    // Drops the reference created above, once the signal has handed the extension to the
    // payloader.
    gst_object_unref(extension);
    return true;
}

Expected<void, Error> GstRTCRtpSender::setParameters(RTCRtpParameters parameters)
{
    if (parameters.encodings.isEmpty()) {
        return Unexpected{rtcError(RTCErrorCode::OperationFailed, QStringLiteral("A sender needs one encoding."))};
    }
    if (parameters.encodings.size() > 1) {
        // One encoder per chain: no simulcast.
        return Unexpected{rtcError(RTCErrorCode::Unsupported, QStringLiteral("Only one encoding can be sent."))};
    }
    // Only the encodings and the degradation preference are taken. The negotiated codecs in
    // m_parameters stay as the last answer set them.
    m_parameters.encodings = parameters.encodings;
    m_parameters.degradationPreference = parameters.degradationPreference;
    // After release() there is no chain: the values are stored and nothing is applied.
    if (m_chain) {
        m_chain->setDegradationPreference(m_parameters.degradationPreference);
        m_chain->applyEncoding(m_parameters.encodings.first());
    }
    return {};
}

GstRTCRtpTransceiver::GstRTCRtpTransceiver(RTCRtpMediaType mediaType, QString senderId,
                                           std::shared_ptr<RTCMediaStreamTrack> track, std::unique_ptr<GstSendChain> chain,
                                           RTCRtpTransceiverInit init)
    : m_mediaType(mediaType), m_chain(std::move(chain)),
      m_sender(std::make_shared<GstRTCRtpSender>(std::move(senderId), std::move(track), m_chain.get())),
      m_streamIds(std::move(init.streamIds)), m_direction(init.direction)
{
}

GstRTCRtpTransceiver::~GstRTCRtpTransceiver()
{
    // The sender is shared and can outlive this object. Detaching here stops it from pointing at
    // the chain that is destroyed with this object.
    m_sender->detachChain();
}

std::optional<QString> GstRTCRtpTransceiver::mid() const
{
    if (!m_chain || !m_chain->transceiver()) {
        // Before an answer, and after release(), the mid comes from m_mid, which offerApplied
        // recorded.
        return m_mid;
    }
    gchar *mid = nullptr;
    g_object_get(m_chain->transceiver(), "mid", &mid, nullptr);
    GCharPtr owned(mid);
    return mid ? std::optional<QString>(QString::fromUtf8(mid)) : m_mid;
}

void GstRTCRtpTransceiver::offerApplied(const QString &offerSdp, int ordinal)
{
    // webrtcbin writes one m-line per transceiver in the order they were made, then the data
    // channels' line; its own mline index is not filled in before an answer.
    const auto summary = summarizeSdp(offerSdp);
    if (!summary) {
        return;
    }
    int seen = 0;
    for (const SdpMedia &media : summary->media) {
        // The counting matches withMediaStreamIds. If the summary fails or there is no such
        // section, m_mid stays as it was.
        if (media.media != QLatin1String("application") && seen++ == ordinal) {
            m_mid = media.mid;
            return;
        }
    }
}

void GstRTCRtpTransceiver::setSsrc(quint32 ssrc)
{
    m_ssrc = ssrc;
    if (m_chain) {
        m_chain->setSsrc(ssrc);
        // The current preferences are read back and applied again, so that each structure gains
        // the new ssrc field.
        GstCaps *current = nullptr;
        g_object_get(m_chain->transceiver(), "codec-preferences", &current, nullptr);
        const CapsPtr owned(current);
        applyCodecPreferences(owned.get());
    }
}

void GstRTCRtpTransceiver::applyCodecPreferences(const GstCaps *caps)
{
    // When no preferences are set yet, nothing is written. setCodecPreferences adds the SSRC
    // later.
    if (!caps) {
        return;
    }
    CapsPtr withSsrc(gst_caps_copy(caps));
    // An SSRC of 0 means none is assigned yet, and the caps are then set without an ssrc field.
    if (m_ssrc != 0) {
        for (guint i = 0; i < gst_caps_get_size(withSsrc.get()); ++i) {
            gst_structure_set(gst_caps_get_structure(withSsrc.get(), i), "ssrc", G_TYPE_UINT, guint(m_ssrc), nullptr);
        }
    }
    g_object_set(m_chain->transceiver(), "codec-preferences", withSsrc.get(), nullptr);
}

QString GstRTCRtpTransceiver::msid() const
{
    // For streams {"a", "b"} and track "t" this gives "a t". With no streams it gives "- t".
    return (m_streamIds.isEmpty() ? QStringLiteral("-") : m_streamIds.first()) + u' ' + m_sender->track()->trackId();
}

QString GstRTCRtpTransceiver::withStreamIds(const QString &offerSdp, int ordinal) const
{
    return withMediaStreamIds(offerSdp, ordinal, m_streamIds, m_sender->track()->trackId());
}

Expected<void, Error> GstRTCRtpTransceiver::setCodecPreferences(QList<RTCRtpCodecCapability> codecs)
{
    if (m_stopped || !m_chain) {
        return Unexpected{rtcError(RTCErrorCode::InvalidState, QStringLiteral("The transceiver is stopped."))};
    }
    const QStringList strings = codecPreferenceCaps(codecs);
    if (strings.isEmpty()) {
        return Unexpected{rtcError(RTCErrorCode::Unsupported, QStringLiteral("None of the preferred codecs can be sent."))};
    }
    CapsPtr caps(gst_caps_new_empty());
    for (const QString &text : strings) {
        // Caps strings that fail to parse are skipped.
        if (GstCaps *one = gst_caps_from_string(text.toUtf8().constData())) {
            gst_caps_append(caps.get(), one);
        }
    }
    applyCodecPreferences(caps.get());
    return {};
}

bool GstRTCRtpTransceiver::answerApplied(const QString &answerSdp)
{
    const auto ourMid = mid();
    if (ourMid) {
        m_currentDirection = answeredDirection(answerSdp, *ourMid);
    }
    // Without a mid, the sender's negotiated codecs are cleared.
    const QList<RTCRtpCodecParameters> codecs = ourMid ? negotiatedCodecs(answerSdp, *ourMid) : QList<RTCRtpCodecParameters>{};
    m_sender->setNegotiatedCodecs(codecs);
    // After stop() or release(), only the sender's codecs are updated.
    if (!m_chain || m_stopped) {
        return true;
    }
    if (m_currentDirection == RTCRtpTransceiverDirection::Stopped) {
        stop(); // declined by the viewer: nothing of it is sent
        return true;
    }
    if (const std::optional<int> id = ourMid ? midExtensionId(answerSdp, *ourMid) : std::nullopt) {
        m_chain->setMidExtension(*id, *ourMid);
    }
    if (const std::optional<int> id = ourMid ? headerExtensionId(answerSdp, *ourMid, QLatin1String(PlayoutDelayExtensionUri))
                                             : std::nullopt) {
        m_chain->setPlayoutDelayExtension(*id);
    }
    // The first codec in answer order that is neither rtx, red nor ulpfec is the one encoded. Its
    // startEncoder result is returned.
    for (const RTCRtpCodecParameters &codec : codecs) {
        const QString name = codec.name.toLower();
        if (name != QLatin1String("rtx") && name != QLatin1String("red") && name != QLatin1String("ulpfec")) {
            return m_chain->startEncoder(codec);
        }
    }
    return false;
}

void GstRTCRtpTransceiver::release()
{
    stop();
    // The mid is saved before the chain goes, because mid() reads it from webrtcbin's transceiver
    // through the chain.
    m_mid = mid();
    // The sender is detached before the reset, so it never holds a pointer to a destroyed chain.
    m_sender->detachChain();
    m_chain.reset();
}

void GstRTCRtpTransceiver::stop()
{
    // Both the wanted and the current direction become Stopped, so currentDirection() reports the
    // stop without an answer.
    m_stopped = true;
    m_direction = RTCRtpTransceiverDirection::Stopped;
    m_currentDirection = RTCRtpTransceiverDirection::Stopped;
    if (m_chain) {
        m_chain->stop();
    }
}

} // namespace platform
