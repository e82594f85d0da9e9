// Clipboard synchronisation: the host's clipboard is polled while the control channel is open
// and sent to the viewer; the viewer's text is applied without echoing it back.
#include "Vono_Host/Session/SessionCoordinator.h"

#include "Platform/Clipboard/Clipboard.h"
#include "Platform/Clock/Clock.h"
#include "Platform/WebRTC/DataChannelInbox.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace platform;
using namespace std::chrono_literals;

namespace vono {

namespace {

constexpr auto ClipboardPollInterval = 350ms;

} // namespace

void SessionCoordinator::startClipboardSyncIfNeeded()
{
    if (m_clipboardSyncTask) {
        return;
    }
    // Text already on the clipboard when the session connects stays private.
    if (!m_lastSentClipboardText) {
        m_lastSentClipboardText = m_deps.clipboard.text();
    }
    QPointer<SessionCoordinator> self(this);
    Clock &clock = m_deps.clock;
    m_clipboardSyncTask = StoredTask::start([self, &clock](CancelToken token) -> QCoro::Task<> {
        while (!token.isCancelled()) {
            if (!co_await clock.sleep(ClipboardPollInterval, token)) {
                co_return;
            }
            if (self) {
                self->pollClipboardForUpdates();
            }
        }
    });
    Q_EMIT sessionObjectsChanged();
}

void SessionCoordinator::pollClipboardForUpdates()
{
    if (!inputChannelIsOpen()) {
        return;
    }
    const std::optional<QString> text = m_deps.clipboard.text();
    if (!text || text->isEmpty() || text == m_lastSentClipboardText || text == m_lastAppliedRemoteClipboardText) {
        return;
    }
    m_lastSentClipboardText = text;
    // The bound the viewer's messages meet on their way in holds on the way out too: a viewer's
    // data channel takes messages up to about that size, and a larger copy (a whole file as
    // text) would stall the channel that carries input. Counted as sent: it is not tried again.
    QJsonObject message{{QStringLiteral("type"), QStringLiteral("system")},
                        {QStringLiteral("event"), QStringLiteral("clipboard_update")},
                        {QStringLiteral("text"), *text}};
    const qsizetype size = QJsonDocument(message).toJson(QJsonDocument::Compact).size();
    if (size > DataChannelInbox::Limits{}.maxMessageSize) {
        m_logger.info(QStringLiteral("Host clipboard not sent: %1 bytes, more than a control message may hold").arg(size));
        return;
    }
    sendSystemEvent(QStringLiteral("clipboard_update"), {{QStringLiteral("text"), *text}});
}

void SessionCoordinator::applyRemoteClipboardText(const QString &text)
{
    if (text.isEmpty()) {
        return;
    }
    const std::optional<QString> current = m_deps.clipboard.text();
    m_lastAppliedRemoteClipboardText = text;
    m_lastSentClipboardText = text;
    if (current == text) {
        return;
    }
    m_deps.clipboard.clearContents();
    m_deps.clipboard.setText(text);
}

} // namespace vono
