#pragma once

#include <QObject>
#include <QTimer>

#include <pulse/def.h>

#include <chrono>
#include <cstdint>

struct pa_context;
struct pa_threaded_mainloop;

namespace platform {

// Whether the sound server (PulseAudio, or PipeWire's PulseAudio server) offers a capture
// source, followed through its source events instead of asking again and again. Monitors of
// outputs only replay what the host plays, so they do not count. libpulse runs on a thread of
// its own; every answer is posted to the main thread. A missing server, or one that goes away,
// counts as no source and is looked for again after `retry`. Main thread only.
class PulseSourceWatcher final : public QObject {
    Q_OBJECT
public:
    explicit PulseSourceWatcher(std::chrono::milliseconds retry = std::chrono::seconds(5),
                                QObject *parent = nullptr);
    ~PulseSourceWatcher() override;

    // Starts the pulse thread and connects; later calls do nothing.
    void start();
    // Drops a waiting retry and connects now, unless connected or connecting.
    void connectNow();

    bool hasCaptureSource() const { return m_hasCaptureSource; }
    // Subscribed to the server's source events, with the first list of sources read.
    bool isWatching() const { return m_watching; }

Q_SIGNALS:
    void hasCaptureSourceChanged(bool value);
    void watchingChanged(bool value);

private:
    static void onState(pa_context *context, void *watcher);
    static void onEvent(pa_context *context, pa_subscription_event_type_t type, uint32_t index, void *watcher);
    // On the pulse thread, with the loop locked: reads every source and posts the answer.
    void listSources();
    // Main thread: the results the pulse thread posts.
    void setAnswer(bool hasCaptureSource);
    void lost();
    void dropContext();

    std::chrono::milliseconds m_retry;
    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr; // touched with the loop locked
    bool m_listingFound = false; // pulse thread only
    QTimer m_retryTimer;
    bool m_started = false;
    bool m_hasCaptureSource = false;
    bool m_watching = false;
};

} // namespace platform
