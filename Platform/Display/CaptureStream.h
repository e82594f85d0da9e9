#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"
#include "Platform/Display/CaptureConfiguration.h"
#include "Platform/Display/PixelBuffer.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace platform {

// Why a sample carries or lacks a picture; the numbers are those the capture service counts.
enum class FrameStatus : int {
    Complete = 0,  // a new picture
    Idle = 1,      // nothing changed on the display since the last picture; no buffer
    Blank = 2,
    Suspended = 3,
    Started = 4,
    Stopped = 5,
};

struct CaptureSample {
    FrameStatus status = FrameStatus::Complete;
    std::shared_ptr<const PixelBuffer> pixelBuffer; // set for complete samples only
};

// One running capture of one display. Created stopped; the owner starts and stops it on the
// main thread. Start and stop complete later, once the capture threads report back, so the owner
// may have moved on meanwhile. Destroying it stops capture and waits for its threads, so nothing
// the stream calls outlives it; a start or stop still pending then fails, from the event loop.
class CaptureStream {
public:
    // Called on the stream's serial sample queue, one sample at a time, never on the main
    // thread. It must hand the sample on quickly: the queue holds at most the configuration's
    // queue depth, and samples beyond that are dropped.
    using SampleHandler = std::function<void(CaptureSample)>;

    virtual ~CaptureStream() = default;

    // Before start only; fails when capture runs or a handler is set already.
    virtual Expected<void, Error> addSampleHandler(SampleHandler handler) = 0;
    // Completes once the first grab worked, or with why capture cannot run. A stream that
    // stopped by itself is stopped with stopCapture() before it starts again.
    virtual QCoro::Task<Expected<void, Error>> startCapture() = 0;
    // Completes once no more samples will be delivered; fails when nothing was started.
    virtual QCoro::Task<Expected<void, Error>> stopCapture() = 0;
};

// Makes capture streams for the session's displays. Main thread.
class ScreenCapture {
public:
    // On the main thread, when a started stream stopped by itself (display gone, server lost);
    // never after the stream was destroyed, nor for a stop the owner asked for.
    using StoppedHandler = std::function<void(const Error &)>;

    virtual ~ScreenCapture() = default;

    virtual std::unique_ptr<CaptureStream> createStream(quint32 displayId,
                                                        CaptureConfiguration configuration,
                                                        StoppedHandler onStoppedWithError) = 0;
};

} // namespace platform
