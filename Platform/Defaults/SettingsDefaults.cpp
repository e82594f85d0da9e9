#include "Platform/Defaults/SettingsDefaults.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace platform {

QString SettingsDefaults::standardPath(const QString &applicationId)
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + u'/'
           + applicationId + u"/defaults.ini";
}

SettingsDefaults::SettingsDefaults(const QString &filePath)
    : m_settings(filePath, QSettings::IniFormat)
{
    // Preferences include account and device identifiers: keep the folder private.
    const QString dir = QFileInfo(filePath).absolutePath();
    if (QDir().mkpath(dir)) {
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                       | QFileDevice::ExeOwner);
    }
}

std::optional<QVariant> SettingsDefaults::object(const QString &key) const
{
    const QVariant value = m_settings.value(key);
    if (!value.isValid())
        return std::nullopt;
    return value;
}

void SettingsDefaults::set(const QString &key, const QVariant &value)
{
    m_settings.setValue(key, value);
    flush();
    didChange(key);
}

void SettingsDefaults::remove(const QString &key)
{
    m_settings.remove(key);
    flush();
    didChange(key);
}

void SettingsDefaults::flush()
{
    m_settings.sync();
    if (m_settings.status() != QSettings::NoError)
        qWarning("preferences could not be written to %s", qPrintable(m_settings.fileName()));
}

} // namespace platform
