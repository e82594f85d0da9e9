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
    : m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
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
    const QVariant value = m_settings->value(key);
    if (!value.isValid())
        return std::nullopt;
    return value;
}

void SettingsDefaults::set(const QString &key, const QVariant &value)
{
    m_settings->setValue(key, value);
    flush();
    didChange(key);
}

void SettingsDefaults::remove(const QString &key)
{
    m_settings->remove(key);
    flush();
    didChange(key);
}

void SettingsDefaults::flush()
{
    if (m_settings->status() == QSettings::NoError) {
        m_settings->sync();
    } else {
        // A QSettings keeps an error status for good, also once later writes succeed. A new one
        // on the same file shares the changes not yet written and writes them as it opens, so
        // its status is this write's outcome. Made before the old one goes, so the shared
        // changes are never dropped with the last instance.
        auto fresh = std::make_unique<QSettings>(m_settings->fileName(), QSettings::IniFormat);
        m_settings = std::move(fresh);
    }
    if (m_settings->status() != QSettings::NoError)
        qWarning("preferences could not be written to %s (a full disk or a read-only folder?); the file is "
                 "left as it was and the change is written with the next one",
                 qPrintable(m_settings->fileName()));
}

} // namespace platform
