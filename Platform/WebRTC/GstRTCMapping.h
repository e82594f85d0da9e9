#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"
#include "Platform/WebRTC/RTCTypes.h"

#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

// The text translations between our WebRTC values and what webrtcbin takes and gives. Pure
// functions, no GStreamer, so they are tested on their own.
namespace platform::gst_rtc {

// The H.264 profiles x264 sends here, best first. Their profile and constraint bytes are the
// ones x264 writes into its SPS (High without constraint flags, Main with constraint_set1,
// baseline with constraint_set0 and 1): webrtcbin refuses a stream whose profile-level-id
// differs from the codec preference it was given.
enum class H264Profile { High, Main, ConstrainedBaseline };
struct H264ProfileInfo {
    H264Profile profile;
    const char *profileIop; // the first four hex digits of profile-level-id
    const char *capsName;   // GStreamer's name in video/x-h264 caps
    int payloadType;
};
inline constexpr H264ProfileInfo H264Profiles[] = {
    {H264Profile::High, "6400", "high", 100},
    {H264Profile::Main, "4d40", "main", 98},
    {H264Profile::ConstrainedBaseline, "42c0", "constrained-baseline", 96},
};
// The profile a profile-level-id names by its first byte (64 High, 4d Main, anything else
// baseline: what x264 falls back to).
const H264ProfileInfo &h264ProfileOf(const QString &profileLevelId);
// Every profile is offered at level 5.1, enough for any screen up to 4K at 30 fps; the stream
// itself names the lowest level that holds its picture.
inline constexpr int OfferedH264LevelIdc = 51; // 5.1, "33" in a profile-level-id
inline constexpr int H264PayloadType = 96; // constrained baseline
inline constexpr int Vp8PayloadType = 97;
inline constexpr int OpusPayloadType = 111;

// ICE servers as webrtcbin's properties want them: the first STUN URL as "stun://host:port"
// and every TURN URL with credentials as "turn(s)://user:password@host:port?transport=...".
// URLs of other schemes, malformed ones and TURN without credentials are left out.
struct IceServerUris {
    std::optional<QString> stunServer;
    QStringList turnServers;
};
IceServerUris iceServerUris(const QList<RTCIceServer> &servers);

// The codecs this engine can send: H.264 High, Main and constrained baseline (x264), then VP8
// (libvpx).
QList<RTCRtpCodecCapability> sendableVideoCodecs();

// The codec-preferences caps (GStreamer caps text, one structure per sendable codec in the
// given order, at most one each of the H.264 profiles and VP8) for the transceiver; empty when
// none of them can be sent.
QStringList codecPreferenceCaps(const QList<RTCRtpCodecCapability> &codecs);
// The profile-level-id every offer and every stream after the payloader says for `profile`:
// its profile and constraint bytes at the offered level ("4d4033").
QString offeredProfileLevelId(const H264ProfileInfo &profile);
// The codec preference of `profile`, under its payload type.
QString h264PreferenceCaps(const H264ProfileInfo &profile);

// The audio transceiver's codec preferences: Opus, stereo-capable as WebRTC announces it.
QString opusPreferenceCaps();

// The media sections of an SDP, in order.
struct SdpMedia {
    QString media;              // "video", "audio", "application"
    int port = 0;               // 0: rejected
    QString protocol;           // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP", ...
    QStringList payloadTypes;   // the format list of the m= line
    std::optional<QString> mid; // a=mid
    int midLines = 0;           // how many a=mid lines the section has
    std::optional<QString> direction; // sendrecv, sendonly, recvonly, inactive
};
struct SdpSummary {
    QList<SdpMedia> media;
    QStringList groups;          // the session's a=group values ("BUNDLE video0 audio1"), in order
    bool hasFingerprint = false; // at session level or in every section
    bool hasIceCredentials = false;
    bool repeatsSessionCredentials = false; // a second session-level ice-ufrag or ice-pwd line
};
// Fails when the text is not an SDP (no v= line first, a malformed m= line).
Expected<SdpSummary, Error> summarizeSdp(const QString &sdp);

// Checks an answer against the offer it answers before webrtcbin sees it: webrtcbin 1.22 aborts
// the process on some bad answers (a rejected BUNDLE m-line, a BUNDLE group other than the
// offer's, a section whose media or transport differs from the offer's), so whatever a viewer
// sends must pass here first. Every section of the offer must be answered in order, with the
// same media, transport and mid (one a=mid line), with ICE credentials (each at most once at
// session level) and a DTLS fingerprint, and (for RTP) with payload types that were offered; the
// answer's session-level groups must be exactly the offer's (its one BUNDLE group, mids in the
// same order). Only an RTP section other than the one carrying the bundle may be rejected (port
// 0), and then its mid leaves the answer's BUNDLE group.
Expected<void, Error> validateAnswer(const QString &offerSdp, const QString &answerSdp);

// The codecs an answer settled on for its first video section, in its order.
// The first of them that carries media (not rtx, red or ulpfec) is what gets encoded.
QList<RTCRtpCodecParameters> negotiatedVideoCodecs(const QString &answerSdp);
// The same for the section with `mid`.
QList<RTCRtpCodecParameters> negotiatedCodecs(const QString &answerSdp, const QString &mid);

// The current direction of the section `mid` from the answer's point of view turned to ours:
// the answer's recvonly is our sendonly.
std::optional<RTCRtpTransceiverDirection> answeredDirection(const QString &answerSdp, const QString &mid);

// The mid of the m-line at `index`, and the index of the m-line with `mid`.
std::optional<QString> midAt(const QString &sdp, int index);
std::optional<int> indexOfMid(const QString &sdp, const QString &mid);

// A remote candidate as webrtcbin's add-ice-candidate takes it: "candidate:..." without "a=".
// Empty for an end-of-candidates marker.
QString candidateLine(const QString &candidate);

// The size the encoder gets: the input fitted into `bound` (when given) keeping its aspect
// ratio, then divided by `scaleDownBy` (1 when absent or below 1); never larger than the input,
// even in both directions (I420 needs it), at least 2x2.
QSize scaledOutputSize(QSize input, std::optional<QSize> bound, std::optional<double> scaleDownBy);

// What an H.264 level allows (ITU-T H.264 table A-1): frame size in macroblocks, macroblocks
// per second and bitrate (Baseline and Main; High may send a quarter more).
struct H264LevelLimits {
    int levelIdc = 0; // 31 for 3.1
    int maxFrameMacroblocks = 0;
    int maxMacroblocksPerSecond = 0;
    int maxBitrateKbps = 0;
    // As x264 and GStreamer caps name it: "3.1", "4".
    QString name() const
    {
        return levelIdc % 10 ? QStringLiteral("%1.%2").arg(levelIdc / 10).arg(levelIdc % 10) : QString::number(levelIdc / 10);
    }
};
// The limits of the level a profile-level-id names (its last byte); none when it names no level
// this table knows.
std::optional<H264LevelLimits> h264LevelLimits(const QString &profileLevelId);
// The lowest level that holds `size` at `fps` frames a second and `bitrateBps`, at most 5.1 (what
// the offer announces): the level the stream's SPS names, so that it tells the truth.
H264LevelLimits h264LevelFor(QSize size, int fps, qint64 bitrateBps, H264Profile profile);
// Every level up to the one the offer announces, lowest first (10 for 1 … 51 for 5.1).
QList<int> offeredH264LevelIdcs();

// The SDP with every ice-ufrag and ice-pwd line replaced: how fresh ICE credentials get into
// a restart offer, as webrtcbin 1.22 keeps offering the old ones.
QString withIceCredentials(const QString &sdp, const QString &ufrag, const QString &pwd);

// webrtcbin's statistics field names ("bytes-sent") in W3C spelling ("bytesSent").
QString w3cStatName(const QString &gstName);

} // namespace platform::gst_rtc
