#pragma once

#include "Platform/Desktop/LoginItem.h"

#include <QString>

namespace platform {

// A login item as an XDG autostart entry: <autostart dir>/<application id>.desktop whose Exec
// line starts the given executable. An entry that is hidden or switched off
// (X-GNOME-Autostart-enabled=false), as desktop settings panels do it, counts as not
// registered; one whose executable no longer exists counts as not found.
class XdgAutostartLoginItem final : public LoginItem {
public:
    struct Entry {
        QString applicationId; // names the file
        QString name;          // Name= shown by session settings
        QString comment;
        QString executable;    // absolute path
        // Set when this copy must not start at login (it runs from a build folder, say):
        // registering fails with it and writes nothing.
        QString refusal{};
        QString icon{};        // Icon= shown by session settings: a theme icon's name
    };

    // $XDG_CONFIG_HOME/autostart (~/.config/autostart when unset).
    static QString standardDirectory();

    XdgAutostartLoginItem(Entry entry, QString directory = standardDirectory());

    Status status() const override;
    Expected<void, Error> registerItem() override;
    Expected<void, Error> unregisterItem() override;

    QString filePath() const;

    // Quotes one Exec argument as the desktop entry format requires, escapes included.
    static QString quoteExecArgument(const QString &argument);
    // The program of an Exec value: its first argument, unquoted.
    static QString execProgram(const QString &exec);

private:
    Entry m_entry;
    QString m_directory;
};

} // namespace platform
