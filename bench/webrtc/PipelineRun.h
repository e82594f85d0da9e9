#pragma once

#include "SenderRun.h"

#include <QTimer>

#include <gst/gst.h>

// The floor to compare our engine with: a bare GStreamer pipeline from the X server's screen
// to webrtcbin (ximagesrc, videoconvert, x264enc zerolatency/ultrafast or vp8enc deadline=1 at
// the same bitrate, the payloader), nothing else: no capture service, no pacing of its own, no
// rate control or recovery. Signalled like ours. Main thread only; webrtcbin's callbacks are
// handed to the main thread before they touch the run.
class PipelineRun : public SenderRun {
    Q_OBJECT

public:
    PipelineRun(FakeRelay &relay, Setup setup);
    // Stops the pipeline (its threads joined) before the viewer is told to close.
    ~PipelineRun() override;

    void start() override;
    // The launch line of the pipeline up to webrtcbin, for the report.
    static QString description(const Setup &setup);

protected:
    void answerReceived(const QString &sdp) override;
    void candidateReceived(const QJsonObject &message) override;

private:
    void createOffer();
    void offerCreated(GstPromise *promise);
    void checkBus();

    GstElement *m_pipeline = nullptr;
    GstElement *m_webrtc = nullptr; // owned by the pipeline
    bool m_offering = false;
    QTimer m_busPoll;
};
