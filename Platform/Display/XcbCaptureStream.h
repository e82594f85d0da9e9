#pragma once

#include "Platform/Display/CaptureStream.h"
#include "Platform/Core/Completion.h"

#include <QObject>
#include <QPointer>

#include <xcb/xcb.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class QThread;

namespace platform {

// Captures one RandR monitor of $DISPLAY. A capture thread with its own X connection grabs the
// monitor's rectangle as soon as the server reports a drawing in it (DAMAGE), at most once per
// configured interval on average, scales and converts it into a recycled buffer, and queues the
// sample for the handler on the sample thread
// ("screen-capture.samples"). Start, stop and the stopped-with-error report reach the
// main thread as queued calls on this object, so none arrives after it is gone.
class XcbCaptureStream final : public QObject, public CaptureStream {
public:
    XcbCaptureStream(quint32 displayId, CaptureConfiguration configuration,
                     ScreenCapture::StoppedHandler onStoppedWithError);
    ~XcbCaptureStream() override;

    Expected<void, Error> addSampleHandler(SampleHandler handler) override;
    QCoro::Task<Expected<void, Error>> startCapture() override;
    QCoro::Task<Expected<void, Error>> stopCapture() override;

    // Samples dropped because the queue held queue-depth samples or every buffer was in use.
    quint64 droppedFrames() const { return m_dropped.load(); }

private:
    using Result = Expected<void, Error>;
    using ResultCompletion = completion::Completion<Result>;

    void run(); // the capture thread
    void captureLoop(class XcbCaptureWorker &worker);
    void postToMain(std::function<void()> call);
    void deliver(CaptureSample sample);
    bool waitUntil(std::chrono::steady_clock::time_point deadline); // false when asked to stop
    // Until the X connection has something to read or the deadline passes; false when asked to stop.
    bool waitForServer(xcb_connection_t *connection, std::chrono::steady_clock::time_point deadline);
    void requestStop();
    void joinThreads();

    const quint32 m_displayId;
    const CaptureConfiguration m_configuration;
    const ScreenCapture::StoppedHandler m_onStopped;
    SampleHandler m_handler;

    // Main thread.
    std::shared_ptr<ResultCompletion> m_startCompletion;
    std::shared_ptr<ResultCompletion> m_stopCompletion;
    bool m_captureEnded = false;

    std::thread m_thread;
    QThread *m_sampleThread = nullptr;
    QObject *m_sampleContext = nullptr; // lives on m_sampleThread

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopRequested = false; // guarded by m_mutex
    int m_wakeFd = -1;            // an eventfd that a stop request makes readable
    std::atomic<int> m_queuedSamples{0};
    std::atomic<quint64> m_dropped{0};
};

class XcbScreenCapture final : public ScreenCapture {
public:
    std::unique_ptr<CaptureStream> createStream(quint32 displayId,
                                                CaptureConfiguration configuration,
                                                StoppedHandler onStoppedWithError) override;
};

} // namespace platform
