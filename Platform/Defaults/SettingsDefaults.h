#pragma once

#include "Platform/Defaults/Defaults.h"

#include <QSettings>

#include <memory>

namespace platform {

// Preferences in an INI file (QSettings). Every write is flushed at once, so a crash loses
// nothing the user chose. Instances on the same file in one process see each other's writes.
// The file is replaced through a temporary file and a rename, never rewritten in place: a write
// that fails (a full disk, a read-only folder) leaves it as it was, is logged, and is kept in
// memory and written with the next one that succeeds.
class SettingsDefaults final : public Defaults {
public:
    // The host's own file: <XDG config dir>/<applicationId>/defaults.ini.
    static QString standardPath(const QString &applicationId);

    explicit SettingsDefaults(const QString &filePath);

    std::optional<QVariant> object(const QString &key) const override;
    void set(const QString &key, const QVariant &value) override;
    void remove(const QString &key) override;

    QString filePath() const { return m_settings->fileName(); }

private:
    void flush();

    // Replaced after a failed write (see flush()); never null.
    std::unique_ptr<QSettings> m_settings;
};

} // namespace platform
