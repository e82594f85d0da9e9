#include "Platform/Display/XcbCaptureStream.h"

#include "Platform/Display/DisplayLayout.h"
#include "Platform/Display/FrameConverter.h"
#include "Platform/Display/XcbDisplayLayout.h"
#include "Platform/Display/XcbScreenGrabber.h"

#include <QCoreApplication>
#include <QThread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace platform {

using Clock = std::chrono::steady_clock;

// What the capture thread owns: its connection, the grabber, the converter and the buffers.
class XcbCaptureWorker {
public:
    XcbSession session;
    std::unique_ptr<XcbScreenGrabber> grabber;
    FrameConverter converter;
    std::vector<std::shared_ptr<PixelBuffer>> pool;

    // The monitor's rectangle in root pixels, narrowed to the source rectangle. A monitor that
    // is gone, or no longer wholly on the screen, has nothing to grab.
    Expected<QRect, Error> captureRect(quint32 displayId, const std::optional<QRect> &source)
    {
        const auto monitors = queryMonitors(session.get(), session.root());
        if (!monitors)
            return Unexpected{monitors.error()};
        const QSize screen = rootSize(session.get(), session.root());
        const auto displays = XcbDisplayLayout::onScreen(XcbDisplayLayout::toDisplays(*monitors), screen);
        const auto display = findDisplay(displays, displayId);
        if (!display)
            return Unexpected{displayGoneError()};
        QRect rect = display->bounds.toRect();
        if (source)
            rect = source->translated(rect.topLeft()).intersected(rect);
        if (rect.isEmpty())
            return Unexpected{displayError(display_error::CaptureFailed,
                                           QStringLiteral("the source rectangle lies outside the display"))};
        return rect;
    }

    // A buffer nobody else holds, or a new one while fewer than `depth` exist; null when all
    // are in flight. A use count of 1 means only the pool holds it: no other thread can take a
    // new reference to it then.
    std::shared_ptr<PixelBuffer> freeBuffer(const CaptureConfiguration &c)
    {
        for (const auto &buffer : pool) {
            if (buffer.use_count() == 1)
                return buffer;
        }
        if (int(pool.size()) >= c.queueDepth)
            return nullptr;
        auto buffer = PixelBuffer::create(c.pixelFormat, c.width, c.height);
        if (buffer)
            pool.push_back(buffer);
        return buffer;
    }
};

XcbCaptureStream::XcbCaptureStream(quint32 displayId, CaptureConfiguration configuration,
                                   ScreenCapture::StoppedHandler onStoppedWithError)
    : m_displayId(displayId), m_configuration(std::move(configuration)),
      m_onStopped(std::move(onStoppedWithError)), m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

XcbCaptureStream::~XcbCaptureStream()
{
    requestStop();
    joinThreads();
    if (m_wakeFd >= 0)
        close(m_wakeFd);
    // Waiters resume from the event loop and find this object gone.
    const Error gone = displayError(display_error::NotRunning,
                                    QStringLiteral("the capture stream was destroyed"));
    for (auto *completion : {&m_startCompletion, &m_stopCompletion}) {
        if (auto c = std::exchange(*completion, nullptr))
            c->complete(Unexpected{gone}, completion::Resume::Posted);
    }
}

Expected<void, Error> XcbCaptureStream::addSampleHandler(SampleHandler handler)
{
    if (m_handler || m_thread.joinable())
        return Unexpected{displayError(display_error::AlreadyRunning,
                                       QStringLiteral("a sample handler is set already"))};
    m_handler = std::move(handler);
    return {};
}

QCoro::Task<Expected<void, Error>> XcbCaptureStream::startCapture()
{
    if (auto valid = validateCaptureConfiguration(m_configuration); !valid)
        co_return valid;
    if (m_thread.joinable() || m_startCompletion)
        co_return Unexpected{displayError(display_error::AlreadyRunning,
                                          QStringLiteral("capture is running already"))};
    {
        const std::lock_guard lock(m_mutex);
        m_stopRequested = false;
        eventfd_t pending = 0;
        if (m_wakeFd >= 0)
            eventfd_read(m_wakeFd, &pending); // an earlier stop's wake-up
    }
    m_captureEnded = false;
    m_sampleThread = new QThread;
    m_sampleThread->setObjectName(QStringLiteral("screen-capture.samples"));
    m_sampleContext = new QObject;
    m_sampleContext->moveToThread(m_sampleThread);
    m_sampleThread->start();

    auto completion = std::make_shared<ResultCompletion>();
    m_startCompletion = completion;
    m_thread = std::thread([this] { run(); });

    QPointer<XcbCaptureStream> self(this);
    Result result = co_await completion->wait();
    if (!self)
        co_return result;
    if (!result)
        joinThreads();
    co_return result;
}

QCoro::Task<Expected<void, Error>> XcbCaptureStream::stopCapture()
{
    if (!m_thread.joinable())
        co_return Unexpected{displayError(display_error::NotRunning,
                                          QStringLiteral("capture is not running"))};
    // Also while a start is pending: that start completes first, then this stop.
    requestStop();
    if (!m_captureEnded) {
        if (!m_stopCompletion)
            m_stopCompletion = std::make_shared<ResultCompletion>();
        auto completion = m_stopCompletion;
        QPointer<XcbCaptureStream> self(this);
        Result result = co_await completion->wait();
        if (!self)
            co_return result;
    }
    joinThreads();
    co_return Result{};
}

void XcbCaptureStream::requestStop()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopRequested = true;
        if (m_wakeFd >= 0)
            eventfd_write(m_wakeFd, 1);
    }
    m_wake.notify_all();
}

void XcbCaptureStream::joinThreads()
{
    if (m_thread.joinable())
        m_thread.join();
    if (m_sampleThread) {
        // Samples still queued are dropped with the context: no handler call after this.
        m_sampleThread->quit();
        m_sampleThread->wait();
        delete m_sampleContext;
        delete m_sampleThread;
        m_sampleContext = nullptr;
        m_sampleThread = nullptr;
    }
    m_queuedSamples = 0;
}

bool XcbCaptureStream::waitUntil(Clock::time_point deadline)
{
    std::unique_lock lock(m_mutex);
    return !m_wake.wait_until(lock, deadline, [this] { return m_stopRequested; });
}

bool XcbCaptureStream::waitForServer(xcb_connection_t *connection, Clock::time_point deadline)
{
    pollfd fds[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    while (true) {
        {
            const std::lock_guard lock(m_mutex);
            if (m_stopRequested)
                return false;
        }
        const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
        const int ready = ppoll(fds, m_wakeFd >= 0 ? 2 : 1, &timeout, nullptr);
        if (ready >= 0 || errno != EINTR)
            break;
    }
    const std::lock_guard lock(m_mutex);
    return !m_stopRequested;
}

void XcbCaptureStream::postToMain(std::function<void()> call)
{
    // Queued calls to a destroyed receiver are dropped; the destructor joins this thread before
    // the QObject part goes, so `this` is valid here.
    QMetaObject::invokeMethod(
        this,
        [self = QPointer<XcbCaptureStream>(this), call = std::move(call)] {
            if (self)
                call();
        },
        Qt::QueuedConnection);
}

void XcbCaptureStream::deliver(CaptureSample sample)
{
    if (!m_handler || m_queuedSamples.load() >= m_configuration.queueDepth) {
        ++m_dropped;
        return;
    }
    ++m_queuedSamples;
    // Safe to capture `this`: joinThreads() stops the sample thread and deletes the context,
    // dropping whatever is still queued, before the stream goes.
    QMetaObject::invokeMethod(
        m_sampleContext,
        [this, sample = std::move(sample)]() mutable {
            m_handler(std::move(sample));
            --m_queuedSamples;
        },
        Qt::QueuedConnection);
}

void XcbCaptureStream::run()
{
    const auto finishStart = [this](Result result) {
        postToMain([this, result] {
            if (auto completion = std::exchange(m_startCompletion, nullptr))
                completion->complete(result, completion::Resume::Now);
        });
    };
    XcbCaptureWorker worker;
    auto session = connectXcb();
    if (!session) {
        finishStart(Unexpected{session.error()});
    } else {
        worker.session = std::move(session.value());
        auto grabber = XcbScreenGrabber::create(worker.session);
        if (!grabber) {
            finishStart(Unexpected{grabber.error()});
        } else {
            worker.grabber = std::move(grabber.value());
            captureLoop(worker);
        }
    }
    postToMain([this] {
        m_captureEnded = true;
        if (auto completion = std::exchange(m_stopCompletion, nullptr))
            completion->complete(Result{}, completion::Resume::Now);
    });
}

void XcbCaptureStream::captureLoop(XcbCaptureWorker &worker)
{
    bool started = false;
    bool grabNext = true; // the first frame, and after a frame dropped for want of a buffer
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(m_configuration.minimumFrameInterval);
    // The frame-rate budget as a bucket of grabs: one more each interval, two at most, a grab
    // takes one, and grabs never closer than half an interval. A screen drawn at the capture
    // rate is grabbed as each drawing lands, whatever its phase and jitter (a fixed grid would
    // wait up to an interval for its tick), and one drawn faster is grabbed at the rate on
    // average. The bucket holds two so that a thread woken late on a busy machine keeps the
    // grab it is owed: with one and a half, every wake-up more than half an interval late lost
    // part of one (59 of 60 a second). The first grab comes on top.
    constexpr double kBurst = 2.0;
    const auto minimumSpacing = interval / 2;
    double grabs = kBurst + 1;
    Clock::time_point refilled = Clock::now();
    std::optional<Clock::time_point> lastGrab;
    const auto refill = [&] {
        const Clock::time_point now = Clock::now();
        const double added = std::chrono::duration<double>(now - refilled) /
                             std::chrono::duration<double>(interval);
        grabs = std::max(grabs, std::min(kBurst, grabs + added));
        refilled = now;
    };
    const auto fail = [&](const Error &error) {
        if (!started) {
            postToMain([this, error] {
                if (auto completion = std::exchange(m_startCompletion, nullptr))
                    completion->complete(Unexpected{error}, completion::Resume::Now);
            });
            return;
        }
        postToMain([this, error] {
            {
                const std::lock_guard lock(m_mutex);
                if (m_stopRequested)
                    return;
            }
            // The handler may destroy this stream: nothing after it.
            if (m_onStopped)
                m_onStopped(error);
        });
    };

    std::optional<QRect> lastRect;
    while (true) {
        if (started) {
            refill();
            if (grabs < 1) {
                const auto wait = std::chrono::duration_cast<Clock::duration>((1 - grabs) * interval);
                if (!waitUntil(refilled + wait))
                    return;
                refill();
            }
            if (lastGrab && Clock::now() < *lastGrab + minimumSpacing) {
                if (!waitUntil(*lastGrab + minimumSpacing))
                    return;
                refill();
            }
            // Nothing drawn yet: sleep until the server reports a drawing, or an interval passes
            // (a still screen is reported idle once an interval, and the monitor looked up again).
            if (!grabNext && lastRect && worker.grabber->tracksDamage()) {
                const auto deadline = Clock::now() + interval;
                // Drawings elsewhere on the screen wake it too, without ending the wait.
                while (!worker.grabber->hasDamage(*lastRect) && Clock::now() < deadline) {
                    if (!waitForServer(worker.session.get(), deadline))
                        return;
                }
            }
        }
        const auto rect = worker.captureRect(m_displayId, m_configuration.sourceRect);
        if (!rect)
            return fail(rect.error());
        lastRect = *rect;
        const bool damaged = worker.grabber->takeDamage(*rect);
        if (!damaged && !grabNext) {
            deliver({FrameStatus::Idle, nullptr});
            if (!worker.grabber->tracksDamage() && !waitUntil(Clock::now() + interval))
                return;
            continue;
        }
        auto buffer = worker.freeBuffer(m_configuration);
        if (!buffer) {
            ++m_dropped;
            grabNext = true;
            if (!waitUntil(Clock::now() + interval))
                return;
            continue;
        }
        // The moment the pixels are read, not when the grab is done with them.
        const auto grabbedAt = Clock::now();
        const auto image = worker.grabber->grab(*rect);
        if (!image)
            return fail(image.error());
        buffer->setTimestampNs(
            std::chrono::duration_cast<std::chrono::nanoseconds>(grabbedAt.time_since_epoch())
                .count());
        refill();
        grabs -= 1;
        lastGrab = grabbedAt;
        worker.converter.convert(image->pixels, image->stride, image->size, *buffer,
                                 m_configuration.preservesAspectRatio);
        grabNext = false;
        if (!started) {
            started = true;
            postToMain([this] {
                if (auto completion = std::exchange(m_startCompletion, nullptr))
                    completion->complete(Result{}, completion::Resume::Now);
            });
        }
        deliver({FrameStatus::Complete, std::move(buffer)});
    }
}

std::unique_ptr<CaptureStream> XcbScreenCapture::createStream(quint32 displayId,
                                                              CaptureConfiguration configuration,
                                                              StoppedHandler onStoppedWithError)
{
    return std::make_unique<XcbCaptureStream>(displayId, std::move(configuration),
                                              std::move(onStoppedWithError));
}

} // namespace platform
