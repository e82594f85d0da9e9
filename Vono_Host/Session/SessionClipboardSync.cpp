#include "Vono_Host/Session/SessionClipboardSync.h"

#include "Platform/Clipboard/Clipboard.h"
#include "Platform/Clock/Clock.h"
#include "Vono_Host/Session/SessionControlChannel.h"

#include <QJsonObject>
#include <QPointer>

using namespace platform;
using namespace std::chrono_literals;

namespace vono {

namespace {

constexpr auto ClipboardPollInterval = 350ms;

} // namespace

SessionClipboardSync::SessionClipboardSync(Clipboard &clipboard, Clock &clock, Logger logger,
                                           SessionControlChannel &channel, QObject *parent)
    : QObject(parent), m_clipboard(clipboard), m_clock(clock), m_logger(std::move(logger)), m_channel(channel)
{
}

bool SessionClipboardSync::startIfNeeded()
{
    if (m_pollTask) {
        return false;
    }
    // Text already on the clipboard when the session connects stays private.
    if (!m_lastSentText) {
        m_lastSentText = m_clipboard.text();
    }
    QPointer<SessionClipboardSync> self(this);
    Clock &clock = m_clock;
    m_pollTask = StoredTask::start([self, &clock](CancelToken token) -> QCoro::Task<> {
        while (!token.isCancelled()) {
            if (!co_await clock.sleep(ClipboardPollInterval, token)) {
                co_return;
            }
            if (self) {
                self->pollForUpdates();
            }
        }
    });
    return true;
}

void SessionClipboardSync::pollForUpdates()
{
    if (!m_channel.isOpen()) {
        return;
    }
    const std::optional<QString> text = m_clipboard.text();
    if (!text || text->isEmpty() || text == m_lastSentText || text == m_lastAppliedRemoteText) {
        return;
    }
    // A copy too large for a control message (a whole file as text) stays on the host. Counted
    // as sent all the same: it is not tried again at every poll.
    m_lastSentText = text;
    if (m_channel.sendSystemEvent(QStringLiteral("clipboard_update"), {{QStringLiteral("text"), *text}}) ==
        SessionControlChannel::Sent::tooLarge) {
        m_logger.info(QStringLiteral("Host clipboard not sent: %1 characters, more than a control message may hold")
                          .arg(text->size()));
    }
}

void SessionClipboardSync::applyRemoteText(const QString &text)
{
    if (text.isEmpty()) {
        return;
    }
    const std::optional<QString> current = m_clipboard.text();
    m_lastAppliedRemoteText = text;
    m_lastSentText = text;
    if (current == text) {
        return;
    }
    m_clipboard.clearContents();
    m_clipboard.setText(text);
}

} // namespace vono
