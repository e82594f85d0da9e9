#pragma once

#include "Platform/Display/CaptureStream.h"
#include "Platform/Display/DisplayLayout.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace platform {

class FakeScreenCapture;

// A stream that a test drives: start and stop complete at once with the results the test set,
// samples go to the handler when the test delivers them (on the calling thread).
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
    QCoro::Task<Expected<void, Error>> stopCapture() override
    {
        ++m_stops;
        m_running = false;
        co_return Expected<void, Error>{};
    }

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

    FakeCaptureStream *lastStream() const { return m_streams.empty() ? nullptr : m_streams.back(); }
    const std::vector<FakeCaptureStream *> &liveStreams() const { return m_streams; }
    int created() const { return m_created; }

private:
    friend class FakeCaptureStream;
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

inline FakeCaptureStream::~FakeCaptureStream()
{
    std::erase(m_owner->m_streams, this);
}

inline QCoro::Task<Expected<void, Error>> FakeCaptureStream::startCapture()
{
    if (m_owner->m_startError)
        co_return Unexpected{*m_owner->m_startError};
    m_running = true;
    co_return Expected<void, Error>{};
}

} // namespace platform
