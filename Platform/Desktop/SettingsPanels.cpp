/*
 * Picks and starts a sound-input settings panel. command() walks the current desktops in order,
 * and for the first desktop table entry that matches and has an installed candidate, it returns
 * that candidate. If no desktop yields one, it falls back to the desktop-neutral pavucontrol
 * commands. open() launches whatever command() chose through the same launcher that answered the
 * installed checks.
 */
#include "Platform/Desktop/SettingsPanels.h"

#include "Platform/Desktop/ProgramLauncher.h"

#include <utility>
#include <vector>

namespace platform {

namespace {

using Command = SettingsPanels::Command;

// The desktop name is compared case-insensitively with each element of XDG_CURRENT_DESKTOP.
struct DesktopPanels {
    const char *desktop; // as XDG_CURRENT_DESKTOP names it
    std::vector<Command> commands; // tried in order
};

Command command(const char *program, QStringList arguments = {})
{
    return {QString::fromLatin1(program), std::move(arguments)};
}

// Each desktop's sound settings, opened where it can be at the input devices.
const std::vector<DesktopPanels> &soundPanels()
{
    // Built on first call and kept for the life of the process.
    static const std::vector<DesktopPanels> panels{
        {"GNOME", {command("gnome-control-center", {QStringLiteral("sound")})}},
        {"Unity", {command("gnome-control-center", {QStringLiteral("sound")})}},
        {"Budgie", {command("budgie-control-center", {QStringLiteral("sound")})}},
        // Plasma 6 and late Plasma 5 call it systemsettings, earlier Plasma 5 systemsettings5.
        {"KDE",
         {command("systemsettings", {QStringLiteral("kcm_pulseaudio")}),
          command("systemsettings5", {QStringLiteral("kcm_pulseaudio")}),
          command("kcmshell6", {QStringLiteral("kcm_pulseaudio")}),
          command("kcmshell5", {QStringLiteral("kcm_pulseaudio")})}},
        {"X-Cinnamon", {command("cinnamon-settings", {QStringLiteral("sound")})}},
        {"MATE", {command("mate-volume-control", {QStringLiteral("--page=input")})}},
        {"LXQt", {command("pavucontrol-qt")}},
    };
    return panels;
}

// Work on any desktop with PulseAudio or PipeWire's PulseAudio server; tab 4 is Input Devices.
const std::vector<Command> &neutralSoundPanels()
{
    static const std::vector<Command> commands{command("pavucontrol", {QStringLiteral("--tab=4")}),
                                               command("pavucontrol-qt")};
    return commands;
}

} // namespace

SettingsPanels::SettingsPanels(ProgramLauncher &launcher, QStringList currentDesktops)
    : m_launcher(launcher), m_desktops(std::move(currentDesktops))
{
}

QStringList SettingsPanels::currentDesktopsFromEnvironment()
{
    // Empty pieces are dropped, so an unset variable gives no desktops and "ubuntu:GNOME" gives
    // [ubuntu, GNOME].
    return qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(u':', Qt::SkipEmptyParts);
}

std::optional<SettingsPanels::Command> SettingsPanels::command(Panel panel) const
{
    Q_UNUSED(panel) // sound input is the only panel
    for (const QString &desktop : m_desktops) {
        // Desktops are tried in list order: with [ubuntu, GNOME], ubuntu matches no entry and
        // GNOME's gnome-control-center is tried next.
        for (const DesktopPanels &entry : soundPanels()) {
            if (desktop.compare(QLatin1String(entry.desktop), Qt::CaseInsensitive) != 0)
                continue;
            for (const Command &candidate : entry.commands) {
                // Each candidate costs one PATH lookup, and the first installed one wins.
                if (m_launcher.isInstalled(candidate.program))
                    return candidate;
            }
        }
    }
    // Reached when no listed desktop matched or none of its programs is installed.
    for (const Command &candidate : neutralSoundPanels()) {
        if (m_launcher.isInstalled(candidate.program))
            return candidate;
    }
    return std::nullopt;
}

bool SettingsPanels::open(Panel panel)
{
    const std::optional<Command> chosen = command(panel);
    // With no command the launcher is never called and open returns false.
    return chosen && m_launcher.launch(chosen->program, chosen->arguments);
}

} // namespace platform
