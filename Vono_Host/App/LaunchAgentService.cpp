/*
 * Toggles the login item and mirrors its reported status into isEnabled. setEnabled registers or
 * unregisters the item, logs any failure, saves the requested value under LaunchAtLoginKey and
 * then re-reads the status, so the property follows the system and not the request.
 */
#include "Vono_Host/App/LaunchAgentService.h"

#include "Platform/Defaults/Defaults.h"
#include "Platform/Desktop/LoginItem.h"
#include "Platform/Log/Log.h"

namespace vono {

LaunchAgentService::LaunchAgentService(platform::LoginItem &loginItem,
                                       platform::Defaults &defaults, platform::Log &log,
                                       QObject *parent)
    : QObject(parent), m_loginItem(loginItem), m_defaults(defaults), m_log(log)
{
}

bool LaunchAgentService::refresh()
{
    setIsEnabled(m_loginItem.status() == platform::LoginItem::Status::Enabled);
    return m_isEnabled;
}

void LaunchAgentService::setEnabled(bool enabled)
{
    const auto result = enabled ? m_loginItem.registerItem() : m_loginItem.unregisterItem();
    if (!result)
        m_log.standardOutput(u"[LaunchAgentService] toggle error: " + result.error().description);
    // Saved even when the call failed; isEnabled still comes only from refresh().
    m_defaults.setBool(QString::fromLatin1(LaunchAtLoginKey), enabled);
    refresh();
    const QString error = result ? QString() : result.error().description;
    // Compared with the stored text, so a second failure with the same message emits nothing, and
    // a success after a failure emits an empty string.
    if (error != m_toggleError) {
        m_toggleError = error;
        Q_EMIT toggleErrorChanged(error);
    }
}

void LaunchAgentService::setIsEnabled(bool value)
{
    if (value == m_isEnabled)
        return;
    m_isEnabled = value;
    Q_EMIT isEnabledChanged(value);
}

} // namespace vono
