#pragma once

#include "Platform/Clock/StoredTask.h"
#include "Platform/Log/Log.h"

#include <QObject>
#include <QString>

#include <optional>

namespace platform {
class Clipboard;
class Clock;
} // namespace platform

namespace vono {

class SessionControlChannel;

// Clipboard synchronisation of one session: the host's clipboard is polled and new text sent
// to the viewer over the control channel; the viewer's text is applied without echoing it back.
//
// Main thread only. Owns the poll loop and the last text sent and received; text already on
// the clipboard when the loop starts stays private. Sends through `channel`, a part of the same
// session that outlives this one.
class SessionClipboardSync : public QObject {
    Q_OBJECT
public:
    SessionClipboardSync(platform::Clipboard &clipboard, platform::Clock &clock, platform::Logger logger,
                         SessionControlChannel &channel, QObject *parent = nullptr);

    // Starts polling unless it runs; true when it started now.
    bool startIfNeeded();
    bool isRunning() const { return bool(m_pollTask); }
    void applyRemoteText(const QString &text);

    const std::optional<QString> &lastSentText() const { return m_lastSentText; }
    const std::optional<QString> &lastAppliedRemoteText() const { return m_lastAppliedRemoteText; }

private:
    void pollForUpdates();

    platform::Clipboard &m_clipboard;
    platform::Clock &m_clock;
    platform::Logger m_logger;
    SessionControlChannel &m_channel;
    platform::StoredTask m_pollTask;
    std::optional<QString> m_lastSentText;
    std::optional<QString> m_lastAppliedRemoteText;
};

} // namespace vono
