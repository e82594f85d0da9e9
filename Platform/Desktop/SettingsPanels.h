#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace platform {

class ProgramLauncher;

// The desktop's own settings panels the host can send the user to, chosen by the running desktop
// (XDG_CURRENT_DESKTOP) and what is installed. On X11 nothing asks permission to capture the
// screen or post input, so the one panel there is to open is sound input (the microphone).
// Main thread.
class SettingsPanels {
public:
    enum class Panel { soundInput };

    struct Command {
        QString program;
        QStringList arguments;
        bool operator==(const Command &) const = default;
    };

    // `currentDesktops` as XDG_CURRENT_DESKTOP lists them, most specific first.
    SettingsPanels(ProgramLauncher &launcher, QStringList currentDesktops);
    // XDG_CURRENT_DESKTOP of this process, split at ':'.
    static QStringList currentDesktopsFromEnvironment();

    void setCurrentDesktops(QStringList desktops) { m_desktops = std::move(desktops); }
    // The running desktop's own panel when it is installed, else a desktop-neutral one
    // (pavucontrol); none when nothing that fits is installed.
    std::optional<Command> command(Panel panel) const;
    // Starts that command; false when there is none or it did not start.
    bool open(Panel panel);

private:
    ProgramLauncher &m_launcher;
    QStringList m_desktops;
};

} // namespace platform
