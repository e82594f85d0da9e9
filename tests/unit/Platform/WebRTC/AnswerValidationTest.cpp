// What a viewer's answer must satisfy before webrtcbin sees it, and what we read from it.
#include "Platform/WebRTC/GstRTCMapping.h"

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::gst_rtc;

namespace {

// The shape webrtcbin offers: BUNDLE of send-only H.264 (with RTX) and the data channel.
const QString Offer = QStringLiteral(
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 application1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abc\r\na=ice-pwd:def\r\n"
    "a=fingerprint:sha-256 AA:BB\r\na=setup:actpass\r\na=sendonly\r\na=mid:video0\r\n"
    "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42c033\r\n"
    "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abc\r\n"
    "a=ice-pwd:def\r\na=fingerprint:sha-256 AA:BB\r\na=setup:actpass\r\na=mid:application1\r\n"
    "a=sctp-port:5000\r\n");

// Chromium's answer to it, in parts so that cases can change one.
struct Answer {
    QString session = QStringLiteral("v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                                     "a=group:BUNDLE video0 application1\r\n");
    QString videoLine = QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n");
    QString videoMid = QStringLiteral("a=mid:video0\r\n");
    QString credentials = QStringLiteral("a=ice-ufrag:xyz\r\na=ice-pwd:uvw\r\n");
    QString fingerprint = QStringLiteral("a=fingerprint:sha-256 CC:DD\r\n");
    QString videoRest = QStringLiteral("a=setup:active\r\na=recvonly\r\na=rtpmap:96 H264/90000\r\n"
                                       "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
                                       "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n");
    QString application = QStringLiteral("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                                         "a=ice-ufrag:xyz\r\na=ice-pwd:uvw\r\na=fingerprint:sha-256 CC:DD\r\n"
                                         "a=setup:active\r\na=mid:application1\r\na=sctp-port:5000\r\n");

    QString text() const
    {
        return session + videoLine + videoMid + credentials + fingerprint + videoRest + application;
    }
};

} // namespace

TEST(AnswerValidation, AcceptsTheAnswerABrowserGives)
{
    const auto result = validateAnswer(Offer, Answer().text());
    EXPECT_TRUE(result.hasValue()) << (result ? std::string() : result.error().description.toStdString());
    // Line feeds without carriage returns are still SDP.
    QString bare = Answer().text();
    bare.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    EXPECT_TRUE(validateAnswer(Offer, bare).hasValue());
}

TEST(AnswerValidation, RejectsAnswersThatWouldUpsetWebrtcbin)
{
    struct Case {
        const char *name;
        std::function<void(Answer &)> change;
    };
    const Case cases[] = {
        {"rejected video (the BUNDLE m-line)", [](Answer &a) { a.videoLine = QStringLiteral("m=video 0 UDP/TLS/RTP/SAVPF 96\r\n"); }},
        {"rejected data channel", [](Answer &a) { a.application.replace(QStringLiteral("m=application 9"), QStringLiteral("m=application 0")); }},
        {"missing data section", [](Answer &a) { a.application.clear(); }},
        {"sections swapped", [](Answer &a) { a.session += a.application; a.application.clear(); }},
        {"other mid", [](Answer &a) { a.videoMid = QStringLiteral("a=mid:0\r\n"); }},
        {"payload type never offered", [](Answer &a) { a.videoLine = QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"); }},
        {"no payload type", [](Answer &a) { a.videoLine = QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF\r\n"); }},
        {"no fingerprint in one section", [](Answer &a) { a.fingerprint.clear(); }},
        {"no ICE password", [](Answer &a) { a.credentials = QStringLiteral("a=ice-ufrag:xyz\r\n"); }},
        // webrtcbin asserts (_get_ice_credentials_from_sdp_media) when the session level names a
        // credential twice and a section lacks its own pair.
        {"session ufrag twice", [](Answer &a) {
             a.session += QStringLiteral("a=ice-ufrag:xyz\r\na=ice-ufrag:xyz\r\n");
             a.credentials = QStringLiteral("a=ice-pwd:uvw\r\n");
         }},
        {"session password twice", [](Answer &a) {
             a.session += QStringLiteral("a=ice-pwd:uvw\r\na=ice-pwd:uvw\r\n");
             a.credentials = QStringLiteral("a=ice-ufrag:xyz\r\n");
         }},
        {"port not a number", [](Answer &a) { a.videoLine = QStringLiteral("m=video x UDP/TLS/RTP/SAVPF 96\r\n"); }},
        {"not SDP", [](Answer &a) { a.session = QStringLiteral("hello\r\n"); }},
        // webrtcbin reads the first group as the BUNDLE and its first mid as the transport of
        // all; any other group than the offer's aborts it (_connect_rtpfunnel assertion).
        {"BUNDLE mids in another order", [](Answer &a) { a.session.replace(QStringLiteral("BUNDLE video0 application1"), QStringLiteral("BUNDLE application1 video0")); }},
        {"BUNDLE naming only the data channel", [](Answer &a) { a.session.replace(QStringLiteral("BUNDLE video0 application1"), QStringLiteral("BUNDLE application1")); }},
        {"BUNDLE naming only the video", [](Answer &a) { a.session.replace(QStringLiteral("BUNDLE video0 application1"), QStringLiteral("BUNDLE video0")); }},
        {"BUNDLE with a mid twice", [](Answer &a) { a.session.replace(QStringLiteral("BUNDLE video0 application1"), QStringLiteral("BUNDLE video0 video0 application1")); }},
        {"no BUNDLE group", [](Answer &a) { a.session.replace(QStringLiteral("a=group:BUNDLE video0 application1\r\n"), QString()); }},
        {"another group first", [](Answer &a) { a.session.replace(QStringLiteral("a=group:"), QStringLiteral("a=group:LS video0\r\na=group:")); }},
        {"a second BUNDLE group", [](Answer &a) { a.session += QStringLiteral("a=group:BUNDLE application1\r\n"); }},
        {"reordered group behind leading space", [](Answer &a) { a.session.replace(QStringLiteral("a=group:"), QStringLiteral(" a=group:BUNDLE application1 video0\r\na=group:")); }},
        {"reordered group behind a lone CR", [](Answer &a) { a.session.replace(QStringLiteral("a=group:BUNDLE video0 application1\r\n"), QStringLiteral("a=group:BUNDLE application1 video0\ra=group:BUNDLE video0 application1\r\n")); }},
        {"NUL hides the rest from webrtcbin", [](Answer &a) { a.session.replace(QStringLiteral("a=group:"), QStringLiteral("a=x:") + QChar(u'\0') + QStringLiteral("\r\na=group:")); }},
        // webrtcbin matches a section by its first mid and applies its last.
        {"two mids in one section", [](Answer &a) { a.videoMid = QStringLiteral("a=mid:application1\r\na=mid:video0\r\n"); }},
        {"mid with a leading space", [](Answer &a) { a.videoMid = QStringLiteral("a=mid: video0\r\n"); }},
        {"data channel over RTP", [](Answer &a) { a.application.replace(QStringLiteral("UDP/DTLS/SCTP webrtc-datachannel"), QStringLiteral("UDP/TLS/RTP/SAVPF 96")); }},
        {"video over another transport", [](Answer &a) { a.videoLine = QStringLiteral("m=video 9 RTP/AVP 96 97\r\n"); }},
        {"data channel with another format", [](Answer &a) { a.application.replace(QStringLiteral("webrtc-datachannel"), QStringLiteral("5000")); }},
    };
    for (const Case &c : cases) {
        Answer answer;
        c.change(answer);
        const auto result = validateAnswer(Offer, answer.text());
        ASSERT_FALSE(result.hasValue()) << c.name;
        EXPECT_EQ(result.error().domain, QString::fromLatin1(RTCErrorDomain)) << c.name;
        EXPECT_EQ(result.error().code, int(RTCErrorCode::InvalidDescription)) << c.name;
    }
    EXPECT_FALSE(validateAnswer(Offer, QString()).hasValue());
    EXPECT_FALSE(validateAnswer(Offer, QStringLiteral("v=0\r\n")).hasValue());
    EXPECT_FALSE(validateAnswer(QString(), Answer().text()).hasValue());
}

TEST(AnswerValidation, SessionLevelFingerprintAndCredentialsCount)
{
    Answer answer;
    answer.session += QStringLiteral("a=fingerprint:sha-256 CC:DD\r\na=ice-ufrag:xyz\r\na=ice-pwd:uvw\r\n");
    answer.fingerprint.clear();
    answer.credentials.clear();
    EXPECT_TRUE(validateAnswer(Offer, answer.text()).hasValue());
}

TEST(AnswerValidation, ReadsTheNegotiatedCodecsAndDirection)
{
    const auto codecs = negotiatedVideoCodecs(Answer().text());
    ASSERT_EQ(codecs.size(), 2);
    EXPECT_EQ(codecs[0].name, QStringLiteral("H264"));
    EXPECT_EQ(codecs[0].payloadType, 96);
    EXPECT_EQ(codecs[0].clockRate, 90000);
    EXPECT_EQ(codecs[0].parameters.value(QStringLiteral("profile-level-id")), QStringLiteral("42e01f"));
    EXPECT_EQ(codecs[1].name, QStringLiteral("rtx"));
    EXPECT_EQ(codecs[1].parameters.value(QStringLiteral("apt")), QStringLiteral("96"));

    // The viewer receives what we send.
    EXPECT_EQ(answeredDirection(Answer().text(), QStringLiteral("video0")), RTCRtpTransceiverDirection::SendOnly);
    Answer inactive;
    inactive.videoRest.replace(QStringLiteral("a=recvonly"), QStringLiteral("a=inactive"));
    EXPECT_EQ(answeredDirection(inactive.text(), QStringLiteral("video0")), RTCRtpTransceiverDirection::Inactive);
    EXPECT_FALSE(answeredDirection(Answer().text(), QStringLiteral("audio9")));
    EXPECT_TRUE(negotiatedVideoCodecs(QStringLiteral("v=0\r\n")).isEmpty());

    // By mid: the section of the transceiver that asks, whatever its media.
    EXPECT_EQ(negotiatedCodecs(Answer().text(), QStringLiteral("video0")), codecs);
    EXPECT_TRUE(negotiatedCodecs(Answer().text(), QStringLiteral("application1")).isEmpty());
    EXPECT_TRUE(negotiatedCodecs(Answer().text(), QStringLiteral("video")).isEmpty());
    Answer withAudio;
    withAudio.application = QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio1\r\n"
                                           "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n");
    const auto opus = negotiatedCodecs(withAudio.text(), QStringLiteral("audio1"));
    ASSERT_EQ(opus.size(), 1);
    EXPECT_EQ(opus[0].name, QStringLiteral("opus"));
    EXPECT_EQ(opus[0].payloadType, 111);
    EXPECT_EQ(opus[0].clockRate, 48000);
    EXPECT_EQ(opus[0].parameters.value(QStringLiteral("useinbandfec")), QStringLiteral("1"));
}

TEST(AnswerValidation, AViewerMayDeclineASectionOutsideTheBundle)
{
    // A viewer without bundle-only support turns the microphone down this way.
    const QString offer = QStringLiteral(
        "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 audio1\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=ice-ufrag:abc\r\na=ice-pwd:def\r\na=fingerprint:sha-256 AA:BB\r\n"
        "a=sendonly\r\na=mid:video0\r\na=rtpmap:96 VP8/90000\r\n"
        "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:abc\r\na=ice-pwd:def\r\na=fingerprint:sha-256 AA:BB\r\n"
        "a=bundle-only\r\na=sendonly\r\na=mid:audio1\r\na=rtpmap:111 OPUS/48000/2\r\n");
    const auto answer = [](const char *group, const char *videoPort, const char *audioPort) -> QString {
        return QStringLiteral("v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n") + QString::fromLatin1(group) +
               QStringLiteral("m=video ") + QString::fromLatin1(videoPort) +
               QStringLiteral(" UDP/TLS/RTP/SAVPF 96\r\na=ice-ufrag:x\r\na=ice-pwd:y\r\na=fingerprint:sha-256 CC:DD\r\n"
                              "a=recvonly\r\na=mid:video0\r\na=rtpmap:96 VP8/90000\r\nm=audio ") +
               QString::fromLatin1(audioPort) +
               QStringLiteral(" UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:x\r\na=ice-pwd:y\r\na=fingerprint:sha-256 CC:DD\r\n"
                              "a=inactive\r\na=mid:audio1\r\na=rtpmap:111 OPUS/48000/2\r\n");
    };
    struct Case {
        const char *name;
        QString answer;
        bool accepted;
    };
    const Case cases[] = {
        {"audio declined outside the group", answer("a=group:BUNDLE video0\r\n", "9", "0"), true},
        {"audio declined but still in the group", answer("a=group:BUNDLE video0 audio1\r\n", "9", "0"), false},
        {"audio accepted but left out of the group", answer("a=group:BUNDLE video0\r\n", "9", "9"), false},
        {"the bundle's own section declined", answer("a=group:BUNDLE audio1\r\n", "0", "9"), false},
        {"everything declined", answer("", "0", "0"), false},
    };
    for (const Case &c : cases) {
        const auto result = validateAnswer(offer, c.answer);
        EXPECT_EQ(result.hasValue(), c.accepted) << c.name << ": " << (result ? std::string() : result.error().description.toStdString());
    }
    EXPECT_EQ(answeredDirection(cases[0].answer, QStringLiteral("audio1")), RTCRtpTransceiverDirection::Stopped);
}
