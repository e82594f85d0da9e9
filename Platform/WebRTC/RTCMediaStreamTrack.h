#pragma once

#include "Platform/WebRTC/RTCMediaSource.h"

#include <QList>
#include <QString>

#include <memory>
#include <utility>

namespace platform {

// A video or audio track on a source. Main thread only.
class RTCMediaStreamTrack {
public:
    virtual ~RTCMediaStreamTrack() = default;

    virtual QString trackId() const = 0;
    virtual QString kind() const = 0; // "video" or "audio"
    virtual bool isEnabled() const = 0;
    // A disabled track keeps its sender but sends nothing new.
    virtual void setEnabled(bool enabled) = 0;
};

class RTCVideoTrack : public RTCMediaStreamTrack {
public:
    QString kind() const override { return QStringLiteral("video"); }
    virtual std::shared_ptr<RTCVideoSource> source() const = 0;
};

class RTCAudioTrack : public RTCMediaStreamTrack {
public:
    QString kind() const override { return QStringLiteral("audio"); }
    virtual std::shared_ptr<RTCAudioSource> source() const = 0;
};

// A named group of tracks; its id goes into the transceivers' stream ids. The same for every
// engine, so a plain class. Main thread only.
class RTCMediaStream {
public:
    explicit RTCMediaStream(QString streamId) : m_streamId(std::move(streamId)) {}

    QString streamId() const { return m_streamId; }
    void addVideoTrack(std::shared_ptr<RTCVideoTrack> track) { m_videoTracks.append(std::move(track)); }
    void addAudioTrack(std::shared_ptr<RTCAudioTrack> track) { m_audioTracks.append(std::move(track)); }
    const QList<std::shared_ptr<RTCVideoTrack>> &videoTracks() const { return m_videoTracks; }
    const QList<std::shared_ptr<RTCAudioTrack>> &audioTracks() const { return m_audioTracks; }

private:
    QString m_streamId;
    QList<std::shared_ptr<RTCVideoTrack>> m_videoTracks;
    QList<std::shared_ptr<RTCAudioTrack>> m_audioTracks;
};

} // namespace platform
