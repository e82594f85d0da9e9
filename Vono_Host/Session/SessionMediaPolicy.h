#pragma once

#include "Platform/WebRTC/RTCTypes.h"
#include "Vono_Host/Capture/StreamQualitySettings.h"

#include <QList>
#include <QString>

namespace platform {
class RTCMediaStreamTrack;
}

// How the host's video sender is set up for a session: which codecs it offers first, the H.264
// level it announces and the encoding limits it applies. Pure functions of their inputs; the
// session coordinator applies the results and logs the texts.
namespace vono::media_policy {

// Higher is preferred. Retransmission and redundancy formats rank below every real codec so
// that they never lead the offer.
int codecScore(const platform::RTCRtpCodecCapability &codec, const StreamQualitySettings &settings);

// Highest score first; codecs with equal scores keep their relative order.
QList<platform::RTCRtpCodecCapability> preferredCodecOrder(QList<platform::RTCRtpCodecCapability> codecs,
                                                           const StreamQualitySettings &settings);

// "H264[42e01f]", "VP9[2]", "VP8[-]".
QString codecPreferenceLabel(const platform::RTCRtpCodecCapability &codec);
QString codecPreferenceLabels(const QList<platform::RTCRtpCodecCapability> &codecs); // " > "

struct LevelPin {
    QString sdp;
    bool pinned = false; // the text changed
    bool found = false;  // it holds a profile-level-id (all at 5.1 already when not pinned)
};

// Rewrites the level byte of every H.264 profile-level-id to 5.1 (0x33): the encoder runs at
// that level so that large desktops fit, and the offer has to announce what it will send.
LevelPin pinH264Level(const QString &sdp);

// The floor the sender keeps: the configured minimum, raised to a quarter of the maximum but
// no further than 1.5 Mbit/s.
qint64 minimumBitrate(const StreamQualitySettings &settings);

platform::RTCRtpEncodingParameters senderEncoding(const StreamQualitySettings &settings);

// The fast preset gives up picture size to keep motion smooth; the others keep the picture.
platform::RTCDegradationPreference degradationPreference(const StreamQualitySettings &settings);
QString degradationName(platform::RTCDegradationPreference preference);

// `current` with every encoding replaced by senderEncoding (one is added when there is none)
// and the degradation preference set; the negotiated codecs are left as they are.
platform::RTCRtpParameters configuredSenderParameters(platform::RTCRtpParameters current,
                                                      const StreamQualitySettings &settings);

// One log line describing what was applied; `track` may be null.
QString configuredSenderLine(const platform::RTCRtpParameters &applied, const StreamQualitySettings &settings,
                             const platform::RTCMediaStreamTrack *track);

} // namespace vono::media_policy
