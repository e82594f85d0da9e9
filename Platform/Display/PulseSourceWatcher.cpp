#include "Platform/Display/PulseSourceWatcher.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <QMetaObject>

namespace platform {

// Safe to post with `this`: the destructor stops the pulse thread before anything else goes,
// and Qt drops calls queued for an object that is gone.
PulseSourceWatcher::PulseSourceWatcher(std::chrono::milliseconds retry, QObject *parent)
    : QObject(parent), m_retry(retry), m_loop(pa_threaded_mainloop_new())
{
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &PulseSourceWatcher::connectNow);
}

PulseSourceWatcher::~PulseSourceWatcher()
{
    if (!m_loop)
        return;
    pa_threaded_mainloop_stop(m_loop);
    dropContext();
    pa_threaded_mainloop_free(m_loop);
}

void PulseSourceWatcher::start()
{
    if (!m_loop || m_started)
        return;
    m_started = pa_threaded_mainloop_start(m_loop) == 0;
    if (m_started)
        connectNow();
}

void PulseSourceWatcher::connectNow()
{
    m_retryTimer.stop();
    if (!m_started)
        return;
    pa_threaded_mainloop_lock(m_loop);
    if (m_context) {
        const pa_context_state_t state = pa_context_get_state(m_context);
        if (PA_CONTEXT_IS_GOOD(state)) {
            pa_threaded_mainloop_unlock(m_loop);
            return;
        }
    }
    pa_threaded_mainloop_unlock(m_loop);
    dropContext();

    pa_threaded_mainloop_lock(m_loop);
    // No name: the sound server names the client after the program.
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), nullptr);
    if (m_context) {
        pa_context_set_state_callback(m_context, &PulseSourceWatcher::onState, this);
        pa_context_set_subscribe_callback(m_context, &PulseSourceWatcher::onEvent, this);
        // Never start a sound server of our own; the retry finds one that starts later.
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            pa_context_unref(m_context);
            m_context = nullptr;
        }
    }
    const bool connecting = m_context != nullptr;
    pa_threaded_mainloop_unlock(m_loop);
    if (!connecting)
        lost();
}

void PulseSourceWatcher::dropContext()
{
    pa_threaded_mainloop_lock(m_loop);
    if (m_context) {
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
    }
    pa_threaded_mainloop_unlock(m_loop);
}

void PulseSourceWatcher::onState(pa_context *context, void *data)
{
    auto *watcher = static_cast<PulseSourceWatcher *>(data);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
        pa_operation *subscribed = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr);
        if (subscribed)
            pa_operation_unref(subscribed);
        watcher->listSources();
        break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        QMetaObject::invokeMethod(watcher, &PulseSourceWatcher::lost, Qt::QueuedConnection);
        break;
    default:
        break;
    }
}

void PulseSourceWatcher::onEvent(pa_context *, pa_subscription_event_type_t type, uint32_t, void *data)
{
    // New, changed and removed sources alike: the whole list says what is there now.
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SOURCE)
        static_cast<PulseSourceWatcher *>(data)->listSources();
}

void PulseSourceWatcher::listSources()
{
    // Replies come in the order asked, each list whole before its end marker, so one flag
    // serves overlapping listings: it is read and cleared at every end.
    pa_operation *operation = pa_context_get_source_info_list(
        m_context,
        [](pa_context *, const pa_source_info *source, int eol, void *data) {
            auto *watcher = static_cast<PulseSourceWatcher *>(data);
            if (eol == 0 && source) {
                if (source->monitor_of_sink == PA_INVALID_INDEX)
                    watcher->m_listingFound = true;
                return;
            }
            // eol < 0 is a failed listing: nothing found counts as no source.
            const bool found = eol > 0 && watcher->m_listingFound;
            watcher->m_listingFound = false;
            QMetaObject::invokeMethod(
                watcher, [watcher, found] { watcher->setAnswer(found); }, Qt::QueuedConnection);
        },
        this);
    if (operation)
        pa_operation_unref(operation);
}

void PulseSourceWatcher::setAnswer(bool found)
{
    if (!m_watching) {
        m_watching = true;
        Q_EMIT watchingChanged(true);
    }
    if (found == m_hasCaptureSource)
        return;
    m_hasCaptureSource = found;
    Q_EMIT hasCaptureSourceChanged(found);
}

void PulseSourceWatcher::lost()
{
    if (m_watching) {
        m_watching = false;
        Q_EMIT watchingChanged(false);
    }
    if (m_hasCaptureSource) {
        m_hasCaptureSource = false;
        Q_EMIT hasCaptureSourceChanged(false);
    }
    if (!m_retryTimer.isActive())
        m_retryTimer.start(m_retry);
}

} // namespace platform
