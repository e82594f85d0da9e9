#pragma once

#include "Platform/Core/Completion.h"
#include "Platform/Display/CaptureStream.h"
#include "Platform/Display/DisplayLayout.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

class FakeScreenCapture;

// A stream that a test drives: start and stop complete with the results the test set, at once
// or, when the owner completes later, on the test's command; samples go to the handler when the
// test delivers them (on the calling thread).
class FakeCaptureStream final : public CaptureStream {
public:
    FakeCaptureStream(FakeScreenCapture *owner, quint32 displayId,
                      CaptureConfiguration configuration, ScreenCapture::StoppedHandler stopped);
    ~FakeCaptureStream() override;

    Expected<void, Error> addSampleHandler(SampleHandler handler) override
    {
        if (m_handler || m_running)
            return Unexpected{displayError(display_error::AlreadyRunning,
                                           QStringLiteral("a sample handler is set already"))};
        m_handler = std::move(handler);
        return {};
    }
    QCoro::Task<Expected<void, Error>> startCapture() override;
    QCoro::Task<Expected<void, Error>> stopCapture() override;

    quint32 displayId() const { return m_displayId; }
    const CaptureConfiguration &configuration() const { return m_configuration; }
    bool isRunning() const { return m_running; }
    int stops() const { return m_stops; }
    bool hasHandler() const { return bool(m_handler); }

    // Hands a sample to the handler, as the sample queue would.
    void deliver(CaptureSample sample)
    {
        if (m_handler)
            m_handler(std::move(sample));
    }
    // The stream stops by itself: the stopped handler runs, as capture threads post it.
    void stopWithError(const Error &error)
    {
        m_running = false;
        if (m_stopped)
            m_stopped(error);
    }

private:
    friend class FakeScreenCapture;
    FakeScreenCapture *m_owner;
    quint32 m_displayId;
    CaptureConfiguration m_configuration;
    ScreenCapture::StoppedHandler m_stopped;
    SampleHandler m_handler;
    bool m_running = false;
    int m_stops = 0;
};

// Hands out fake streams and keeps track of the live ones, newest last.
class FakeScreenCapture final : public ScreenCapture {
public:
    ~FakeScreenCapture() override { completeAll(); }

    std::unique_ptr<CaptureStream> createStream(quint32 displayId,
                                                CaptureConfiguration configuration,
                                                StoppedHandler onStoppedWithError) override
    {
        auto stream = std::make_unique<FakeCaptureStream>(this, displayId, std::move(configuration),
                                                          std::move(onStoppedWithError));
        m_streams.push_back(stream.get());
        ++m_created;
        return stream;
    }

    // What the next starts return (success when none).
    void failStart(std::optional<Error> error) { m_startError = std::move(error); }
    const std::optional<Error> &startError() const { return m_startError; }

    // Starts and stops complete only when the test says, in the order they were asked for, as a
    // real stream's do once its threads report back. Switching it off leaves pending ones waiting.
    void setCompletesLater(bool later) { m_completesLater = later; }
    std::size_t pendingCount() const { return m_pending.size(); }
    // Completes the oldest pending start or stop, resuming its caller inside this call; false
    // when none was pending.
    bool completeNext();
    // Completes every pending start and stop, also those that completing others asks for.
    void completeAll()
    {
        while (completeNext()) {
        }
    }

    FakeCaptureStream *lastStream() const { return m_streams.empty() ? nullptr : m_streams.back(); }
    const std::vector<FakeCaptureStream *> &liveStreams() const { return m_streams; }
    int created() const { return m_created; }

private:
    friend class FakeCaptureStream;
    using Result = Expected<void, Error>;
    struct Pending {
        FakeCaptureStream *stream = nullptr;
        bool start = false;
        Result result;
        std::shared_ptr<completion::Completion<Result>> done;
    };
    QCoro::Task<Result> finish(FakeCaptureStream *stream, bool start, Result result);
    static void apply(FakeCaptureStream &stream, bool start, const Result &result)
    {
        if (start)
            stream.m_running = result.hasValue();
        else
            stream.m_running = false;
    }

    bool m_completesLater = false;
    std::deque<Pending> m_pending;
    std::optional<Error> m_startError;
    std::vector<FakeCaptureStream *> m_streams;
    int m_created = 0;
};

inline FakeCaptureStream::FakeCaptureStream(FakeScreenCapture *owner, quint32 displayId,
                                            CaptureConfiguration configuration,
                                            ScreenCapture::StoppedHandler stopped)
    : m_owner(owner), m_displayId(displayId), m_configuration(std::move(configuration)),
      m_stopped(std::move(stopped))
{
}

// Like a real stream, a destroyed one fails what was still pending, from the event loop.
inline FakeCaptureStream::~FakeCaptureStream()
{
    std::erase(m_owner->m_streams, this);
    auto &pending = m_owner->m_pending;
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->stream != this) {
            ++it;
            continue;
        }
        it->done->complete(Unexpected{displayError(display_error::NotRunning,
                                                   QStringLiteral("the capture stream was destroyed"))},
                           completion::Resume::Posted);
        it = pending.erase(it);
    }
}

inline QCoro::Task<Expected<void, Error>> FakeCaptureStream::startCapture()
{
    Expected<void, Error> result{};
    if (m_owner->m_startError)
        result = Unexpected{*m_owner->m_startError};
    return m_owner->finish(this, true, std::move(result));
}

inline QCoro::Task<Expected<void, Error>> FakeCaptureStream::stopCapture()
{
    ++m_stops;
    return m_owner->finish(this, false, Expected<void, Error>{});
}

inline QCoro::Task<Expected<void, Error>> FakeScreenCapture::finish(FakeCaptureStream *stream, bool start,
                                                                    Result result)
{
    if (!m_completesLater) {
        apply(*stream, start, result);
        co_return result;
    }
    auto done = std::make_shared<completion::Completion<Result>>();
    m_pending.push_back({stream, start, std::move(result), done});
    co_return co_await done->wait();
}

inline bool FakeScreenCapture::completeNext()
{
    if (m_pending.empty())
        return false;
    Pending next = std::move(m_pending.front());
    m_pending.pop_front();
    apply(*next.stream, next.start, next.result);
    // The caller may destroy the stream as it resumes: nothing touches it after this.
    next.done->complete(std::move(next.result), completion::Resume::Now);
    return true;
}

} // namespace platform
