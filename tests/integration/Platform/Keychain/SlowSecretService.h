#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
struct SlowSecretServiceState;

// A Secret Service of the test's own that takes its time, as a keyring daemon stuck on a disk or
// a prompt would: it owns org.freedesktop.secrets on the given bus and answers OpenSession (the
// "plain" algorithm only) and SearchItems (nothing found) `delay` late, or never. Property reads
// are answered at once, any other call fails. It runs its own GLib loop on a thread of its own,
// so a caller blocked on it does not hold it up. Stopping it fails the calls still unanswered.
class SlowSecretService {
public:
    // Which answers come late: all, or only the session's opening (one per keychain call, so
    // the call as a whole answers `delay` late).
    enum class Late { EveryAnswer, OpeningOnly };
    // No delay: the late answers never come while the service runs.
    SlowSecretService(QString busAddress, std::optional<std::chrono::milliseconds> delay,
                      Late late = Late::EveryAnswer);
    ~SlowSecretService();
    SlowSecretService(const SlowSecretService &) = delete;
    SlowSecretService &operator=(const SlowSecretService &) = delete;

    // It owns the service's name on the bus and takes calls.
    bool isRunning() const { return m_running; }
    // Method calls received so far, property reads left out.
    int callsReceived() const { return m_calls; }

private:
    GMainContext *m_context = nullptr;
    GMainLoop *m_loop = nullptr;
    std::atomic<bool> m_running = false;
    std::atomic<int> m_calls = 0;
    std::unique_ptr<SlowSecretServiceState> m_state;
    std::thread m_thread;
};
