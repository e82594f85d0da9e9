#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>

// The application of the capture benchmark. It times every queued call made on the application
// object, which is how the capture service brings each sample to the main thread: the figure
// covers the event's dispatch as well as the handler. Main thread only.
class MainThreadTimingApplication final : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (!m_timing || receiver != this || event->type() != QEvent::MetaCall)
            return QCoreApplication::notify(receiver, event);
        QElapsedTimer timer;
        timer.start();
        const bool handled = QCoreApplication::notify(receiver, event);
        m_nanoseconds += timer.nsecsElapsed();
        ++m_calls;
        return handled;
    }

    void startTiming()
    {
        m_nanoseconds = 0;
        m_calls = 0;
        m_timing = true;
    }
    void stopTiming() { m_timing = false; }
    qint64 nanoseconds() const { return m_nanoseconds; }
    qint64 calls() const { return m_calls; }

    static MainThreadTimingApplication *instance()
    {
        return static_cast<MainThreadTimingApplication *>(QCoreApplication::instance());
    }

private:
    bool m_timing = false;
    qint64 m_nanoseconds = 0;
    qint64 m_calls = 0;
};
